// The HTTP layer's event sources: descriptors a Worker's epoll set waits on besides its
// connections and listeners (a timer, a wake-up), and the report of a failed task.
//
// Why descriptors rather than Asio's timers: a serving thread blocks in one epoll_wait on a set
// that holds everything it serves, so a timer must be something that set can hold. They also
// cannot run out of memory: setting, firing and consuming allocate nothing, so a timer still
// works when memory is what ran out.
#pragma once

#include <chrono>
#include <exception>

namespace qor::http {

// Owns a descriptor and closes it.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// `fd` when the call that made it gave one; otherwise throws std::system_error for errno, naming
// the call `what`.
int CheckedFd(int fd, const char* what);

// A one-shot timer on the steady clock (CLOCK_MONOTONIC): readable from when it fires until
// Consume(). Setting it again replaces what was set, fired or not. The constructor throws
// std::system_error when the kernel has no timer to give.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer();
  int Fd() const noexcept { return fd_.Fd(); }
  // False when the kernel refuses the time (it then stays as it was).
  bool SetAt(Clock::time_point at) noexcept;
  bool SetAfter(std::chrono::nanoseconds delay) noexcept { return SetAt(Clock::now() + delay); }
  // Takes the fired state, so that the timer stops being readable.
  void Consume() noexcept;
  // Disarms it and drops a fired state not yet consumed.
  void Cancel() noexcept;

 private:
  Descriptor fd_;
};

// Readable from Notify() (any thread, any number of times) until Consume(). The constructor
// throws std::system_error when the kernel has no descriptor to give.
class Event {
 public:
  Event();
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
