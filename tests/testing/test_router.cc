#include "testing/test_router.h"

namespace qor::fakes {

void UseTestRoutes(http::Router& router) {
  const auto root = [](http::Context& ctx) {
    ctx.SetBody(kRootBody);
    return http::StatusError();
  };
  router.Add(http::Method::kGet, "/", root);
  router.Add(http::Method::kHead, "/", root);
  router.Add(http::Method::kPost, "/echo", [](http::Context& ctx) {
    ctx.SetBody(ctx.RequestBody());
    return http::StatusError();
  });
  // An answer far larger than its request, as the metrics page's is.
  router.Add(http::Method::kGet, "/large", [](http::Context& ctx) {
    ctx.SetBody(std::string(kLargeBodySize, 'x'));
    return http::StatusError();
  });
  // Leaves a half-made answer behind, which must not reach anyone.
  router.Add(http::Method::kGet, "/throw", [](http::Context& ctx) -> http::StatusError {
    ctx.SetHeader("X-Half-Made", "yes");
    ctx.SetStatus(500);
    ctx.SetBody("half-made answer");
    throw HandlerFailure();
  });
  router.Finalize();
}

}  // namespace qor::fakes
