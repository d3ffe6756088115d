// Start: the metadata service on its listen addresses.
#pragma once

#include <string>
#include <vector>

#include "http/router.h"
#include "token/manager.h"

namespace qor::server {

// Builds the service (the rate limit in front of everything, then the routes), logs
// "Starting server on addresses: [...]", binds every address, tells systemd it is ready (when
// started as a notify service) and serves until all listeners end, which in normal operation
// never happens. `manager` must outlive the call.
void Start(token::Manager& manager, const std::vector<std::string>& addresses);

// Installs, in this order: GET and HEAD "/" (the version list), and in the group "/latest" the
// token route PUT "/api/token" and the token check for every other request, both on `manager`,
// which must outlive the router.
void useRoutes(http::Router& router, token::Manager& manager);

}  // namespace qor::server
