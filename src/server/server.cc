#include "server/server.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/service.h"
#include "log/log.h"
#include "server/bound_report.h"
#include "server/privileges.h"
#include "server/rate_limiter.h"
#include "server/routes.h"
#include "server/status.h"

namespace qor::server {

void Start(token::Manager& manager, const std::vector<std::string>& addresses,
           CapabilityCalls& capability_calls) {
  // Declared before the service, whose handlers point to it.
  std::unique_ptr<StatusReporter> status =
      StatusReporter::ForServiceManager(addresses, manager, rateLimiter);
  BoundReport bound_report(manager, rateLimiter);
  // A kernel with no descriptor to give the serving threads (a low descriptor limit) is a failed
  // start, told as one.
  std::unique_ptr<http::Service> owned;
  if (utils::Error err = http::Service::Create(&owned)) {
    log::Fatal("failed to start: " + std::string(err.Message()));
  }
  http::Service& service = *owned;
  service.Routes().Use("/", RateLimitAndReport(rateLimiter, status.get()));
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
  // memory by the live ones.
  using std::chrono::seconds;
  rateLimiter.SetNewClientHook(service.Every(seconds(1), [] { return rateLimiter.Sweep(); }));
  manager.SetCreateHook(service.Every(token::kCleanupPeriod, [&manager] {
    manager.Cleanup();
    return manager.Size() > 0;
  }));
  // Looked at once a second while a bound turns something away, so that the first line comes
  // at once; BoundReport keeps the lines to one set a minute.
  const std::function<void()> bound_reached =
      service.Every(seconds(1), [&bound_report] { return bound_report.Run(); });
  manager.SetBoundHook(bound_reached);
  rateLimiter.SetBoundHook(bound_reached);

  if (utils::Error err = service.Listen(addresses)) log::Fatal(err.Message());
  // Port 80 is bound and the link is set up: nothing this process does from here on needs a
  // capability, and any it kept would be a client's to take through a fault.
  if (utils::Error err = DropCapabilities(capability_calls)) {
    log::Fatal("failed to drop capabilities: " + std::string(err.Message()));
  }
  // Every listener is bound: services that call this one may start (a no-op outside systemd).
  sd_notify(0, status ? status->ReadyMessage().c_str() : "READY=1");
  if (utils::Error err = service.Run()) log::Fatal(err.Message());
  rateLimiter.SetNewClientHook({});
  rateLimiter.SetBoundHook({});
  manager.SetCreateHook({});
  manager.SetBoundHook({});
}

}  // namespace qor::server
