// Service: the HTTP layer as a service: a listener per address, their connections, and the
// periodic tasks of the handlers.
//
// Listen() opens every listener and prints one start-up banner per listener on standard output;
// it returns the first listener that cannot listen ("failed to listen: ...") and opens no more.
// Run() then serves on ServingThreads() threads until Stop(), or until a listener fails in a way
// that accepting cannot go on from, which it returns. There are no time-outs; see connection.h
// for what a connection costs and how it ends.
//
// Threading: one Worker per serving thread, each with its own epoll set and its own connections
// (see worker.h); every Worker accepts from the one socket of every listener, the kernel waking
// one that idles for each new connection (worker.h), and the count of connections per client
// address is the service's, across its listeners (peer_connections.h). The router is built on the
// calling thread before Listen() and is read-only from then on. Tasks given to Every() run on a
// thread of their own, which serves no connection of Listen()'s (only the housekeeper's
// listener's, below), never two of the same at once, and so do the callbacks of Watch() and
// Pulse(). An idle server without a pulse has no timer, nor a watch that asked for no call: the
// daemon then never wakes up. Stop() may be called from any thread;
// everything else from the thread that made the Service.
//
// The housekeeper's listener (ListenHousekeeping) is one that only the housekeeping thread
// serves, with a route table of its own: what it answers never waits behind a metadata request,
// nor holds one up, and it counts nothing of the serving threads' (AddCounts leaves it out), nor
// any connection against their bound per client address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "metrics/families.h"
#include "utils/error.h"
#include "utils/result.h"

namespace qor::http {

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCPUs() noexcept;
// The threads a daemon's Service serves on: one per usable CPU, at most kMaxServingThreads.
unsigned ServingThreads() noexcept;
// A few requests a second per client need no more; more threads would only cost memory.
inline constexpr unsigned kMaxServingThreads = 4;

// The housekeeper's listener takes at most this many connections at once, and at most
// kMaxHousekeepingConnectionsPerPeer from one client address, so that one address cannot take
// them all; each connection beyond is answered 503 and closed, as at the metadata listeners' caps.
inline constexpr size_t kMaxHousekeepingConnections = 64;
inline constexpr uint32_t kMaxHousekeepingConnectionsPerPeer = 8;

class Service {
 public:
  // A Service serving on `threads` threads (at least 1). Fails when the kernel has no epoll set,
  // timer or wake-up to give a serving thread: "STEP: REASON".
  static utils::Result<std::unique_ptr<Service>> Create(unsigned threads = ServingThreads());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Router& Routes() noexcept { return router_; }
  // The route table of the housekeeper's listener.
  Router& HousekeepingRoutes() noexcept { return housekeeping_router_; }

  // Runs `task` every `period` while serving, for as long as it returns true (it has more to do
  // later); then the task sleeps, and no timer is left for it, until the returned function is
  // called (from any thread, before or during Run(), never after the Service is gone). A task
  // that is woken while it runs, or before its next period, is not started twice. A task that
  // throws is tried again a period later; one that cannot be scheduled (out of memory) waits for
  // the next call. A task whose timer the kernel refuses makes Listen() fail.
  std::function<void()> Every(std::chrono::nanoseconds period, std::function<bool()> task);

  // What a watch's callback asks for, each time it is called.
  struct WatchTurn {
    // Ends serving: Run() stops every thread and returns it.
    utils::Error end;
    // Calls the callback once more after this long, whether or not its descriptor is readable
    // by then. Without it only readiness calls it again, and no timer is left set for it.
    std::optional<std::chrono::milliseconds> again;
  };
  // A watch's callback that throws (out of memory) is called again this long after.
  static constexpr std::chrono::milliseconds kWatchRetryAfterThrow{1000};

  // Calls `on_ready` on the housekeeping thread whenever `fd` is readable, and whenever a call
  // it asked for comes due: `first_call` after this call (at once when Run() starts, should that
  // be later), then whatever each call's `again` asks. It must take what makes `fd` readable. One
  // that throws is called again kWatchRetryAfterThrow later, as if it had asked for that: what it
  // took from `fd` before it threw may have left work that no readiness would call it for. `fd`
  // must stay open while serving. Before Run(); fails when the kernel has no timer for it or the
  // housekeeper's set refuses `fd` ("timerfd_create: REASON", "epoll_ctl: REASON").
  utils::Error Watch(int fd, std::function<WatchTurn()> on_ready,
                     std::optional<std::chrono::milliseconds> first_call = std::nullopt);

  // Calls `alive` on the housekeeping thread every `period` while serving, but only when every
  // serving thread has come round its loop since the period before (heartbeat.h), so a thread
  // that is stopped, deadlocked or stuck in one turn, or a housekeeper that is, stops the calls.
  // Its timer is the one wake-up it costs. Before Listen(), like Every().
  void Pulse(std::chrono::nanoseconds period, std::function<void()> alive);

  // Opens a listener on each address ("host:port", an IPv6 host in square brackets, port 0 for a
  // free one) and freezes the router.
  utils::Error Listen(const std::vector<std::string>& addresses);
  // The port each listener is bound to, in the order of the addresses.
  std::vector<uint16_t> Ports() const;
  // Opens the housekeeper's listener on `address`, as Listen() opens one, freezes its route
  // table and prints its banner, naming it `service` (listener.h). Once, before Run(). Its caps
  // are its own and small (kMaxHousekeepingConnections): no idle connection is ever closed, and
  // every one a client holds there is a descriptor and memory the metadata listeners' budget
  // did not count on; a scraper needs one or two.
  utils::Error ListenHousekeeping(const std::string& address, std::string_view service);
  // The port the housekeeper's listener is bound to; 0 without one.
  uint16_t HousekeepingPort() const;

  // Adds to `counts` what the serving threads have counted (metrics/serving_counts.h) and what
  // the listeners of Listen() hold: the connections open and those refused at their caps. From
  // any thread, once Listen() has returned.
  void AddCounts(metrics::DaemonCounts& counts) const noexcept;

  // Serves until Stop() or a listener's failure (returned); returns at once without listeners.
  // `serving` is called once, on the calling thread, when every serving thread runs and before
  // that thread serves too: what is told of a start must not be told of one that fails after
  // the listeners are open, when the set refuses a listener or the kernel a thread. What it
  // throws is reported (ReportTaskFailure) and serving goes on.
  utils::Error Run(const std::function<void()>& serving = {});
  void Stop() noexcept;

 private:
  Service();
  struct Impl;
  Router router_;
  Router housekeeping_router_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::http
