// RouteSocket: the kernel's side of the link watch, two NETLINK_ROUTE sockets: one subscribed to
// the link and IPv4/IPv6 address groups (the notifications), one to ask the kernel on. Tests
// replace it with a scripted one (tests/testing/route_socket.h).
//
// The subscribed socket needs no capability, and it is readable only when some link or address
// of the host changes, so a daemon that watches still never wakes up while nothing changes.
//
// Failures are a utils::Error, "STEP: REASON" (utils::SystemError, the kernel's reason as every
// reason reads): what the kernel did that the watch reports. What it does not report, but acts
// on, is a kind of what a receive took (Received): none waiting, or no reply in time; an overrun
// of the notifications; a signal first. Making a failure allocates, so a call that fails may
// throw std::bad_alloc instead, as any allocation of a look may; a failed receive takes nothing
// off the queue, so the call made again finds what it left. Never a signal. Not thread-safe: one
// thread drives one socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "utils/error.h"
#include "utils/result.h"

namespace qor::network {

// The kernel answers a request at once; a reply that does not come in this time never will.
inline constexpr std::chrono::seconds kReplyWait{2};

class RouteSocket {
 public:
  // What one receive took.
  struct Received {
    enum class Kind {
      kDatagram,     // one datagram: `length` is its whole length, more than the buffer when it
                     // did not fit
      kNone,         // nothing: no notification waits, or no reply came within kReplyWait
      kOverrun,      // notifications only: the kernel dropped some for want of room (ENOBUFS)
      kInterrupted,  // a signal came first; nothing was taken
    };
    Kind kind = Kind::kNone;
    size_t length = 0;
  };

  virtual ~RouteSocket() = default;
  // Subscribes to link and address changes; Fd() is readable from then on while notifications
  // wait.
  virtual utils::Error Open() = 0;
  virtual int Fd() const noexcept = 0;
  // Takes one waiting notification datagram into `buffer`, without waiting. "recv: REASON" on
  // failure.
  virtual utils::Result<Received> ReceiveNotification(std::span<uint8_t> buffer) = 0;
  // Sends a request on the asking socket. "send: REASON" on failure.
  virtual utils::Error Send(std::span<const uint8_t> request) = 0;
  // Takes one reply datagram of the asking socket into `buffer`, waiting for it at most
  // kReplyWait (kNone: none came). "recv: REASON" on failure.
  virtual utils::Result<Received> ReceiveReply(std::span<uint8_t> buffer) = 0;
  // The port the asking socket's replies are addressed to.
  virtual uint32_t Port() const noexcept = 0;
};

// The real sockets, not yet open.
std::unique_ptr<RouteSocket> KernelRouteSocket();

}  // namespace qor::network
