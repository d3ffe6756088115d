#include "http/io.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "log/log.h"

namespace qor::http {
namespace {

// Both kinds hold an 8-byte count that a read takes whole; a read that finds none fails with
// EAGAIN, which is as good.
void takeCount(int fd) noexcept {
  uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Error Timer::Open() {
  static_assert(Clock::is_steady, "the timer's clock is CLOCK_MONOTONIC");
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return utils::SystemError("timerfd_create", errno);
  fd_ = Descriptor(fd);
  return {};
}

bool Timer::SetAt(Clock::time_point at) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec expiry{};
  // Zero would disarm the timer: a time already past fires at once instead.
  const int64_t count = ns.count() > 0 ? ns.count() : 1;
  expiry.it_value.tv_sec = time_t(count / 1'000'000'000);
  expiry.it_value.tv_nsec = long(count % 1'000'000'000);
  return ::timerfd_settime(fd_.Fd(), TFD_TIMER_ABSTIME, &expiry, nullptr) == 0;
}

void Timer::Consume() noexcept {
  takeCount(fd_.Fd());
}

void Timer::Cancel() noexcept {
  // A zero time disarms; setting drops the count of firings not yet read.
  const itimerspec none{};
  (void)::timerfd_settime(fd_.Fd(), 0, &none, nullptr);
}

utils::Error Event::Open() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return utils::SystemError("eventfd", errno);
  fd_ = Descriptor(fd);
  return {};
}

void Event::Notify() noexcept {
  const uint64_t one = 1;
  // Fails only when the count would overflow, and then the event is readable already.
  while (::write(fd_.Fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Consume() noexcept {
  takeCount(fd_.Fd());
}

void ReportTaskFailure(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::string line = "internal error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      line.append(": ").append(ex.what());
    } catch (...) {
    }
    log::PrintError(line);
  } catch (...) {
    // The line needs memory, which may be what ran out: then it stays unwritten.
  }
}

}  // namespace qor::http
