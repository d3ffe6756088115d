// Start: the metadata service on its listen addresses.
#pragma once

#include <string>
#include <vector>

#include "server/privileges.h"
#include "token/manager.h"

namespace qor::server {

// Builds the service (the rate limit in front of everything, then the routes), logs
// "Starting server on addresses: [...]", binds every address, gives up every capability through
// `capability_calls` (see privileges.h), tells systemd it is ready (when started as a notify
// service) and serves until all listeners end, which in normal operation never happens. A
// failure to give up the capabilities ends the process ("failed to drop capabilities: ...",
// status 1) before it serves. `manager` must outlive the call; call it on the only thread.
void Start(token::Manager& manager, const std::vector<std::string>& addresses,
           CapabilityCalls& capability_calls = SystemCapabilityCalls());

}  // namespace qor::server
