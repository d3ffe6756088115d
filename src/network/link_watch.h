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
// Only what the kernel says is missing is a loss. A look that cannot be made (a reply later than
// the asking socket's time-out, a dump the kernel refuses or keeps interrupting, a socket that
// fails) is no loss: the look is owed, and the next turn makes it, whatever its notifications
// say. So that a loss in that while is not missed for long, a turn whose look failed asks to be
// taken again after a back-off (kFirstRetry, doubling to kMaxRetry while looks keep failing); a
// watch that owes nothing asks for nothing, and costs no wake-up. A look cut short by an
// exception (out of memory) stays owed too; the caller must then take another turn later.
//
// Open() only subscribes, and owes the first look: the caller takes its first turn at once, so
// that a loss between Init and the subscription is seen before it serves.
//
// Hosts that are not IP address literals are not watched (Init could not have added them).
//
// Thread-safety: none; one thread (the housekeeper's) takes the turns, after Open() on any.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/route_message.h"
#include "network/route_socket.h"
#include "utils/error.h"
#include "utils/result.h"

namespace qor::network {

class LinkWatch {
 public:
  // An address the watch wants on the link.
  struct Address {
    std::string text;
    uint8_t family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};
  };

  // What one turn found. Nothing set: the link is as Init left it, or nothing called for a look.
  struct Turn {
    // What went: "qor-imds0 is gone", "qor-imds0 is down", "address fd00:ec2::254 is no longer
    // on qor-imds0". Once found, every later turn says it again.
    utils::Error lost;
    // Why the turn could not do its work: "cannot look at qor-imds0: STEP: REASON", or "cannot
    // read the notifications of qor-imds0: recv: REASON". Set on the first turn of a run of
    // failed ones only, so that the caller can log it once rather than at every notification.
    utils::Error failed;
    // The turns that failed before this one, which did not (0 when the one before did not fail).
    int recovered_after = 0;
    // Set when this turn failed: take another after this long, notified or not.
    std::optional<std::chrono::milliseconds> retry_after;
  };

  // The back-off of turns that fail: the first retry, doubled at each failure up to the last.
  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kMaxRetry{8000};

  // Watches link `name` for `hosts` through `socket` (the kernel's when null): subscribes, and
  // owes the first look. Fails with "cannot watch NAME: STEP: REASON", the socket's failure as
  // its cause.
  static utils::Result<std::unique_ptr<LinkWatch>> Open(
      std::string name, const std::vector<std::string>& hosts,
      std::unique_ptr<RouteSocket> socket = nullptr);
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Readable while notifications wait; for the caller's event loop.
  int Fd() const noexcept { return socket_->Fd(); }
  // One turn: takes every waiting notification, and looks at the state if one calls for it or a
  // look is owed. For when Fd() is readable and when a retry asked for comes due.
  Turn OnReady();

  const std::vector<Address>& Watched() const noexcept { return addresses_; }
  // The link's index as the last look found it (0 before any).
  int32_t Index() const noexcept { return index_; }

 private:
  LinkWatch(std::string name, std::vector<Address> addresses, std::unique_ptr<RouteSocket> socket);
  // Whether a notification may mean a loss.
  bool concerns(const RouteMessage& m) const noexcept;
  // Asks for the state of the link and its addresses and judges it: what went ("qor-imds0 is
  // gone"), nothing when the link is as Init left it, or the failure "cannot look at NAME: STEP:
  // REASON" when it could not look.
  utils::Result<std::optional<std::string>> look();
  // Sends one request and reads its replies, calling `on_message` for each message of them.
  // Fails, as look() does, when they cannot be had.
  template <typename OnMessage>
  utils::Error ask(std::span<const uint8_t> request, uint32_t seq, OnMessage on_message);
  utils::Error cannotLook(std::string_view step, std::string_view reason) const;
  utils::Error cannotLook(const utils::Error& cause) const;

  const std::string name_;
  const std::vector<Address> addresses_;
  std::unique_ptr<RouteSocket> socket_;
  std::vector<uint8_t> buffer_;
  std::vector<bool> present_;  // per address, during a look
  int32_t index_ = 0;
  uint32_t seq_ = 0;
  // Set by whatever calls for a look before anything of the look can fail or throw, cleared only
  // by a look that judged the state.
  bool look_owed_ = true;
  int failed_turns_ = 0;  // in a row, up to the last turn
  utils::Error lost_;
};

}  // namespace qor::network
