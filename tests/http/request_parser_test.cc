#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked_decoder.h"
#include "testing/guarded_bytes.h"
#include "testing/malformed_heads.h"

namespace qor::http {
namespace {

// The head's views point into `bytes`, which ends where readable memory ends: a parser that
// looked one byte past the input would crash.
struct Parsed {
  std::unique_ptr<fakes::GuardedBytes> bytes;
  ParseResult result;
  RequestHead head;
};

Parsed parse(std::string_view input) {
  Parsed p;
  p.bytes = std::make_unique<fakes::GuardedBytes>(input);
  p.result = ParseRequestHead(p.bytes->data(), p.bytes->size(), &p.head);
  return p;
}

std::string fieldsOf(const HeaderMap& headers) {
  std::string out;
  for (const auto& f : headers.Fields()) {
    out.append(f.name).append("=[").append(f.value).append("]");
  }
  return out;
}

// The split harness: every shorter prefix of a head is incomplete, whether the head is good or
// bad, since a head is judged only once it has ended; a prefix that parsed as complete would be a
// request read short. (`input` holds exactly one head.)
void expectIncompleteAtEverySplit(const std::string& input) {
  for (size_t n = 0; n < input.size(); ++n) {
    Parsed p = parse(std::string_view(input).substr(0, n));
    EXPECT_EQ(p.result.status, ParseStatus::kIncomplete) << "prefix of " << n << " bytes";
  }
}

struct GoodCase {
  const char* label;
  std::string input;
  std::string method, target, path;
  int minor;
  std::string fields;
  bool keep_alive;
};

TEST(RequestParserTest, ParsesGoodHeads) {
  const GoodCase cases[] = {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "/", 1, "", true},
      {"query stripped from path", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
       "/a/b?x=1&y", "/a/b", 1, "Host=[h]", true},
      {"# belongs to the path", "GET /a#b?c HTTP/1.1\r\n\r\n", "GET", "/a#b?c", "/a#b", 1, "",
       true},
      {"names canonical, values trimmed of spaces not tabs",
       "PUT /t HTTP/1.1\r\nx-aws-EC2-token:   \tv a  \r\nX-TOKEN:\r\n\r\n", "PUT", "/t", "/t", 1,
       "X-Aws-Ec2-Token=[\tv a]X-Token=[]", true},
      {"repeated header keeps both, in order", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", "GET",
       "/", "/", 1, "X-A=[1]X-A=[2]", true},
      {"value with comma is one value", "GET / HTTP/1.1\r\nX-A: a, b\r\n\r\n", "GET", "/", "/", 1,
       "X-A=[a, b]", true},
      {"absolute form", "GET http://h:80/Latest/x?y HTTP/1.1\r\n\r\n", "GET",
       "http://h:80/Latest/x?y", "/Latest/x", 1, "", true},
      {"absolute form without a path", "GET HTTPS://h?q HTTP/1.1\r\n\r\n", "GET", "HTTPS://h?q",
       "/", 1, "", true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "*", 1, "", true},
      {"leading empty line ignored", "\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "/", 1, "", true},
      {"unknown method still parses", "get / HTTP/1.1\r\n\r\n", "get", "/", "/", 1, "", true},
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", 0, "", false},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "/",
       0, "Connection=[Keep-Alive]", true},
      {"connection close in a list", "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", "GET", "/",
       "/", 1, "Connection=[foo, close]", false},
      {"obs-text in value", "GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", "GET", "/", "/", 1,
       "X=[caf\xc3\xa9]", true},
      {"control characters but NUL, CR and LF kept",
       "GET / HTTP/1.1\r\nX: \x0b"
       "60\x01\x7f\r\n\r\n",
       "GET", "/", "/", 1,
       "X=[\x0b"
       "60\x01\x7f]",
       true},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Alone, so that an over-read crashes, and with the next request's bytes after it.
    for (const std::string& bytes : {c.input, c.input + "NEXT"}) {
      Parsed p = parse(bytes);
      ASSERT_EQ(p.result.status, ParseStatus::kComplete);
      EXPECT_EQ(p.head.method, c.method);
      EXPECT_EQ(p.head.target, c.target);
      EXPECT_EQ(p.head.path, c.path);
      EXPECT_EQ(p.head.minor_version, c.minor);
      EXPECT_EQ(fieldsOf(p.head.headers), c.fields);
      EXPECT_EQ(p.head.keep_alive, c.keep_alive);
      EXPECT_EQ(p.head.head_size, c.input.size());
    }
    expectIncompleteAtEverySplit(c.input);
  }
}

TEST(RequestParserTest, DerivesFraming) {
  struct Case {
    const char* label;
    std::string input;
    bool chunked;
    uint64_t length;
    bool expect_continue;
  };
  const Case cases[] = {
      {"content length", "PUT / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", false, 12, false},
      {"equal repeated lengths", "PUT / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       false, 3, false},
      {"tab before a length", "PUT / HTTP/1.1\r\nContent-Length:\t12\t\r\n\r\n", false, 12, false},
      {"tabs around the coding", "PUT / HTTP/1.1\r\nTransfer-Encoding:\tchunked\t\r\n\r\n", true, 0,
       false},
      {"tab before expect", "PUT / HTTP/1.1\r\nExpect:\t100-continue\r\n\r\n", false, 0, true},
      {"huge length saturates", "PUT / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       false, uint64_t(1) << 62, false},
      {"chunked any case", "PUT / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", true, 0, false},
      {"expect continue", "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n", false, 0, true},
      {"no interim answers in HTTP/1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed p = parse(c.input);
    ASSERT_EQ(p.result.status, ParseStatus::kComplete);
    EXPECT_EQ(p.head.chunked, c.chunked);
    EXPECT_EQ(p.head.content_length, c.length);
    EXPECT_EQ(p.head.expect_continue, c.expect_continue);
    expectIncompleteAtEverySplit(c.input);
  }
}

// The table is shared with the daemon's end-to-end tests (testing/malformed_heads.h).
TEST(RequestParserTest, RejectsMalformedHeads) {
  for (const fakes::MalformedHead& c : fakes::MalformedHeads()) {
    SCOPED_TRACE(c.label);
    for (const std::string& bytes : {c.head, c.head + "NEXT"}) {
      Parsed p = parse(bytes);
      ASSERT_EQ(p.result.status, ParseStatus::kError);
      EXPECT_EQ(p.result.error, c.error);
    }
    expectIncompleteAtEverySplit(c.head);
  }
}

// A head that fails in several ways is answered by the failure that takes precedence: a head
// over the limit (431) before a body over the limit (413) before any malformation (400).
TEST(RequestParserTest, JudgesAMalformedHeadAsAWhole) {
  const std::string filler = "X-Fill: " + std::string(kMaxHeadSize, 'f') + "\r\n";
  struct Case {
    const char* label;
    std::string input;
    ParseError error;
  };
  const Case cases[] = {
      {"malformed and over the head limit", "GET / HTTP/1.1\r\nX : a\r\n" + filler + "\r\n",
       ParseError::kHeadTooLarge},
      {"malformed request line and over the head limit", "GET /\r\n" + filler + "\r\n",
       ParseError::kHeadTooLarge},
      {"length and chunked, the length over the limit",
       "PUT / HTTP/1.1\r\nContent-Length: 5000\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseError::kBodyTooLarge},
      {"differing lengths, one over the limit",
       "PUT / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5000\r\n\r\n",
       ParseError::kBodyTooLarge},
      {"bad field line and a length over the limit",
       "PUT / HTTP/1.1\r\nX : a\r\ncontent-length:\t5000\r\n\r\n", ParseError::kBodyTooLarge},
      {"bare LF lines and a length over the limit", "PUT / HTTP/1.1\nContent-Length: 5000\n\n",
       ParseError::kBodyTooLarge},
      {"bad field line and a length within the limit",
       "PUT / HTTP/1.1\r\nX : a\r\nContent-Length: 4096\r\n\r\n", ParseError::kBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed p = parse(c.input);
    ASSERT_EQ(p.result.status, ParseStatus::kError);
    EXPECT_EQ(p.result.error, c.error);
    if (c.input.size() <= kMaxHeadSize) expectIncompleteAtEverySplit(c.input);
  }
}

// The method of a failed request decides whether its answer carries a body (not for HEAD).
TEST(RequestParserTest, KeepsTheMethodOfAFailedRequest) {
  std::string bad_field = "HEAD / HTTP/1.1\r\nX : a\r\n\r\n";
  Parsed p = parse(bad_field);
  ASSERT_EQ(p.result.status, ParseStatus::kError);
  EXPECT_EQ(p.head.method, "HEAD");

  std::string bad_line = "HEAD /\r\n\r\n";
  p = parse(bad_line);
  ASSERT_EQ(p.result.status, ParseStatus::kError);
  EXPECT_EQ(p.head.method, "");
}

// The regression: an empty input given as a null pointer reached memchr, which must never see
// one (found by the parser's fuzz target, with a prefix of length zero).
TEST(RequestParserTest, EmptyInputWithoutABufferIsIncomplete) {
  RequestHead head;
  EXPECT_EQ(ParseRequestHead(nullptr, 0, &head).status, ParseStatus::kIncomplete);
}

TEST(RequestParserTest, HeadMustFitTheBuffer) {
  std::string head = "GET / HTTP/1.1\r\nX: ";
  std::string exact = head + std::string(kMaxHeadSize - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kMaxHeadSize);
  Parsed p = parse(exact);
  EXPECT_EQ(p.result.status, ParseStatus::kComplete);

  std::string over = head + std::string(kMaxHeadSize - head.size() - 3, 'a') + "\r\n\r\n";
  p = parse(over);
  ASSERT_EQ(p.result.status, ParseStatus::kError);
  EXPECT_EQ(p.result.error, ParseError::kHeadTooLarge);
  EXPECT_EQ(AnswerFor(p.result.error).status, 431);
}

// Feeds a chunked body to the decoder in pieces of `step` bytes, the way a connection does:
// decode, and on kIncomplete move the unconsumed bytes down and read more.
struct Dechunked {
  ParseResult result;
  std::string body;
  std::string trailers;
  size_t consumed = 0;
};

// The buffer is as large as the input and ends where readable memory ends, so that a decoder
// that looks past the last byte fed crashes once the input is all there.
Dechunked dechunk(const std::string& raw, size_t step) {
  fakes::GuardedBytes guarded(std::string(raw.size(), '\0'));
  const std::span<char> buf(guarded.data(), guarded.size());
  HeaderMap trailers;
  ChunkedDecoder decoder;
  size_t body_end = 0, raw_pos = 0, raw_end = 0, fed = 0, dropped = 0;
  Dechunked out;
  for (;;) {
    size_t n = std::min(step, raw.size() - fed);
    std::copy(raw.begin() + long(fed), raw.begin() + long(fed + n), buf.begin() + long(raw_end));
    fed += n;
    raw_end += n;
    out.result = decoder.Decode(buf.data(), 0, body_end, raw_pos, raw_end, trailers);
    if (out.result.status != ParseStatus::kIncomplete || fed == raw.size()) break;
    std::copy(buf.begin() + long(raw_pos), buf.begin() + long(raw_end),
              buf.begin() + long(body_end));
    dropped += raw_pos - body_end;
    raw_end -= raw_pos - body_end;
    raw_pos = body_end;
  }
  out.body.assign(buf.data(), body_end);
  out.trailers = fieldsOf(trailers);
  out.consumed = dropped + raw_pos;
  return out;
}

TEST(ChunkedDecoderTest, DecodesAtEverySplit) {
  struct Case {
    const char* label;
    std::string raw;
    std::string body;
    std::string trailers;
  };
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", ""},
      {"hex upper and lower", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n",
       "01234567890123456789a", ""},
      {"extensions ignored", "3;name=value\r\nabc\r\n0 ;x\r\n\r\n", "abc", ""},
      {"trailer fields", "1\r\nx\r\n0\r\nx-TOKEN: t\r\nX-Token: u\r\n\r\n", "x",
       "X-Token=[t]X-Token=[u]"},
      {"empty body", "0\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t step = 1; step <= c.raw.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Dechunked d = dechunk(c.raw + "GET", step);
      ASSERT_EQ(d.result.status, ParseStatus::kComplete);
      EXPECT_EQ(d.body, c.body);
      EXPECT_EQ(d.trailers, c.trailers);
      EXPECT_EQ(d.consumed, c.raw.size());
    }
    // The body's last byte is the buffer's.
    Dechunked alone = dechunk(c.raw, c.raw.size());
    EXPECT_EQ(alone.result.status, ParseStatus::kComplete);
    EXPECT_EQ(alone.body, c.body);
  }
}

TEST(ChunkedDecoderTest, RejectsBadChunksAndOversizedBodies) {
  struct Case {
    const char* label;
    std::string raw;
    ParseError error;
  };
  const Case cases[] = {
      {"no size", "\r\nabc\r\n0\r\n\r\n", ParseError::kBadChunk},
      {"garbage after size", "3x\r\nabc\r\n0\r\n\r\n", ParseError::kBadChunk},
      {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", ParseError::kBadChunk},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", ParseError::kBadChunk},
      {"malformed trailer", "0\r\nbad trailer\r\n\r\n", ParseError::kBadHeader},
      {"one chunk over the limit", "1001\r\n", ParseError::kBodyTooLarge},
      {"huge size", "ffffffffffffffffffffffff\r\n", ParseError::kBodyTooLarge},
      {"growth past the limit", "800\r\n" + std::string(0x800, 'a') + "\r\n801\r\n",
       ParseError::kBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t step : {size_t(1), size_t(7), c.raw.size()}) {
      Dechunked d = dechunk(c.raw, step);
      ASSERT_EQ(d.result.status, ParseStatus::kError) << "step " << step;
      EXPECT_EQ(d.result.error, c.error) << "step " << step;
    }
  }
}

TEST(ChunkedDecoderTest, AcceptsExactlyTheBodyLimit) {
  std::string raw = "800\r\n" + std::string(0x800, 'a') + "\r\n800\r\n" + std::string(0x800, 'b') +
                    "\r\n0\r\n\r\n";
  Dechunked d = dechunk(raw, 1000);
  ASSERT_EQ(d.result.status, ParseStatus::kComplete);
  EXPECT_EQ(d.body.size(), kMaxBodySize);
}

}  // namespace
}  // namespace qor::http
