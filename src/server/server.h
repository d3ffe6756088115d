// Start: the metadata service on its listen addresses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/privileges.h"
#include "server/rate_limiter.h"
#include "token/manager.h"
#include "utils/error.h"

namespace qor::server {

// A descriptor that start-up has watched while the daemon serves (the link watch of -init):
// `on_ready` runs on the housekeeping thread whenever `fd` is readable, and whenever a call it
// asked for comes due (`first_call` after Start is called, then what each call's `again` asks,
// readable or not); it must take what makes `fd` readable. A `fatal` error it returns ends the
// process: its message is the fatal line, status 1. One that throws (out of memory) is called
// again a second later.
struct Watch {
  struct Outcome {
    utils::Error fatal;
    std::optional<std::chrono::milliseconds> again;
  };
  int fd = -1;
  std::function<Outcome()> on_ready;
  std::optional<std::chrono::milliseconds> first_call;
};

// Builds the service (`limiter` in front of everything, then the routes on `manager`), logs
// "Starting server on addresses: [...]", binds every address and, where QOR_IMDS_METRICS names
// one, the metrics listener's (metrics_page.h; a bad one ends the start as a bad listen address
// does), gives up every capability through
// `capability_calls` (see privileges.h), tells systemd it is ready (when started as a notify
// service) and serves until all listeners end, which in normal operation never happens. A
// failure to give up the capabilities ends the process ("failed to drop capabilities: ...",
// status 1) before it serves; so does an error of one of `watches`, while it serves. Under a
// service manager's watchdog (watchdog.h) it sends "WATCHDOG=1" while every serving thread comes
// round its loop; without one no timer runs for it. Call it on the only thread.
//
// The daemon hands in its process-wide stores, globals::TokenManager and rateLimiter. The stores
// are this call's for good: their hooks (utils/store_hooks.h), set once, wake this call's
// service to sweep them, so they must outlive the call and serve no other Start, nor anything
// once it has returned; stores whose hooks are set already end the process ("failed to start:
// ...", status 1).
void Start(token::Manager& manager, ClientRateLimit& limiter,
           const std::vector<std::string>& addresses, const std::vector<Watch>& watches = {},
           CapabilityCalls& capability_calls = SystemCapabilityCalls());

}  // namespace qor::server
