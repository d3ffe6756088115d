// SystemCalls: the kernel calls of the serving loop, behind one seam.
//
// The loop makes every call that a test may need to fail or bend through a SystemCalls:
// accepting, asking a listener how many connections wait, changing the epoll set, reading and
// writing a connection, and reading the monotonic clock that times a request. The base class makes
// the real calls (Default() is the one instance the daemon uses); SystemCallsWrapper forwards each
// to another instance, and a test derives from it and overrides only the calls it changes: failed
// as the kernel fails them under pressure or on a broken connection, or answered short as an
// emulator answers them (qemu's user mode copies one int of a TCP_INFO). Everything else the layer
// asks of the kernel (opening listeners, timers, epoll_wait) goes straight to it: no test fails it
// on demand, and a failure there is reported, not survived.
//
// The clock is the kernel's CLOCK_MONOTONIC as the vDSO reads it, with no system call: a few
// tens of nanoseconds, twice per request. A test sets it to time requests as it pleases.
//
// The calls keep the kernel's contract: the result, and errno on failure. Each is one indirect
// call on the request path, nothing a request's cost can show. Thread-safe as the calls
// themselves are; an instance given to a Worker must outlive it.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qor::http {

class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  virtual int Accept4(int fd, sockaddr* address, socklen_t* length, int flags) noexcept;
  virtual int EpollCtl(int epoll_fd, int op, int fd, epoll_event* event) noexcept;
  virtual int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) noexcept;
  virtual ssize_t Recv(int fd, void* data, size_t size, int flags) noexcept;
  virtual ssize_t Send(int fd, const void* data, size_t size, int flags) noexcept;
  // Nanoseconds of the monotonic clock.
  virtual uint64_t MonotonicNanos() noexcept;

  // The real calls.
  static SystemCalls& Default() noexcept;
};

// Forwards every call to `target`.
class SystemCallsWrapper : public SystemCalls {
 public:
  explicit SystemCallsWrapper(SystemCalls& target = Default()) noexcept : target_(target) {}

  int Accept4(int fd, sockaddr* address, socklen_t* length, int flags) noexcept override {
    return target_.Accept4(fd, address, length, flags);
  }
  int EpollCtl(int epoll_fd, int op, int fd, epoll_event* event) noexcept override {
    return target_.EpollCtl(epoll_fd, op, fd, event);
  }
  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) noexcept override {
    return target_.GetSockOpt(fd, level, name, value, length);
  }
  ssize_t Recv(int fd, void* data, size_t size, int flags) noexcept override {
    return target_.Recv(fd, data, size, flags);
  }
  ssize_t Send(int fd, const void* data, size_t size, int flags) noexcept override {
    return target_.Send(fd, data, size, flags);
  }
  uint64_t MonotonicNanos() noexcept override { return target_.MonotonicNanos(); }

 private:
  SystemCalls& target_;
};

}  // namespace qor::http
