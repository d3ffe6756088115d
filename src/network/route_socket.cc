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
#include <string>
#include <system_error>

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
    notifications_.Reset(
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (notifications_.Fd() < 0) return failed("socket");
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(notifications_.Fd(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) !=
        0) {
      return failed("bind");
    }
    asking_.Reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (asking_.Fd() < 0) return failed("socket");
    // With strict checking (Linux 4.20 and later) a dump of addresses takes the link index of
    // the request as a filter. An older kernel refuses the option and dumps every link's, which
    // the watch sorts out itself.
    const int strict = 1;
    (void)::setsockopt(asking_.Fd(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
    const timeval wait{kReplyWait.count(), 0};
    if (::setsockopt(asking_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      return failed("setsockopt SO_RCVTIMEO");
    }
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(asking_.Fd(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      return failed("bind");
    }
    socklen_t length = sizeof self;
    if (::getsockname(asking_.Fd(), reinterpret_cast<sockaddr*>(&self), &length) != 0) {
      return failed("getsockname");
    }
    port_ = self.nl_pid;
    return {};
  }

  int Fd() const noexcept override { return notifications_.Fd(); }

  ssize_t ReceiveNotification(std::span<uint8_t> buffer) noexcept override {
    const ssize_t n =
        ::recv(notifications_.Fd(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  }

  ssize_t Send(std::span<const uint8_t> request) override {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t n = ::sendto(asking_.Fd(), request.data(), request.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    return n < 0 ? -errno : 0;
  }

  ssize_t ReceiveReply(std::span<uint8_t> buffer) noexcept override {
    const ssize_t n = ::recv(asking_.Fd(), buffer.data(), buffer.size(), MSG_TRUNC);
    return n < 0 ? -errno : n;
  }

  uint32_t Port() const noexcept override { return port_; }

 private:
  static utils::Error failed(const char* step) {
    return utils::Error(std::string(step) + ": " + std::generic_category().message(errno));
  }

  FileDescriptor notifications_;
  FileDescriptor asking_;
  uint32_t port_ = 0;
};

}  // namespace

std::unique_ptr<RouteSocket> KernelRouteSocket() {
  return std::make_unique<Kernel>();
}

}  // namespace qor::network
