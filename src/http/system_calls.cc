#include "http/system_calls.h"

#include <ctime>

namespace qor::http {

int SystemCalls::Accept4(int fd, sockaddr* address, socklen_t* length, int flags) noexcept {
  return ::accept4(fd, address, length, flags);
}

int SystemCalls::EpollCtl(int epoll_fd, int op, int fd, epoll_event* event) noexcept {
  return ::epoll_ctl(epoll_fd, op, fd, event);
}

int SystemCalls::GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) noexcept {
  return ::getsockopt(fd, level, name, value, length);
}

ssize_t SystemCalls::Recv(int fd, void* data, size_t size, int flags) noexcept {
  return ::recv(fd, data, size, flags);
}

ssize_t SystemCalls::Send(int fd, const void* data, size_t size, int flags) noexcept {
  return ::send(fd, data, size, flags);
}

uint64_t SystemCalls::MonotonicNanos() noexcept {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec);
}

SystemCalls& SystemCalls::Default() noexcept {
  static SystemCalls calls;
  return calls;
}

}  // namespace qor::http
