/*
 * Compares serialized responses with exact bytes, covering header order, the headers derived from
 * the body, and the Date value. The fixture holds the date cache at one known second, so whole
 * responses can be compared as strings. The append functions add to the end of the caller's
 * string, which is why a test that reuses one clears it first.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include <string>

#include "http/context.h"

namespace qor::http {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Holds the Date text still, so that no expectation races a second boundary.
class ResponseTest : public ::testing::Test {
 protected:
  // This is the second that kDate spells out. The cache is set through static calls, so the value
  // would outlast the test if TearDown() did not replace it.
  void SetUp() override { DateCache::Set(784111777); }
  void TearDown() override { DateCache::Set(0); }
};

TEST_F(ResponseTest, WritesHeadersInFixedOrder) {
  HeaderMap headers;
  Context ctx;
  ctx.Reset(Method::kGet, "/", &headers, {}, PeerAddress{});
  ctx.SetHeader("Allow", "GET");
  ctx.SetHeader("X-RateLimit-Limit", "5");
  ctx.SetHeader("allow", "GET, HEAD");  // keeps its first place
  ctx.SetStatus(405);
  ctx.SetBody("Method Not Allowed");
  std::string out;
  // Content-Length is 18, the size of "Method Not Allowed". Header names are brought to one letter
  // case, so "X-RateLimit-Limit" comes out as "X-Ratelimit-Limit".
  AppendResponse(out, ctx, false, ConnectionHeader::kClose);
  EXPECT_EQ(out, "HTTP/1.1 405 Method Not Allowed\r\nDate: " + std::string(kDate) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
                     "Allow: GET, HEAD\r\nX-Ratelimit-Limit: 5\r\nConnection: close\r\n\r\n"
                     "Method Not Allowed");

  out.clear();
  ctx.SetContentType("application/json");
  // The answer to a HEAD request still announces the 18 bytes but must stop at the blank line that
  // ends the headers.
  AppendResponse(out, ctx, /*head_request=*/true, ConnectionHeader::kNone);
  EXPECT_NE(out.find("Content-Type: application/json\r\nContent-Length: 18\r\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
}

TEST_F(ResponseTest, EmptyBodyHasNoContentType) {
  std::string out;
  AppendPlainResponse(out, 200, "", ConnectionHeader::kNone);
  EXPECT_EQ(out.find("Content-Type"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(ResponseTest, OverloadAnswerHasItsOwnHeaderOrder) {
  std::string out;
  // Here Connection precedes Date and the content type has no charset, unlike the ordinary
  // responses above.
  AppendOverloadResponse(out);
  EXPECT_EQ(out,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: " + std::string(kDate) +
                "\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
                "The connection cannot be served because Server.Concurrency limit exceeded");
}

TEST_F(ResponseTest, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(ResponseTest, DateFollowsTheHeldSecond) {
  EXPECT_EQ(DateCache::Now(), kDate);
  DateCache::Set(784111778);
  EXPECT_EQ(DateCache::Now(), "Sun, 06 Nov 1994 08:49:38 GMT");
}

}  // namespace
}  // namespace qor::http
