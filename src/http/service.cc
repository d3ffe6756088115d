#include "http/service.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "http/io.h"
#include "http/listener.h"
#include "http/worker.h"
#include "log/log.h"

namespace qor::http {
namespace {

// A periodic task that sleeps while it has nothing to do. `running` says a timer wait (or the
// task run it leads to) exists; `woken` says work may have come since the task last looked. A
// run only ends after clearing `running` and then finding `woken` unset; a wake sets `woken`
// before it looks at `running`. So whichever of the two looks last sees the other's write, and
// work never waits without a timer. The timer and its handler memory are used by whoever holds
// `running`, one at a time.
struct Periodic {
  Periodic(asio::io_context& io, std::chrono::milliseconds p, std::function<bool()> t)
      : period(p), task(std::move(t)), timer(std::in_place, io.get_executor()) {}

  std::chrono::milliseconds period;
  std::function<bool()> task;
  // Destroyed before the io_context, which may still hold its cancelled wait; `memory`, which
  // that wait's handler lives in, only after it.
  std::optional<Timer> timer;
  HandlerMemory memory;
  std::atomic<bool> running{false};
  std::atomic<bool> woken{false};
};

void tick(Periodic* p, asio::error_code ec) noexcept;

// Called by the holder of `running`. The wait is started from ordinary code with memory that
// cannot run out; should the timer still throw, `running` is given up and the next wake tries.
void schedule(Periodic* p) noexcept {
  try {
    p->woken.store(false);
    p->timer->expires_after(p->period);
    p->timer->async_wait(BindMemory(p->memory, [p](asio::error_code ec) { tick(p, ec); }));
  } catch (...) {
    ReportTaskFailure(std::current_exception());
    p->running.store(false);
  }
}

// A task that throws (in practice std::bad_alloc) is tried again a period later, as if it had
// more to do.
void tick(Periodic* p, asio::error_code ec) noexcept {
  if (ec) {
    p->running.store(false);
    return;
  }
  bool more = true;
  try {
    more = p->task();
  } catch (...) {
    ReportTaskFailure(std::current_exception());
  }
  if (more || p->woken.load()) return schedule(p);
  p->running.store(false);
  if (!p->woken.load() || p->running.exchange(true)) return;
  schedule(p);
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

// Members are destroyed in reverse order, and each must outlive what points to it: the periodic
// tasks' timers go first (in the destructor), while the io_context they use still exists; then
// the Workers, which close their connections, counted off their listener's counter, and whose
// io_contexts free the periodic tasks' queued handlers; then the listeners, whose descriptors
// are in the Workers' epoll sets; the periodic tasks and the counters last.
struct Service::Impl {
  ~Impl() {
    for (auto& p : periodics) p->timer.reset();
  }
  std::deque<std::atomic<size_t>> live;  // connections per listener
  std::vector<std::unique_ptr<Periodic>> periodics;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::unique_ptr<Worker>> workers;
};

Service::Service() : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < ServingThreads(); ++i) {
    impl_->workers.push_back(std::make_unique<Worker>(router_, [this] { Stop(); }));
  }
}

Service::~Service() = default;

std::function<void()> Service::Every(std::chrono::milliseconds period, std::function<bool()> task) {
  Periodic* p = impl_->periodics
                    .emplace_back(std::make_unique<Periodic>(impl_->workers.front()->IoContext(),
                                                             period, std::move(task)))
                    .get();
  return [p] {
    p->woken.store(true);
    if (p->running.exchange(true)) return;
    schedule(p);
  };
}

utils::Error Service::Listen(const std::vector<std::string>& addresses) {
  router_.Finalize();
  Impl& impl = *impl_;
  for (const std::string& address : addresses) {
    std::atomic<size_t>& live = impl.live.emplace_back(0);
    auto& listener = impl.listeners.emplace_back(std::make_unique<Listener>(address, live));
    if (utils::Error err = listener->Open()) return err;
    log::WriteAll(STDOUT_FILENO, Banner(listener->LocalEndpoint(), router_.HandlerCount()));
  }
  return {};
}

std::vector<uint16_t> Service::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& l : impl_->listeners) ports.push_back(l->LocalEndpoint().port());
  return ports;
}

utils::Error Service::Run() {
  Impl& impl = *impl_;
  if (impl.listeners.empty()) return {};
  // A peer that has gone away must never end the process through a write.
  (void)::signal(SIGPIPE, SIG_IGN);

  for (auto& worker : impl.workers) {
    for (auto& listener : impl.listeners) {
      if (utils::Error err = worker->AddListener(*listener)) {
        return utils::Error::Wrap("serve: " + std::string(err.Message()), err);
      }
    }
    worker->Start();
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl.workers.size(); ++i) {
    threads.emplace_back([&worker = *impl.workers[i]] { worker.IoContext().run(); });
  }
  impl.workers.front()->IoContext().run();
  for (auto& t : threads) t.join();
  for (auto& worker : impl.workers) {
    if (utils::Error err = worker->Failure()) return err;
  }
  return {};
}

void Service::Stop() noexcept {
  for (auto& worker : impl_->workers) worker->IoContext().stop();
}

}  // namespace qor::http
