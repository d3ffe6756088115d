#include "api/token.h"

#include "api/ttl_scan.h"
#include "utils/clamp.h"
#include "utils/decimal.h"

namespace qor::api {

const exclusiveheaders::Config ttlHeaders =
    exclusiveheaders::Config::Make("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "X-Token-Ttl-Seconds");

const std::string errInvalidTTL = "invalid TTL: must be between " +
                                  std::to_string(token::minTTLSeconds) + " and " +
                                  std::to_string(token::maxTTLSeconds) + " seconds";
const std::string errFailedToGenerateToken = "failed to generate token";
const std::string kErrForwarded = "Forbidden";
const std::string kErrTokenStoreFull = "too many tokens in use, try again later";
// Room comes back only as stored tokens expire and the sweep drops them, which it does once a
// period: asking again sooner would most likely be refused again.
const std::string kTokenStoreRetryAfter = std::to_string(token::kCleanupPeriod.count());

namespace {
constexpr std::string_view kForwardedHeader = "X-Forwarded-For";
}  // namespace

http::StatusError GenerateToken(token::Manager& manager, http::Context& ctx) {
  // Before the header pair, so that no other answer tells a forwarded request anything.
  if (ctx.RequestHeaders().Lookup(kForwardedHeader).Present()) {
    ctx.Counts().forwarded_refused.Add();
    ctx.SetStatus(403);
    ctx.SetBody(kErrForwarded);
    return {};
  }
  const utils::Result<std::string_view> value = ttlHeaders.Check(ctx.RequestHeaders());
  if (!value.Ok()) {
    ctx.SetStatus(400);
    ctx.SetBody(value.Failure().Message());
    return {};
  }
  std::optional<int64_t> ttl = ScanTTL(*value);
  if (!ttl || utils::Clamp(*ttl, token::minTTLSeconds, token::maxTTLSeconds) != *ttl) {
    ctx.SetStatus(400);
    ctx.SetBody(errInvalidTTL);
    return {};
  }
  const utils::Result<token::Manager::Created> created = manager.Create(*ttl);
  if (!created.Ok()) {
    ctx.SetStatus(500);
    ctx.SetBody(errFailedToGenerateToken);
    return {};
  }
  if (created->full) {
    ctx.SetHeader("Retry-After", kTokenStoreRetryAfter);
    ctx.SetStatus(503);
    ctx.SetBody(kErrTokenStoreFull);
    return {};
  }
  // Clients read the accepted lifetime back from this header and refuse a token without it.
  utils::DecimalBuffer digits;
  ctx.SetHeader("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", utils::Decimal(digits, *ttl));
  ctx.Counts().tokens_issued.Add();
  ctx.SetStatus(200);
  ctx.SetBody(created->text);
  return {};
}

}  // namespace qor::api
