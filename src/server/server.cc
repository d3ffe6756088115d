#include "server/server.h"

#include <systemd/sd-daemon.h>

#include <chrono>

#include "http/server.h"
#include "log/log.h"
#include "server/middleware.h"

namespace qor::server {

void Start(token::Manager& manager, const std::vector<std::string>& addresses) {
  http::Server service;
  service.router().Use("/", [](http::Context& ctx) { return rateLimiter(ctx); });
  useRoutes(service.router(), manager);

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
  manager.SetCreateHook(service.Every(seconds(60), [&manager] {
    manager.Cleanup();
    return manager.Size() > 0;
  }));

  if (utils::Error err = service.Listen(addresses)) log::Fatal(err.Message());
  // Every listener is bound: services that call this one may start (a no-op outside systemd).
  sd_notify(0, "READY=1");
  if (utils::Error err = service.Run()) log::Fatal(err.Message());
  rateLimiter.SetNewClientHook({});
  manager.SetCreateHook({});
}

}  // namespace qor::server
