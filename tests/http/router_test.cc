#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "http/header_map.h"
#include "http/response.h"

namespace qor::http {
namespace {

TEST(RoutingPathTest, LowerCasesAndDropsTrailingSlashes) {
  struct Case {
    const char* path;
    const char* routing;
  };
  const Case cases[] = {
      {"/", "/"},
      {"//", ""},
      {"/latest/", "/latest"},
      {"/LATEST/API/TOKEN", "/latest/api/token"},
      {"/latest/api/token///", "/latest/api/token"},
      {"/a%3Cb", "/a%3cb"},
      {"/\xc3\x89t\xc3\xa9", "/\xc3\x89t\xc3\xa9"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RoutingPath(c.path), c.routing);
  }
}

TEST(HeaderNameTest, Canonicalizes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-aws-ec2-metadata-token", "X-Aws-Ec2-Metadata-Token"},
      {"X-RateLimit-Limit", "X-Ratelimit-Limit"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"-x--y", "-X--Y"},
      {"a_b.c", "A_b.c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderName(c.in), c.out);
  }
  EXPECT_TRUE(HeaderNameEquals("x-token", "X-TOKEN"));
  EXPECT_FALSE(HeaderNameEquals("x-token", "x-tokens"));
}

TEST(HeaderMapTest, LookupCountsEveryOccurrenceInOrder) {
  HeaderMap m;
  m.Add("X-Token", "a");
  m.Add("Host", "h");
  m.Add("X-Token", "");
  HeaderMap::Values v = m.Lookup("x-token");
  EXPECT_EQ(v.count, 2u);
  EXPECT_EQ(v.first, "a");
  EXPECT_EQ(m.All("X-Token"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_FALSE(m.Lookup("X-Other").present());
}

// A table shaped like the service's, with handlers that leave a trace of the walk.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Use("/", [this](Context& ctx) {
      trace_ += "limit,";
      Error err = ctx.Next();
      ctx.SetHeader("X-After", "1");
      return err;
    });
    auto versions = [this](Context& ctx) {
      trace_ += "versions,";
      ctx.SetBody("v");
      return Error();
    };
    router_.Add(Method::kGet, "/", versions);
    router_.Add(Method::kHead, "/", versions);
    Router::Group latest = router_.MakeGroup("/latest");
    latest.Add(Method::kPut, "/api/token", [this](Context&) {
      trace_ += "token,";
      return Error();
    });
    latest.Use([this](Context& ctx) {
      trace_ += "check,";
      return ctx.Next();
    });
    router_.Finalize();
  }

  Error run(Method method, std::string_view path) {
    trace_.clear();
    ctx_.Reset(method, path, &headers_, {}, PeerAddress{});
    return router_.Dispatch(ctx_);
  }

  Router router_;
  HeaderMap headers_;
  Context ctx_;
  std::string trace_;
};

TEST_F(RouterTest, WalksEntriesInOrderWithPassOn) {
  struct Case {
    Method method;
    const char* path;
    const char* trace;
    int status;  // 0: no error
    const char* text;
  };
  const Case cases[] = {
      {Method::kGet, "/", "limit,versions,", 0, ""},
      {Method::kHead, "/", "limit,versions,", 0, ""},
      {Method::kPut, "/LATEST/api/token/", "limit,token,", 0, ""},
      {Method::kGet, "/latest/meta-data", "limit,check,", 404, "Cannot GET /latest/meta-data"},
      {Method::kPost, "/latestx", "limit,check,", 404, "Cannot POST /latestx"},
      {Method::kGet, "//", "limit,", 404, "Cannot GET //"},
      {Method::kGet, "/Foo/", "limit,", 404, "Cannot GET /Foo/"},
      {Method::kGet, "/<a href='x'>&\"", "limit,", 404,
       "Cannot GET /&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {Method::kPost, "/", "limit,", 405, "Method Not Allowed"},
      {Method::kGet, "/latest/api/token", "limit,check,", 405, "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = run(c.method, c.path);
    EXPECT_EQ(trace_, c.trace);
    EXPECT_EQ(err.status(), c.status);
    EXPECT_EQ(err.text(), c.text);
    // The middleware runs on after the walk has ended, whatever ended it.
    ASSERT_GE(ctx_.ResponseHeaderCount(), 1u);
    EXPECT_EQ(ctx_.ResponseHeaders()[ctx_.ResponseHeaderCount() - 1].name, "X-After");
  }
  EXPECT_EQ(router_.HandlerCount(), 5u);
}

TEST_F(RouterTest, AllowListsOtherMethodsInKnownOrder) {
  Error err = run(Method::kOptions, "/");
  ASSERT_EQ(err.status(), 405);
  ASSERT_GE(ctx_.ResponseHeaderCount(), 1u);
  EXPECT_EQ(ctx_.ResponseHeaders()[0].name, "Allow");
  EXPECT_EQ(ctx_.ResponseHeaders()[0].value, "GET, HEAD");

  err = run(Method::kDelete, "/latest/API/token");
  ASSERT_EQ(err.status(), 405);
  EXPECT_EQ(ctx_.ResponseHeaders()[0].value, "PUT");
}

TEST(ResponseTest, WritesHeadersInFixedOrder) {
  HeaderMap headers;
  Context ctx;
  ctx.Reset(Method::kGet, "/", &headers, {}, PeerAddress{});
  ctx.SetHeader("Allow", "GET");
  ctx.SetHeader("X-RateLimit-Limit", "5");
  ctx.SetHeader("allow", "GET, HEAD");  // keeps its first place
  ctx.Status(405);
  ctx.SetBody("Method Not Allowed");
  std::string out;
  AppendResponse(out, ctx, false, ConnectionHeader::kClose);
  std::string date(DateCache::Now());
  EXPECT_EQ(out, "HTTP/1.1 405 Method Not Allowed\r\nDate: " + date +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
                     "Allow: GET, HEAD\r\nX-Ratelimit-Limit: 5\r\nConnection: close\r\n\r\n"
                     "Method Not Allowed");

  out.clear();
  ctx.SetContentType("application/json");
  AppendResponse(out, ctx, /*head_request=*/true, ConnectionHeader::kNone);
  EXPECT_NE(out.find("Content-Type: application/json\r\nContent-Length: 18\r\n"),
            std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
}

TEST(ResponseTest, EmptyBodyHasNoContentType) {
  std::string out;
  AppendPlainResponse(out, 200, "", ConnectionHeader::kNone);
  EXPECT_EQ(out.find("Content-Type"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(ResponseTest, OverloadAnswerHasItsOwnHeaderOrder) {
  std::string out;
  AppendOverloadResponse(out);
  std::string date(DateCache::Now());
  EXPECT_EQ(out, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: " + date +
                     "\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
                     "The connection cannot be served because Server.Concurrency limit exceeded");
}

TEST(ResponseTest, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(PeerAddressTest, FormatsMappedAndNativeAddresses) {
  PeerAddress v4;
  v4.bytes[10] = v4.bytes[11] = 0xff;
  v4.bytes[12] = 127, v4.bytes[15] = 9;
  char text[48];
  EXPECT_EQ(std::string_view(text, v4.Format(text)), "127.0.0.9");
  PeerAddress v6;
  v6.bytes[0] = 0xfd, v6.bytes[2] = 0x0e, v6.bytes[3] = 0xc2;
  v6.bytes[14] = 0x02, v6.bytes[15] = 0x54;
  EXPECT_EQ(std::string_view(text, v6.Format(text)), "fd00:ec2::254");
}

}  // namespace
}  // namespace qor::http
