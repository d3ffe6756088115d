// The token check in front of every route under "/latest" but the token request.
#pragma once

#include "exclusiveheaders/exclusiveheaders.h"
#include "http/router.h"
#include "token/manager.h"

namespace qor::server {

// The token header pair: "X-aws-ec2-metadata-token" or "X-token".
extern const exclusiveheaders::Config tokenHeaders;

// 400 for a missing or ambiguous token header, 401 "Invalid or expired token" for a token
// `manager` does not accept, else the request goes on. Holds a reference to `manager`, which must
// outlive it. Thread-safe as far as `manager` is: it keeps no state of its own.
http::Handler composeRequireTokenMiddleware(token::Manager& manager);

}  // namespace qor::server
