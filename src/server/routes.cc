#include "server/routes.h"

#include "api/token.h"
#include "api/versions.h"
#include "server/require_token.h"

namespace qor::server {

void useRoutes(http::Router& router, token::Manager& manager) {
  router.Add(http::Method::kGet, "/", api::GetVersions);
  router.Add(http::Method::kHead, "/", api::GetVersions);

  // The token route comes before the token check, so asking for a token needs no token.
  http::Router::Group latest = router.MakeGroup("/latest");
  latest.Add(http::Method::kPut, "/api/token",
             [&manager](http::Context& ctx) { return api::GenerateToken(manager, ctx); });
  latest.Use(composeRequireTokenMiddleware(manager));
}

}  // namespace qor::server
