/*
 * Checks how RequestReader cuts a byte stream into HTTP requests and where it stops. The helper
 * plays the connection: it calls Read() until the reader wants input, copies bytes into
 * ReadSpace(), reports them with Commit(), and calls Consume() after each finished request. The
 * table runs the same streams at several read sizes and expects identical results, so framing may
 * not depend on where reads end. Two further tests cover a head at its size limit followed by a
 * full body, and Reset() in the middle of a body.
 */
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qor::http {
namespace {

// What a reader makes of a byte stream: one line per request ("METHOD target [body]" and a "+"
// when it asked for "100 Continue"), then how it stopped.
struct Framed {
  std::vector<std::string> requests;
  // The starting values also serve a stream ended by keep_alive being false: that return sets
  // neither status nor error, so they hold whatever an earlier Read() left, or these defaults.
  RequestReader::Status last = RequestReader::Status::kNeedInput;
  ParseError error = ParseError::kNone;
};

// Feeds `input` in reads of at most `step` bytes, the way a connection does.
Framed frame(const std::string& input, size_t step) {
  auto reader = std::make_unique<RequestReader>();
  Framed out;
  size_t fed = 0;
  bool continued = false;
  for (;;) {
    // Read() comes before any feeding, so requests already buffered by one large read are all
    // taken out before more bytes are copied in.
    RequestReader::Result r = reader->Read();
    // The wish for a continue can be reported by a Read() that still needs input, so it is
    // remembered until the request completes and cleared for the next one.
    continued = continued || r.send_continue;
    if (r.status == RequestReader::Status::kRequest) {
      const RequestHead& head = reader->Head();
      std::string line = std::string(head.method) + " " + std::string(head.target) + " [" +
                         std::string(reader->Body()) + "]" + (continued ? "+" : "");
      out.requests.push_back(line);
      continued = false;
      // `head` refers into the reader, so the flag is saved before Consume() gives up the request
      // it belongs to; the line above is already a copy for the same reason.
      const bool keep_alive = head.keep_alive;
      reader->Consume();
      if (!keep_alive) return out;
      continue;
    }
    out.last = r.status;
    out.error = r.error;
    // Running out of input is a normal end with kNeedInput, while an error ends the run even with
    // bytes still unfed.
    if (r.status == RequestReader::Status::kError || fed == input.size()) return out;
    std::span<char> space = reader->ReadSpace();
    EXPECT_FALSE(space.empty());
    // The read is the smallest of three: the step, the room offered and the bytes left. The room
    // matters when `step` is the whole input, which may exceed the buffer.
    const size_t n = std::min({step, space.size(), input.size() - fed});
    std::memcpy(space.data(), input.data() + fed, n);
    reader->Commit(n);
    fed += n;
  }
}

TEST(RequestReaderTest, FramesRequestsAtEverySplit) {
  using S = RequestReader::Status;
  // Chunk sizes are hexadecimal. In the trailer case, sizes 3 and 2 give "abc" and "de", so the
  // body is "abcde"; the extension ";x=y" and the trailer field do not reach it.
  const std::string chunked = "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> requests;
    S last;
    ParseError error = ParseError::kNone;
  };
  // Several cases sit on either side of the 4096-byte body limit: a length of 4096 passes and 4097
  // fails. For chunks the sum counts: 0x800 is 2048 and 0x801 is 2049, together 4097, and the
  // error must come from the second size line because no data follows it. Input that merely stops,
  // such as 3 of 9 body bytes, ends in kNeedInput rather than an error.
  const std::vector<Case> cases = {
      {"pipelined without bodies",
       "GET /a HTTP/1.1\r\n\r\nHEAD /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n",
       {"GET /a []", "HEAD /b []", "GET /c []"},
       S::kNeedInput},
      {"length body then the next request",
       "PUT /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n",
       {"PUT /a [hello]", "GET /b []"},
       S::kNeedInput},
      {"chunked body with a trailer",
       chunked + "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       {"PUT /c [abcde]"},
       S::kNeedInput},
      {"continue asked once, before the body",
       "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"PUT /a [ok]+"},
       S::kNeedInput},
      {"body of exactly the limit",
       "PUT /a HTTP/1.1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
       {"PUT /a [" + std::string(4096, 'b') + "]"},
       S::kNeedInput},
      {"empty lines between requests",
       "GET /a HTTP/1.1\r\n\r\n\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET /a []", "GET /b []"},
       S::kNeedInput},
      {"HTTP/1.0 ends the stream",
       "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET /a []"},
       S::kNeedInput},
      {"a request cut short",
       "GET /a HTTP/1.1\r\n\r\nPUT /b HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
       {"GET /a []"},
       S::kNeedInput},
      {"length over the limit, no continue",
       "PUT /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4097\r\n\r\n",
       {},
       S::kError,
       ParseError::kBodyTooLarge},
      {"chunked body growing past the limit",
       chunked + "800\r\n" + std::string(0x800, 'a') + "\r\n801\r\n",
       {},
       S::kError,
       ParseError::kBodyTooLarge},
      {"broken chunk after a good request",
       "GET /a HTTP/1.1\r\n\r\n" + chunked + "3\r\nabcX",
       {"GET /a []"},
       S::kError,
       ParseError::kBadChunk},
      {"trailer that fills the buffer",
       chunked + "0\r\nX: " + std::string(13000, 't'),
       {},
       S::kError,
       ParseError::kTrailerTooLarge},
      {"malformed head after a good request",
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nX : y\r\n\r\n",
       {"GET /a []"},
       S::kError,
       ParseError::kBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One byte at a time puts a read boundary at every position, including inside CRLF pairs and
    // size lines; the last step offers the whole stream at once.
    for (size_t step : {size_t(1), size_t(7), size_t(1000), c.input.size()}) {
      SCOPED_TRACE("reads of " + std::to_string(step) + " bytes");
      Framed f = frame(c.input, step);
      EXPECT_EQ(f.requests, c.requests);
      EXPECT_EQ(f.last, c.last);
      EXPECT_EQ(f.error, c.error);
    }
  }
}

