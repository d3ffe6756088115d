// Invariants: the subscribed socket never blocks (the caller's event loop says when to read it);
// the asking socket blocks for a reply, but never longer than its receive time-out; both are
// closed with the object, and neither is inherited by the `ip` children.
#include "network/route_socket.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace qor::network {
namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  void Reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

class Kernel final : public RouteSocket {
 public:
  utils::Error Open() override {
    const int notifications =
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (notifications < 0) return utils::SystemError("socket", errno);
    notifications_.Reset(notifications);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(notifications, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
      return utils::SystemError("bind", errno);
    }
    const int asking = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (asking < 0) return utils::SystemError("socket", errno);
    asking_.Reset(asking);
    // With strict checking (Linux 4.20 and later) a dump of addresses takes the link index of
    // the request as a filter. An older kernel refuses the option and dumps every link's, which
    // the watch sorts out itself.
    const int strict = 1;
    (void)::setsockopt(asking, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
    const timeval wait{kReplyWait.count(), 0};
    if (::setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      return utils::SystemError("setsockopt SO_RCVTIMEO", errno);
    }
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(asking, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      return utils::SystemError("bind", errno);
    }
    socklen_t length = sizeof self;
    if (::getsockname(asking, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
      return utils::SystemError("getsockname", errno);
    }
    port_ = self.nl_pid;
    return {};
  }

  int Fd() const noexcept override { return notifications_.Fd(); }

  utils::Result<Received> ReceiveNotification(std::span<uint8_t> buffer) override {
    const ssize_t n =
        ::recv(notifications_.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return Received{Received::Kind::kDatagram, size_t(n)};
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return Received{Received::Kind::kNone};
    if (err == ENOBUFS) return Received{Received::Kind::kOverrun};
    if (err == EINTR) return Received{Received::Kind::kInterrupted};
    return utils::SystemError("recv", err);
  }

  utils::Error Send(std::span<const uint8_t> request) override {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(asking_.Fd(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
      return utils::SystemError("send", errno);
    }
    return {};
  }

  utils::Result<Received> ReceiveReply(std::span<uint8_t> buffer) override {
    const ssize_t n = ::recv(asking_.Fd(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n >= 0) return Received{Received::Kind::kDatagram, size_t(n)};
    const int err = errno;
    // The receive time-out's answer.
    if (err == EAGAIN || err == EWOULDBLOCK) return Received{Received::Kind::kNone};
    if (err == EINTR) return Received{Received::Kind::kInterrupted};
    return utils::SystemError("recv", err);
  }

  uint32_t Port() const noexcept override { return port_; }

 private:
  FileDescriptor notifications_;
  FileDescriptor asking_;
  uint32_t port_ = 0;
};

}  // namespace

std::unique_ptr<RouteSocket> KernelRouteSocket() {
  return std::make_unique<Kernel>();
}

}  // namespace qor::network
