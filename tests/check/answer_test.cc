#include "check/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/guarded_bytes.h"

namespace qor::check {
namespace {

// The token answer as the daemon writes it.
const std::string kTokenAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Date: Thu, 31 Dec 2026 21:47:02 GMT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 43\r\n"
    "X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 2\r\n"
    "X-Ratelimit-Limit: 5\r\n"
    "X-Ratelimit-Remaining: 4\r\n"
    "X-Ratelimit-Reset: 1\r\n"
    "\r\n"
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

struct Parsed {
  AnswerParse parse;
  Answer answer;
};

// Every input sits at the end of readable memory, so that a read past it crashes.
Parsed parse(std::string_view input, bool closed) {
  fakes::GuardedBytes bytes(input);
  Parsed p;
  p.parse = ParseAnswer(bytes.view(), closed, &p.answer);
  // The views die with the bytes; the tests compare copies.
  for (AnswerField& field : p.answer.fields) {
    EXPECT_TRUE(field.name.data() >= bytes.data() &&
                field.value.data() + field.value.size() <= bytes.data() + bytes.size());
    field = {};
  }
  return p;
}

std::string fieldsOf(std::string_view input, bool closed) {
  Answer answer;
  ParseAnswer(input, closed, &answer);
  std::string out;
  for (const AnswerField& f : answer.fields)
    out.append(f.name).append("=[").append(f.value).append("]");
  return out;
}

struct GoodCase {
  const char* label;
  std::string input;
  bool closed;  // the peer closed after the input
  int status;
  std::string reason;
  std::string fields;
  std::string body;
  bool closes;
};

TEST(AnswerParserTest, ReadsGoodAnswers) {
  const std::vector<GoodCase> cases = {
      {"the daemon's token answer", kTokenAnswer, false, 200, "OK",
       "Date=[Thu, 31 Dec 2026 21:47:02 GMT]Content-Type=[text/plain; charset=utf-8]"
       "Content-Length=[43]X-Aws-Ec2-Metadata-Token-Ttl-Seconds=[2]X-Ratelimit-Limit=[5]"
       "X-Ratelimit-Remaining=[4]X-Ratelimit-Reset=[1]",
       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234", false},
      {"a 404 that closes",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nConnection: close\r\n\r\nCan't", false, 404,
       "Not Found", "Content-Length=[5]Connection=[close]", "Can't", true},
      {"close among other options, any case",
       "HTTP/1.0 200 OK\r\nconnection: Keep-Alive , CLOSE\r\nContent-Length: 0\r\n\r\n", false, 200,
       "OK", "connection=[Keep-Alive , CLOSE]Content-Length=[0]", "", true},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", false, 204, "", "", "", false},
      {"values trimmed of blanks and tabs",
       "HTTP/1.1 200 OK\r\nX-A: \t v w \t\r\nX-B:\r\nContent-Length: 1\r\n\r\nx", false, 200, "OK",
       "X-A=[v w]X-B=[]Content-Length=[1]", "x", false},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", false, 200, "OK",
       "Content-Length=[2]content-length=[2]", "ab", false},
      {"a body that ends at the close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello", true, 200,
       "OK", "Server=[x]", "hello", false},
      {"no body for 304, whatever the length says",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 304, "Not Modified",
       "Content-Length=[10]", "", false},
      {"a reason with bytes beyond ASCII",
       "HTTP/1.1 200 \xc3\xa9t\xe9\r\nContent-Length: 0\r\n\r\n", false, 200, "\xc3\xa9t\xe9",
       "Content-Length=[0]", "", false},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = parse(c.input, c.closed);
    ASSERT_EQ(p.parse.status, AnswerStatus::kComplete) << Describe(p.parse.error);
    EXPECT_EQ(p.answer.status, c.status);
    EXPECT_EQ(fieldsOf(c.input, c.closed), c.fields);
    Answer answer;
    ParseAnswer(c.input, c.closed, &answer);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.size, c.input.size());
    EXPECT_EQ(answer.closes, c.closes);
    // Every prefix is incomplete while the peer may still send, and truncated once it closed.
    for (size_t n = 0; n < c.input.size(); ++n) {
      const std::string_view prefix = std::string_view(c.input).substr(0, n);
      if (c.closed && n >= answer.head_size && answer.head_size != 0) continue;  // a shorter body
      EXPECT_EQ(parse(prefix, false).parse.status, AnswerStatus::kIncomplete) << n << " bytes";
      const Parsed cut = parse(prefix, true);
      EXPECT_EQ(cut.parse.error, AnswerError::kTruncated) << n << " bytes, closed";
    }
  }
}

TEST(AnswerParserTest, ReadsTheFieldsOfAHeadWhileTheBodyIsMissing) {
  const std::string head = kTokenAnswer.substr(0, kTokenAnswer.find("\r\n\r\n") + 4);
  const std::string partial = head + "abc";
  Answer answer;
  const AnswerParse p = ParseAnswer(partial, false, &answer);
  EXPECT_EQ(p.status, AnswerStatus::kIncomplete);
  EXPECT_EQ(answer.head_size, head.size());
  EXPECT_EQ(answer.content_length, 43U);
  EXPECT_EQ(answer.Field("x-aws-ec2-metadata-token-ttl-seconds"), "2");
  EXPECT_EQ(answer.Count("X-RATELIMIT-LIMIT"), 1U);
  EXPECT_EQ(answer.Field("Server"), std::nullopt);
  // And nothing is complete about it before the head has ended.
  ParseAnswer(head.substr(0, head.size() - 1), false, &answer);
  EXPECT_EQ(answer.head_size, 0U);
}

struct BadCase {
  const char* label;
  std::string input;
  AnswerError error;
};

// Each bad input gives its error whole, and every prefix of it is either incomplete or that same
// error: a fault is reported as soon as the bytes show it, and never another one.
TEST(AnswerParserTest, RefusesBadAnswersAtEverySplit) {
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i <= kMaxAnswerFields; ++i)
    many_fields += "X-F: " + std::to_string(i) + "\r\n";
  const std::vector<BadCase> cases = {
      {"another protocol's banner", "SSH-2.0-OpenSSH_9.2p1\r\n", AnswerError::kNotHttp},
      {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", AnswerError::kNotHttp},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", AnswerError::kNotHttp},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", AnswerError::kBadStatusLine},
      {"no blank after the status", "HTTP/1.1 200OK\r\n\r\n", AnswerError::kBadStatusLine},
      {"a bare line feed", "HTTP/1.1 200 OK\n\n", AnswerError::kBadStatusLine},
      {"a control character in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n",
       AnswerError::kBadStatusLine},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nServer\r\n\r\n", AnswerError::kBadField},
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nServer : x\r\n\r\n", AnswerError::kBadField},
      {"a folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n\r\n", AnswerError::kBadField},
      {"a NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29),
       AnswerError::kBadField},
      {"a bare line feed after a field", "HTTP/1.1 200 OK\r\nX-A: a\n\r\n", AnswerError::kBadField},
      {"more fields than allowed", many_fields + "\r\n", AnswerError::kTooManyFields},
      {"an endless header", "HTTP/1.1 200 OK\r\nX-A: " + std::string(kMaxAnswerHeadSize, 'a'),
       AnswerError::kHeadTooLarge},
      // Long lines, so that the head grows past its limit before its fields reach theirs.
      {"endless header lines",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string lines;
             while (lines.size() < kMaxAnswerHeadSize)
               lines += "X-A: " + std::string(93, 'a') + "\r\n";
             return lines;
           }(),
       AnswerError::kHeadTooLarge},
      {"a length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\n",
       AnswerError::kBadLength},
      {"a list of lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx",
       AnswerError::kBadLength},
      {"two lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
       AnswerError::kBadLength},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", AnswerError::kBadLength},
      {"a body too large", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n",
       AnswerError::kBodyTooLarge},
      {"a length beyond 64 bits",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       AnswerError::kBodyTooLarge},
      {"a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       AnswerError::kTransferCoding},
      {"an endless body without a length",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxAnswerBodySize + 1, 'b'),
       AnswerError::kBodyTooLarge},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed whole = parse(c.input, false);
    ASSERT_EQ(whole.parse.status, AnswerStatus::kError);
    EXPECT_EQ(whole.parse.error, c.error) << Describe(whole.parse.error);
    for (size_t n = 0; n < c.input.size(); ++n) {
      const Parsed p = parse(std::string_view(c.input).substr(0, n), false);
      if (p.parse.status == AnswerStatus::kIncomplete) continue;
      EXPECT_EQ(p.parse.status, AnswerStatus::kError) << n << " bytes";
      EXPECT_EQ(p.parse.error, c.error) << n << " bytes: " << Describe(p.parse.error);
    }
  }
}

TEST(AnswerParserTest, AnswerCutOffByTheCloseIsTruncated) {
  const struct {
    const char* label;
    std::string input;
  } cases[] = {
      {"nothing at all", ""},
      {"half a status line", "HTTP/1.1 2"},
      {"the head without its blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 43\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = parse(c.input, true);
    EXPECT_EQ(p.parse.status, AnswerStatus::kError);
    EXPECT_EQ(p.parse.error, AnswerError::kTruncated);
  }
}

// Nothing at or past the head's limit is read for the head: a head that ends exactly at the
// limit is read, one a byte longer is too large, whatever follows.
TEST(AnswerParserTest, HeadLimitIsExact) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\nContent-Length: 0\r\n\r\n";
  const std::string fits =
      start + std::string(kMaxAnswerHeadSize - start.size() - end.size(), 'p') + end;
  ASSERT_EQ(fits.size(), kMaxAnswerHeadSize);
  EXPECT_EQ(parse(fits, false).parse.status, AnswerStatus::kComplete);
  const std::string over = start + "p" + fits.substr(start.size());
  EXPECT_EQ(parse(over, false).parse.error, AnswerError::kHeadTooLarge);
}

}  // namespace
}  // namespace qor::check
