// GenerateToken: the handler of PUT "/latest/api/token".
//
// A request that carries X-Forwarded-For, with any value or none, came through a proxy and is
// refused with 403 before anything else is looked at: a PUT relayed by a forwarding proxy on the
// host is how a server-side request forgery from elsewhere would reach the service, and the PUT
// with this refusal is the handshake's defence against it. The lifetime in seconds comes from
// exactly one of the two headers of `ttlHeaders`, read by the scan rule of ScanTTL and accepted
// within [minTTLSeconds, maxTTLSeconds]. A store at its bound with every token presented refuses
// the token: 503 with "Retry-After" (the store's sweep period, 60 s). Every outcome is an answer
// the handler sets itself (200 with the token text, 400, 403, 500 or 503 with an error text), so
// it always returns no error.
// Thread-safe: it shares only immutable values and the token store.
#pragma once

#include <string>

#include "exclusiveheaders/exclusiveheaders.h"
#include "http/context.h"
#include "token/manager.h"

namespace qor::api {

extern const exclusiveheaders::Config ttlHeaders;
extern const std::string errInvalidTTL;  // "invalid TTL: must be between 1 and 21600 seconds"
extern const std::string errFailedToGenerateToken;  // "failed to generate token"
extern const std::string kErrForwarded;             // "Forbidden"
extern const std::string kErrTokenStoreFull;        // "too many tokens in use, try again later"
extern const std::string kTokenStoreRetryAfter;     // "60", kCleanupPeriod in seconds

// The handler for the store that the route table is given (the daemon gives TokenManager; tests
// give a store with a clock or random source of their own).
http::StatusError GenerateToken(token::Manager& manager, http::Context& ctx);

}  // namespace qor::api