// A head at the limit whose body does not fit the head buffer moves to the large one whole.
TEST(RequestReaderTest, FullHeadWithFullBody) {
  std::string head = "PUT /h HTTP/1.1\r\nContent-Length: 4096\r\nX-Fill: ";
  // The text so far is 47 bytes and the closing CRLFs take 4, so the filler is kMaxHeadSize - 51
  // bytes and the head lands exactly on the limit.
  head.append(kMaxHeadSize - head.size() - 4, 'f').append("\r\n\r\n");
  ASSERT_EQ(head.size(), kMaxHeadSize);
  const std::string input = head + std::string(4096, 'b') + "GET /next HTTP/1.1\r\n\r\n";
  for (size_t step : {size_t(1), size_t(4096), input.size()}) {
    SCOPED_TRACE(step);
    Framed f = frame(input, step);
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_EQ(f.requests[0], "PUT /h [" + std::string(4096, 'b') + "]");
    // The request behind the body must survive too, also when a single read brought in its bytes
    // together with the end of the body.
    EXPECT_EQ(f.requests[1], "GET /next []");
  }
}

// Reset() must leave nothing of the last client behind: no input, no request.
TEST(RequestReaderTest, ResetForgetsEverything) {
  auto reader = std::make_unique<RequestReader>();
  // The body holds 2 of its 3 announced bytes, so the reader is stopped between a parsed head and
  // a complete request when Reset() is called.
  const std::string input = "PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nab";
  std::memcpy(reader->ReadSpace().data(), input.data(), input.size());
  reader->Commit(input.size());
  ASSERT_EQ(reader->Read().status, RequestReader::Status::kNeedInput);
  reader->Reset();
  EXPECT_TRUE(reader->Empty());
  EXPECT_EQ(reader->Head().method, "");
  EXPECT_EQ(reader->Head().headers.Size(), 0u);
  // The full head capacity shows that no buffered bytes take up room any more and that reading
  // starts over with a head.
  EXPECT_EQ(reader->ReadSpace().size(), RequestReader::kHeadCapacity);
}

}  // namespace
}  // namespace qor::http
