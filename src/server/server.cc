#include "server/server.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "http/service.h"
#include "log/log.h"
#include "server/bound_report.h"
#include "server/metrics_page.h"
#include "server/privileges.h"
#include "server/routes.h"
#include "server/status.h"
#include "server/watchdog.h"

namespace qor::server {

namespace {

// The environment is read once, by the thread that starts the service; nothing in the daemon sets
// it.
std::string environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr ? value : "";
}

// Pings the service manager's watchdog while every serving thread comes round its loop; without
// a watchdog for this process, or a socket to reach the manager, nothing at all.
void pingWatchdog(http::Service& service) {
  const std::optional<std::chrono::nanoseconds> period =
      WatchdogPingPeriod(environment("WATCHDOG_USEC"), environment("WATCHDOG_PID"), ::getpid());
  const std::string socket = environment("NOTIFY_SOCKET");
  if (!period || socket.empty()) return;
  service.Pulse(*period, [socket] { (void)NotifyWithoutWaiting(socket.c_str(), "WATCHDOG=1"); });
}

}  // namespace

void Start(token::Manager& manager, ClientRateLimit& limiter,
           const std::vector<std::string>& addresses, const std::vector<Watch>& watches,
           CapabilityCalls& capability_calls) {
  // Declared before the service, whose handlers point to it.
  std::unique_ptr<StatusReporter> status =
      StatusReporter::ForServiceManager(addresses, manager, limiter);
  BoundReport bound_report(manager, limiter);
  // Before the service too, whose housekeeper's route table points to it.
  std::optional<MetricsPage> metrics_page;
  // A kernel with no descriptor to give the serving threads (a low descriptor limit) is a failed
  // start, told as one.
  utils::Result<std::unique_ptr<http::Service>> made = http::Service::Create();
  if (!made.Ok()) log::Fatal("failed to start: " + std::string(made.Failure().Message()));
  http::Service& service = **made;
  service.Routes().Use("/", RateLimitAndReport(limiter, status.get()));
  useRoutes(service.Routes(), manager);

  std::string list = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(addresses[i]);
  }
  list.push_back(']');
  log::Print("Starting server on addresses: " + list);

  // The sweeps run only while there is something to sweep, so that an idle daemon on every host
  // of a fleet never wakes up. Expired tokens are never accepted again; dropping them bounds
  // memory by the live ones. What the bounds turned away is looked at with the rate limit's
  // sweep, once a second while either has something to do, so that the first lines come at once
  // (BoundReport keeps them to one set a minute), on that task's timer rather than one more.
  // The stores were built before this service, so their hooks are set now, once, through their
  // one seam (utils/store_hooks.h), before any listener is open.
  using std::chrono::seconds;
  const std::function<void()> each_second = service.Every(seconds(1), [&limiter, &bound_report] {
    const bool clients_left = limiter.Sweep();
    const bool counts_left = bound_report.Run();
    return clients_left || counts_left;
  });
  const std::function<void()> token_sweep = service.Every(token::kCleanupPeriod, [&manager] {
    manager.Cleanup();
    return manager.Size() > 0;
  });
  if (!limiter.SetHooks({.sweep_due = each_second, .bound_reached = each_second}) ||
      !manager.SetHooks({.sweep_due = token_sweep, .bound_reached = each_second})) {
    log::Fatal("failed to start: the stores are another service's already");
  }

  pingWatchdog(service);
  for (const Watch& watch : watches) {
    auto on_ready = [f = watch.on_ready]() -> http::Service::WatchTurn {
      Watch::Outcome outcome = f();
      http::Service::WatchTurn turn;
      turn.end = std::move(outcome.fatal);
      turn.again = outcome.again;
      return turn;
    };
    if (utils::Error err = service.Watch(watch.fd, std::move(on_ready), watch.first_call)) {
      log::Fatal("failed to start: " + std::string(err.Message()));
    }
  }

  if (utils::Error err = service.Listen(addresses)) log::Fatal(err.Message());
  // The metrics listener, where the environment names one; a bad address ends the start as a
  // bad listen address does.
  const utils::Result<std::optional<std::string>> metrics_address =
      MetricsAddress(environment("QOR_IMDS_METRICS").c_str());
  if (!metrics_address.Ok()) log::Fatal(metrics_address.Failure().Message());
  if (*metrics_address) {
    MetricsPage* page = &metrics_page.emplace(service, manager, limiter);
    service.HousekeepingRoutes().Use("/", [page](http::Context& ctx) { return (*page)(ctx); });
    if (utils::Error err = service.ListenHousekeeping(**metrics_address, "metrics")) {
      log::Fatal(err.Message());
    }
  }
  // A port 0 in the list is a port the kernel chose: the status names the one a client can use.
  if (status) status->SetAddresses(WithBoundPorts(addresses, service.Ports()));
  // Port 80 is bound and the link is set up: nothing this process does from here on needs a
  // capability, and any it kept would be a client's to take through a fault.
  if (utils::Error err = DropCapabilities(capability_calls)) {
    log::Fatal("failed to drop capabilities: " + std::string(err.Message()));
  }
  // Every listener is bound and every serving thread runs: services that call this one may start
  // (a no-op outside systemd). Not before the threads, whose refusal is still a failed start.
  // Without the memory for the status, the readiness alone.
  const auto ready = [&status] {
    try {
      sd_notify(0, status ? status->ReadyMessage().c_str() : "READY=1");
    } catch (const std::bad_alloc&) {
      sd_notify(0, "READY=1");
    }
  };
  if (utils::Error err = service.Run(ready)) log::Fatal(err.Message());
}

}  // namespace qor::server
