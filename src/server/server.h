// Start: the metadata service on its listen addresses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/privileges.h"
#include "token/manager.h"
#include "utils/error.h"

namespace qor::server {

// A descriptor that start-up has watched while the daemon serves (the link watch of -init):
// `on_readable` runs on the housekeeping thread whenever `fd` is readable and must take what
// makes it so. An error it returns ends the process: its message is the fatal line, status 1.
struct Watch {
  int fd = -1;
  std::function<utils::Error()> on_readable;
};

// Builds the service (the rate limit in front of everything, then the routes), logs
// "Starting server on addresses: [...]", binds every address, gives up every capability through
// `capability_calls` (see privileges.h), tells systemd it is ready (when started as a notify
// service) and serves until all listeners end, which in normal operation never happens. A
// failure to give up the capabilities ends the process ("failed to drop capabilities: ...",
// status 1) before it serves; so does an error of one of `watches`, while it serves. Under a
// service manager's watchdog (watchdog.h) it sends "WATCHDOG=1" while every serving thread comes
// round its loop; without one no timer runs for it. `manager` must outlive the call; call it on
// the only thread.
void Start(token::Manager& manager, const std::vector<std::string>& addresses,
           const std::vector<Watch>& watches = {},
           CapabilityCalls& capability_calls = SystemCapabilityCalls());

}  // namespace qor::server
