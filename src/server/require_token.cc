#include "server/require_token.h"

#include <string_view>

namespace qor::server {
namespace {

constexpr std::string_view kInvalidToken = "Invalid or expired token";

}  // namespace

const exclusiveheaders::Config tokenHeaders =
    exclusiveheaders::Config::Make("X-aws-ec2-metadata-token", "X-token");

http::Handler composeRequireTokenMiddleware(token::Manager& manager) {
  return [&manager](http::Context& ctx) -> http::StatusError {
    const utils::Result<std::string_view> value = tokenHeaders.Check(ctx.RequestHeaders());
    if (!value.Ok()) {
      // The count an operator watches before requiring tokens everywhere: clients that make no
      // handshake at all, not those that send the headers wrong.
      if (value.Failure().SameAs(tokenHeaders.ErrNone)) ctx.Counts().requests_without_token.Add();
      ctx.SetStatus(400);
      ctx.SetBody(value.Failure().Message());
      return {};
    }
    if (!manager.Validate(*value)) {
      ctx.SetStatus(401);
      ctx.SetBody(kInvalidToken);
      return {};
    }
    return ctx.Next();
  };
}

}  // namespace qor::server
