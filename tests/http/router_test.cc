#include "http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "http/header_map.h"

namespace qor::http {
namespace {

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

// The table's own answer is told from a handler's by who made it, not by its status: a handler
// that gets the walk's 404 or 405 back and passes it on passes on the table's answer; a handler's
// own 404, or an error it returns in place of the table's, is its own.
TEST(RouterNoRouteTest, TellsTheTablesOwnAnswerFromAHandlers) {
  Router router;
  bool seen_as_no_route = false;
  router.Use("/", [&seen_as_no_route](Context& ctx) {
    StatusError err = ctx.Next();
    seen_as_no_route = ctx.IsNoRoute(err);
    return err;
  });
  router.Add(Method::kGet, "/gone", [](Context&) { return StatusError(404, "gone"); });
  router.Use("/passed", [](Context& ctx) { return ctx.Next(); });
  router.Use("/replaced", [](Context& ctx) {
    StatusError err = ctx.Next();
    return err ? StatusError(401, "its own") : err;
  });
  // Its own text in the scratch the table's answer was written in, grown meanwhile: the table's
  // answer may no longer be read, only told by where it is.
  router.Use("/rewritten", [](Context& ctx) {
    std::string text(ctx.Next().Text());
    text[0] = 'c';
    std::string& scratch = ctx.Scratch();
    scratch.clear();
    scratch.shrink_to_fit();
    scratch.reserve(4096);
    scratch = text;
    return StatusError(404, scratch);
  });
  router.Finalize();

  const struct {
    const char* label;
    Method method;
    const char* path;
    int status;
    bool no_route;
  } cases[] = {
      {"no route for the path", Method::kGet, "/missing", 404, true},
      {"a route for other methods only", Method::kPost, "/gone", 405, true},
      {"passed back by a middleware", Method::kGet, "/passed/x", 404, true},
      {"a handler's own 404", Method::kGet, "/gone", 404, false},
      {"a middleware's error in place of the table's", Method::kGet, "/replaced/x", 401, false},
      {"a handler's own text where the table's was", Method::kGet, "/rewritten/x", 404, false},
  };
  HeaderMap headers;
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ctx.Reset(c.method, c.path, &headers, {}, PeerAddress{});
    const StatusError err = router.Dispatch(ctx);
    EXPECT_EQ(err.Status(), c.status);
    EXPECT_EQ(seen_as_no_route, c.no_route);
    // The walk has ended with the dispatch: nothing points to it any more.
    EXPECT_FALSE(ctx.IsNoRoute(err));
  }
}

}  // namespace
}  // namespace qor::http
