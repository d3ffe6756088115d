#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "http/header_map.h"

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

// A table shaped like the service's, with handlers that leave a trace of the walk.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Use("/", [this](Context& ctx) {
      trace_ += "limit,";
      StatusError err = ctx.Next();
      ctx.SetHeader("X-After", "1");
      return err;
    });
    auto versions = [this](Context& ctx) {
      trace_ += "versions,";
      ctx.SetBody("v");
      return StatusError();
    };
    router_.Add(Method::kGet, "/", versions);
    router_.Add(Method::kHead, "/", versions);
    Router::Group latest = router_.MakeGroup("/latest");
    latest.Add(Method::kPut, "/api/token", [this](Context&) {
      trace_ += "token,";
      return StatusError();
    });
    latest.Use([this](Context& ctx) {
      trace_ += "check,";
      return ctx.Next();
    });
    router_.Finalize();
  }

  StatusError run(Method method, std::string_view path) {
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
    StatusError err = run(c.method, c.path);
    EXPECT_EQ(trace_, c.trace);
    EXPECT_EQ(err.Status(), c.status);
    EXPECT_EQ(err.Text(), c.text);
    // The middleware runs on after the walk has ended, whatever ended it.
    ASSERT_GE(ctx_.ResponseHeaderCount(), 1u);
    EXPECT_EQ(ctx_.ResponseHeaders()[ctx_.ResponseHeaderCount() - 1].name, "X-After");
  }
  EXPECT_EQ(router_.HandlerCount(), 5u);
}

TEST_F(RouterTest, AllowListsOtherMethodsInKnownOrder) {
  StatusError err = run(Method::kOptions, "/");
  ASSERT_EQ(err.Status(), 405);
  ASSERT_GE(ctx_.ResponseHeaderCount(), 1u);
  EXPECT_EQ(ctx_.ResponseHeaders()[0].name, "Allow");
  EXPECT_EQ(ctx_.ResponseHeaders()[0].value, "GET, HEAD");

  err = run(Method::kDelete, "/latest/API/token");
  ASSERT_EQ(err.Status(), 405);
  EXPECT_EQ(ctx_.ResponseHeaders()[0].value, "PUT");
}

}  // namespace
}  // namespace qor::http
