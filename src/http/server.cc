#include "http/server.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <thread>

#include "http/connection.h"
#include "http/listener.h"
#include "http/response.h"
#include "log/log.h"

namespace qor::http {
namespace {

// A periodic task that sleeps while it has nothing to do. `running` says a loop exists; `woken`
// says work may have come since the loop last looked. A loop only ends after clearing `running`
// and then finding `woken` unset; a wake sets `woken` before it looks at `running`. So whichever
// of the two looks last sees the other's write, and work never waits without a loop.
struct Periodic {
  std::chrono::milliseconds period;
  std::function<bool()> task;
  std::atomic<bool> running{false};
  std::atomic<bool> woken{false};
};

// A task that throws (in practice std::bad_alloc) is tried again a period later, as if it had
// more to do. A loop that ends any other way than by handing over (below) clears `running`, so
// that the next wake starts another.
Awaitable<void> loop(std::shared_ptr<Periodic> p) {
  struct Running {
    Periodic& p;
    bool owned = true;
    ~Running() {
      if (owned) p.running.store(false);
    }
  } running{*p};
  Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    p->woken.store(false);
    timer.expires_after(p->period);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    bool more = true;
    try {
      more = p->task();
    } catch (...) {
      ReportTaskFailure(std::current_exception());
    }
    if (more || p->woken.load()) continue;
    running.owned = false;
    p->running.store(false);
    if (!p->woken.load() || p->running.exchange(true)) co_return;
    running.owned = true;
  }
}

}  // namespace

unsigned UsableCPUs() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 1;
}

unsigned ServingThreads() noexcept {
  return std::min(UsableCPUs(), kMaxServingThreads);
}

// Members are destroyed in reverse order, and each must outlive what points to it: the acceptors
// go first, while the io_context whose services they use still exists; the io_context then
// destroys the connections still pending on it, which count themselves off their listener's
// counter, so the counters go last.
struct Server::Impl {
  std::deque<std::atomic<size_t>> live;  // connections per listener
  asio::io_context io{int(ServingThreads())};
  std::vector<std::unique_ptr<Listener>> listeners;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

std::function<void()> Server::Every(std::chrono::milliseconds period, std::function<bool()> task) {
  auto p = std::make_shared<Periodic>();
  p->period = period;
  p->task = std::move(task);
  asio::io_context& io = impl_->io;
  return [p, &io] {
    p->woken.store(true);
    if (p->running.exchange(true)) return;
    try {
      asio::co_spawn(io, loop(p), ReportTaskFailure);
    } catch (const std::bad_alloc&) {
      // No loop: the next wake tries again.
      p->running.store(false);
    }
  };
}

void Server::Listen(const std::vector<std::string>& addresses) {
  router_.Finalize();
  Impl& impl = *impl_;
  for (const std::string& address : addresses) {
    std::atomic<size_t>& live = impl.live.emplace_back(0);
    auto& listener =
        impl.listeners.emplace_back(std::make_unique<Listener>(impl.io, address, live));
    log::WriteAll(STDOUT_FILENO, Banner(listener->LocalEndpoint(), router_.HandlerCount()));
  }
}

std::vector<uint16_t> Server::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& l : impl_->listeners) ports.push_back(l->LocalEndpoint().port());
  return ports;
}

void Server::Run() {
  Impl& impl = *impl_;
  if (impl.listeners.empty()) return;
  // A peer that has gone away must never end the process through a write.
  (void)::signal(SIGPIPE, SIG_IGN);

  auto listeners_alive = std::make_shared<std::atomic<size_t>>(impl.listeners.size());
  for (auto& listener : impl.listeners) {
    asio::co_spawn(impl.io, listener->Accept(router_),
                   [this, listeners_alive](const std::exception_ptr& e) {
                     ReportTaskFailure(e);
                     if (listeners_alive->fetch_sub(1) == 1) Stop();
                   });
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < ServingThreads(); ++i) {
    threads.emplace_back([&impl] { impl.io.run(); });
  }
  impl.io.run();
  for (auto& t : threads) t.join();
}

void Server::Stop() noexcept {
  impl_->io.stop();
}

}  // namespace qor::http
