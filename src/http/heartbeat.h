// Heartbeat: whether every serving thread still comes round its loop.
//
// A process that is alive is not one that serves: a serving thread that is stopped, deadlocked
// or stuck in one turn leaves the process up, and its connections unanswered. Each Beat() says
// whether every Worker has come round its loop since the previous Beat() (worker.h: a pass ended,
// or it waits for work), then asks them all again; the first Beat() finds them all come round
// (round 0). Asking wakes nobody: an idle Worker waits in its epoll_wait, which counts, and a busy
// one ends passes anyway. A caller that beats every period and reports life only on true
// (Service::Pulse, for the service manager's watchdog) so stops reporting within two periods of
// a stall, at the cost of its own timer alone.
//
// Threading: Beat() from one thread at a time (the housekeeper's); the Workers must outlive the
// Heartbeat.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "http/worker.h"

namespace qor::http {

class Heartbeat {
 public:
  explicit Heartbeat(std::vector<Worker*> workers) : workers_(std::move(workers)) {}

  bool Beat() noexcept;

 private:
  std::vector<Worker*> workers_;
  uint64_t round_ = 0;
};

}  // namespace qor::http
