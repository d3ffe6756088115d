// LinkWatch: notices that the link made by Init, one of its addresses or its up state has gone.
//
// A daemon that set the link up itself serves only while the link stays as Init left it: a
// network manager or a clean-up script that deletes the link, flushes its addresses or brings it
// down (which takes its IPv6 addresses) leaves the daemon running and every client failing. The
// watch tells the caller, so that the process can end and its supervisor start it again, and
// Init set the link up anew.
//
// How: a NETLINK_ROUTE socket subscribed to the link and IPv4/IPv6 address groups
// (route_socket.h), readable only when some link or address of the host changes. A notification is
// only a reason to look: the watch then asks the kernel for the state of the link by name and for
// its addresses, and that state decides, so a change already undone, or an address still there
// under another prefix, is no loss. It looks when a notification concerns the watched link
// (deleted, down, renamed, an address removed), when the socket overran and notifications were lost
// (ENOBUFS), and when one could not be decoded; never for other links' or addresses' changes.
//
// Results: Open() subscribes first and then looks once, so that a loss between Init and the
// subscription is not missed. Open() and OnReadable() return an empty Error while everything is
// there, else one line naming what went: "qor-imds0 is gone", "qor-imds0 is down", "address
// fd00:ec2::254 is no longer on qor-imds0", or, when the kernel cannot be asked, "cannot look at
// qor-imds0: STEP: REASON". They end nothing: what a loss means is the caller's to decide.
//
// Hosts that are not IP address literals are not watched (Init could not have added them).
//
// Thread-safety: none; one thread (the housekeeper's) calls OnReadable(), after Open() on any.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "network/route_message.h"
#include "network/route_socket.h"
#include "utils/error.h"

namespace qor::network {

class LinkWatch {
 public:
  // An address the watch wants on the link.
  struct Address {
    std::string text;
    uint8_t family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};
  };

  // Watches link `name` for `hosts` through `socket` (the kernel's when null): subscribes and
  // looks once. On success `*watch` holds the watch and the result is empty; otherwise the loss
  // or the failure to subscribe or to look, and `*watch` is left alone.
  static utils::Error Open(std::string name, const std::vector<std::string>& hosts,
                           std::unique_ptr<LinkWatch>* watch,
                           std::unique_ptr<RouteSocket> socket = nullptr);
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Readable while notifications wait; for the caller's event loop.
  int Fd() const noexcept { return socket_->Fd(); }
  // Takes every waiting notification and looks at the state if any calls for it.
  utils::Error OnReadable();

  const std::vector<Address>& Watched() const noexcept { return addresses_; }
  // The link's index as the last look found it (0 before any).
  int32_t Index() const noexcept { return index_; }

 private:
  LinkWatch(std::string name, std::vector<Address> addresses, std::unique_ptr<RouteSocket> socket);
  // Whether a notification may mean a loss.
  bool concerns(const RouteMessage& m) const noexcept;
  // Asks for the state of the link and its addresses and judges it.
  utils::Error look();
  // Sends one request and reads its replies, calling `on_message` for each message of them.
  template <typename OnMessage>
  utils::Error ask(std::span<const uint8_t> request, uint32_t seq, OnMessage on_message);
  utils::Error failedLook(const std::string& step, int err) const;

  const std::string name_;
  const std::vector<Address> addresses_;
  std::unique_ptr<RouteSocket> socket_;
  std::vector<uint8_t> buffer_;
  std::vector<bool> present_;  // per address, during a look
  int32_t index_ = 0;
  uint32_t seq_ = 0;
};

}  // namespace qor::network
