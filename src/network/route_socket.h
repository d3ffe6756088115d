// RouteSocket: the kernel's side of the link watch, two NETLINK_ROUTE sockets: one subscribed to
// the link and IPv4/IPv6 address groups (the notifications), one to ask the kernel on. Tests
// replace it with a scripted one (tests/testing/route_socket.h).
//
// The subscribed socket needs no capability, and it is readable only when some link or address
// of the host changes, so a daemon that watches still never wakes up while nothing changes.
// Failures come back as "STEP: REASON" (Open) or -errno (the rest), never as an exception or a
// signal. Not thread-safe: one thread drives one socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "utils/error.h"

namespace qor::network {

// The kernel answers a request at once; a reply that does not come in this time never will.
inline constexpr std::chrono::seconds kReplyWait{2};

class RouteSocket {
 public:
  virtual ~RouteSocket() = default;
  // Subscribes to link and address changes; Fd() is readable from then on while notifications
  // wait. "STEP: REASON" on failure.
  virtual utils::Error Open() = 0;
  virtual int Fd() const noexcept = 0;
  // Takes one waiting notification datagram into `buffer`: its whole length (more than the
  // buffer when it did not fit), 0 when none waits, or -errno (-ENOBUFS: some were dropped).
  virtual ssize_t ReceiveNotification(std::span<uint8_t> buffer) noexcept = 0;
  // Sends a request on the asking socket: 0 or -errno. A scripted socket may throw here, as any
  // allocation of a look may (std::bad_alloc); the kernel's never does.
  virtual ssize_t Send(std::span<const uint8_t> request) = 0;
  // Takes one reply datagram of the asking socket into `buffer`, waiting for it (at most
  // kReplyWait): its whole length, or -errno (-EAGAIN: no reply in that time).
  virtual ssize_t ReceiveReply(std::span<uint8_t> buffer) noexcept = 0;
  // The port the asking socket's replies are addressed to.
  virtual uint32_t Port() const noexcept = 0;
};

// The real sockets, not yet open.
std::unique_ptr<RouteSocket> KernelRouteSocket();

}  // namespace qor::network
