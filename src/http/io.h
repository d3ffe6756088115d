// The HTTP layer's event sources: descriptors a Worker's epoll set waits on besides its
// connections and listeners (a timer, a wake-up), and the report of a failed task.
//
// Why descriptors rather than a timer list of the loop's own: a serving thread blocks in one
// epoll_wait on a set that holds everything it serves, so a timer must be something that set can
// hold. They also cannot run out of memory: setting, firing and consuming allocate nothing, so a
// timer still works when memory is what ran out.
#pragma once

#include <chrono>
#include <exception>
#include <utility>

#include "utils/error.h"

namespace qor::http {

// Owns a descriptor and closes it.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// A one-shot timer on the steady clock (CLOCK_MONOTONIC): readable from when it fires until
// Consume(). Setting it again replaces what was set, fired or not. Open() makes its descriptor;
// until then, and should Open() fail, it can be set to nothing.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails when the kernel has no timer to give ("timerfd_create: REASON").
  utils::Error Open();
  int Fd() const noexcept { return fd_.Fd(); }
  // False when the kernel refuses the time (it then stays as it was). The loop's callers cope on
  // the spot and report nothing, so no reason is built (CONTRIBUTING.md, "Failures").
  bool SetAt(Clock::time_point at) noexcept;
  bool SetAfter(std::chrono::nanoseconds delay) noexcept { return SetAt(Clock::now() + delay); }
  // Takes the fired state, so that the timer stops being readable.
  void Consume() noexcept;
  // Disarms it and drops a fired state not yet consumed.
  void Cancel() noexcept;

 private:
  Descriptor fd_;
};

// Readable from Notify() (any thread, any number of times) until Consume(). Open() makes its
// descriptor.
class Event {
 public:
  // Fails when the kernel has no descriptor to give ("eventfd: REASON").
  utils::Error Open();
  int Fd() const noexcept { return fd_.Fd(); }
  void Notify() noexcept;
  void Consume() noexcept;

 private:
  Descriptor fd_;
};

// Writes "internal error: WHAT" to the log, for an exception that ended a task or a connection;
// writes nothing should even that need memory that is not there.
void ReportTaskFailure(const std::exception_ptr& e) noexcept;

}  // namespace qor::http
