#include "http/service.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <span>
#include <string>

#include "http/heartbeat.h"
#include "http/io.h"
#include "http/listener.h"
#include "http/worker.h"
#include "log/log.h"

namespace qor::http {
namespace {

// A periodic task that sleeps while it has nothing to do. `running` says the timer is set (or
// the task run it leads to is under way); `woken` says work may have come since the task last
// looked. A run only ends after clearing `running` and then finding `woken` unset; a wake sets
// `woken` before it looks at `running`. So whichever of the two looks last sees the other's
// write, and work never waits without a timer. The timer is set by whoever holds `running`, one
// at a time; it fires on the housekeeping thread.
struct Periodic {
  Periodic(std::chrono::nanoseconds p, std::function<bool()> t) : period(p), task(std::move(t)) {}

  std::chrono::nanoseconds period;
  std::function<bool()> task;
  Timer timer;
  std::atomic<bool> running{false};
  std::atomic<bool> woken{false};
};

// Called by the holder of `running`. Should the timer refuse, `running` is given up and the next
// wake tries.
void schedule(Periodic* p) noexcept {
  p->woken.store(false);
  if (!p->timer.SetAfter(p->period)) p->running.store(false);
}

// A task that throws (in practice std::bad_alloc) is tried again a period later, as if it had
// more to do.
void tick(Periodic* p) noexcept {
  p->timer.Consume();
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

// A serving thread's body. The threads are pthreads rather than std::threads, whose constructor
// reports a thread the kernel refuses by throwing: here it is Run()'s error, as every other
// failure to start serving is.
void* runWorker(void* worker) {
  static_cast<Worker*>(worker)->Run();
  return nullptr;
}

// A watched descriptor's callback, and the timer of the calls it asks for, set only while one
// is asked for. Both are the housekeeper's alone.
struct WatchEntry {
  explicit WatchEntry(std::function<Service::WatchTurn()> f) : on_ready(std::move(f)) {}

  std::function<Service::WatchTurn()> on_ready;
  Timer again;
};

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

// Members are destroyed in reverse order, and each must outlive what points to it: the Workers
// go first, closing their connections, which give their counts back to their listener and to
// the count per address; then the listeners, the periodic tasks and the watches' timers, whose
// descriptors are in the Workers' epoll sets; the counts last.
struct Service::Impl {
  utils::Error failure;   // of a periodic task's timer, for Listen() to report
  utils::Error ended_by;  // what a watch returned; the housekeeper's, until Run()
  PeerConnections peers;
  PeerConnections housekeeping_peers{kMaxHousekeepingConnectionsPerPeer};
  std::vector<WorkerLoad> loads;
  std::vector<std::unique_ptr<Periodic>> periodics;
  std::vector<std::unique_ptr<WatchEntry>> watches;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<Listener> housekeeping_listener;
  std::vector<std::unique_ptr<Worker>> workers;
  // Runs the periodic tasks on a thread of its own: a sweep of a million tokens takes the best
  // part of a second, which no serving thread's connections should wait for.
  std::unique_ptr<Worker> housekeeper;
};

Service::Service() : impl_(std::make_unique<Impl>()) {}

utils::Result<std::unique_ptr<Service>> Service::Create(unsigned threads) {
  std::unique_ptr<Service> s(new Service());
  Service* self = s.get();
  const auto make_worker = [self](std::unique_ptr<Worker>& worker, const Router& router,
                                  std::span<WorkerLoad> loads, size_t index) {
    Worker::Options options;
    options.on_failure = [self] { self->Stop(); };
    options.loads = loads;
    options.load_index = index;
    utils::Result<std::unique_ptr<Worker>> made = Worker::Create(router, std::move(options));
    if (!made.Ok()) return made.Failure();
    worker = std::move(*made);
    return utils::Error();
  };
  std::vector<WorkerLoad>& loads = s->impl_->loads = std::vector<WorkerLoad>(std::max(threads, 1u));
  for (size_t i = 0; i < loads.size(); ++i) {
    if (utils::Error err = make_worker(s->impl_->workers.emplace_back(), s->router_, loads, i)) {
      return err;
    }
  }
  if (utils::Error err = make_worker(s->impl_->housekeeper, s->housekeeping_router_, {}, 0)) {
    return err;
  }
  return s;
}

Service::~Service() = default;

std::function<void()> Service::Every(std::chrono::nanoseconds period, std::function<bool()> task) {
  Periodic* p =
      impl_->periodics.emplace_back(std::make_unique<Periodic>(period, std::move(task))).get();
  if (utils::Error err = p->timer.Open(); err && !impl_->failure) impl_->failure = std::move(err);
  return [p] {
    p->woken.store(true);
    if (p->running.exchange(true)) return;
    schedule(p);
  };
}

utils::Error Service::Watch(int fd, std::function<WatchTurn()> on_ready,
                            std::optional<std::chrono::milliseconds> first_call) {
  WatchEntry* w =
      impl_->watches.emplace_back(std::make_unique<WatchEntry>(std::move(on_ready))).get();
  if (utils::Error err = w->again.Open()) return err;
  // Should the kernel refuse a timer's time, the call waits for the next readiness.
  const auto turn = [this, w] {
    WatchTurn t;
    try {
      t = w->on_ready();
    } catch (...) {
      ReportTaskFailure(std::current_exception());
      (void)w->again.SetAfter(kWatchRetryAfterThrow);
      return;
    }
    if (t.end) {
      if (!impl_->ended_by) impl_->ended_by = std::move(t.end);
      Stop();
      return;
    }
    if (t.again) {
      (void)w->again.SetAfter(*t.again);
    } else {
      w->again.Cancel();
    }
  };
  if (utils::Error err = impl_->housekeeper->Watch(fd, turn)) return err;
  if (utils::Error err = impl_->housekeeper->Watch(w->again.Fd(), [w, turn] {
        w->again.Consume();
        turn();
      })) {
    return err;
  }
  if (first_call) (void)w->again.SetAfter(*first_call);
  return {};
}

void Service::Pulse(std::chrono::nanoseconds period, std::function<void()> alive) {
  std::vector<Worker*> workers;
  for (auto& w : impl_->workers) workers.push_back(w.get());
  auto heartbeat = std::make_shared<Heartbeat>(std::move(workers));
  // Never asleep: the task always has more to do.
  Every(period, [heartbeat, alive = std::move(alive)] {
    if (heartbeat->Beat()) alive();
    return true;
  })();
}

utils::Error Service::Listen(const std::vector<std::string>& addresses) {
  router_.Finalize();
  Impl& impl = *impl_;
  if (impl.failure) {
    return utils::Error::Wrap("failed to start: " + std::string(impl.failure.Message()),
                              impl.failure);
  }
  for (const std::string& address : addresses) {
    auto& listener = impl.listeners.emplace_back(std::make_unique<Listener>(address, impl.peers));
    if (utils::Error err = listener->Open()) return err;
    log::WriteAll(STDOUT_FILENO, Banner(listener->LocalEndpoint(), router_.HandlerCount()));
  }
  return {};
}

utils::Error Service::ListenHousekeeping(const std::string& address, std::string_view service) {
  housekeeping_router_.Finalize();
  Impl& impl = *impl_;
  impl.housekeeping_listener =
      std::make_unique<Listener>(address, impl.housekeeping_peers, kMaxHousekeepingConnections);
  if (utils::Error err = impl.housekeeping_listener->Open()) return err;
  log::WriteAll(STDOUT_FILENO, Banner(impl.housekeeping_listener->LocalEndpoint(),
                                      housekeeping_router_.HandlerCount(), service));
  return {};
}

uint16_t Service::HousekeepingPort() const {
  return impl_->housekeeping_listener ? impl_->housekeeping_listener->LocalEndpoint().port : 0;
}

void Service::AddCounts(metrics::DaemonCounts& counts) const noexcept {
  for (const auto& worker : impl_->workers) worker->Counts().AddTo(counts);
  for (const auto& listener : impl_->listeners) {
    counts.connections_open += listener->Live().load(std::memory_order_relaxed);
    counts.connections_refused_cap += listener->RefusedAtCap();
    counts.connections_refused_address += listener->RefusedPerAddress();
  }
}

std::vector<uint16_t> Service::Ports() const {
  std::vector<uint16_t> ports;
  for (const auto& l : impl_->listeners) ports.push_back(l->LocalEndpoint().port);
  return ports;
}

utils::Error Service::Run(const std::function<void()>& serving) {
  Impl& impl = *impl_;
  if (impl.listeners.empty()) return {};
  // A peer that has gone away must never end the process through a write.
  (void)::signal(SIGPIPE, SIG_IGN);

  for (size_t i = 0; i < impl.workers.size(); ++i) {
    for (auto& listener : impl.listeners) {
      if (utils::Error err = impl.workers[i]->AddListener(*listener)) {
        return utils::Error::Wrap("serve: " + std::string(err.Message()), err);
      }
    }
  }
  if (impl.housekeeping_listener) {
    if (utils::Error err = impl.housekeeper->AddListener(*impl.housekeeping_listener)) {
      return utils::Error::Wrap("serve: " + std::string(err.Message()), err);
    }
  }
  for (auto& p : impl.periodics) {
    if (utils::Error err = impl.housekeeper->Watch(p->timer.Fd(), [p = p.get()] { tick(p); })) {
      return utils::Error::Wrap("serve: " + std::string(err.Message()), err);
    }
  }
  std::vector<Worker*> others = {impl.housekeeper.get()};
  for (size_t i = 1; i < impl.workers.size(); ++i) others.push_back(impl.workers[i].get());
  std::vector<pthread_t> threads;
  threads.reserve(others.size());
  for (Worker* worker : others) {
    pthread_t thread;
    if (const int err = ::pthread_create(&thread, nullptr, runWorker, worker); err != 0) {
      // The threads already serving must end before they are destroyed.
      Stop();
      for (pthread_t t : threads) ::pthread_join(t, nullptr);
      return utils::SystemError("serve: pthread_create", err);
    }
    threads.push_back(thread);
  }
  // Nothing may unwind past here: the Workers serve on, and unwinding would destroy them.
  if (serving) {
    try {
      serving();
    } catch (...) {
      ReportTaskFailure(std::current_exception());
    }
  }
  impl.workers.front()->Run();
  for (pthread_t t : threads) ::pthread_join(t, nullptr);
  if (impl.ended_by) return impl.ended_by;
  for (auto& worker : impl.workers) {
    if (utils::Error err = worker->Failure()) return err;
  }
  return impl.housekeeper->Failure();
}

void Service::Stop() noexcept {
  for (auto& worker : impl_->workers) worker->Stop();
  if (impl_->housekeeper) impl_->housekeeper->Stop();
}

}  // namespace qor::http
