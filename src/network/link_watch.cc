// Invariants:
// - The state decides, never a notification: a notification only makes the watch look, so no
//   sequence of them, whatever they say about other links, can end the daemon by itself.
// - Whatever the watch cannot read (an overrun, a datagram too long for the buffer, one that does
//   not decode) counts as a notification that concerns the link: it looks rather than guesses.
// - A reply counts only when it answers the request just sent (its number and the asking
//   socket's port); anything else on the asking socket, such as the rest of a reply that an
//   earlier look gave up on, is read and dropped.
// - Only a look that judged the state clears the look owed, and whatever calls for a look sets it
//   before anything of the look can fail or throw: no failure, no exception and no notification
//   read before one of them can lose a look.
// - A dump that lacks one of the addresses decides only when the kernel says it is whole; one
//   that keeps being interrupted is a look that failed, not a loss.
#include "network/link_watch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "network/route_request.h"

namespace qor::network {
namespace {

// Bigger than any datagram the kernel sends a reader that has not asked for more (a dump fills
// at most a page or eight KiB; a notification holds one message).
constexpr size_t kBufferSize = size_t{64} * 1024;
// Notifications taken per call: a host whose links change without pause (containers starting)
// still leaves the housekeeper's loop its turn; the rest are read on the next.
constexpr int kNotificationsPerTurn = 256;
// Reply datagrams read for one request before the look gives up: an address dump of a host with
// thousands of addresses is a few dozen.
constexpr int kRepliesPerRequest = 4096;
// A dump that the kernel says changed while it was made, and that lacks an address, is asked
// this often before the look gives up.
constexpr int kDumpTries = 3;

std::string errorText(int err) {
  return std::generic_category().message(err);
}

bool sameAddress(const LinkWatch::Address& a, const RouteMessage& m) {
  const size_t length = a.family == AF_INET ? 4 : 16;
  return m.family == a.family && m.address_length == length &&
         std::memcmp(m.address.data(), a.bytes.data(), length) == 0;
}

}  // namespace

LinkWatch::LinkWatch(std::string name, std::vector<Address> addresses,
                     std::unique_ptr<RouteSocket> socket)
    : name_(std::move(name)),
      addresses_(std::move(addresses)),
      socket_(std::move(socket)),
      buffer_(kBufferSize),
      present_(addresses_.size()) {}

utils::Error LinkWatch::Open(std::string name, const std::vector<std::string>& hosts,
                             std::unique_ptr<LinkWatch>* watch,
                             std::unique_ptr<RouteSocket> socket) {
  std::vector<Address> addresses;
  for (const std::string& host : hosts) {
    Address a;
    a.text = host;
    if (::inet_pton(AF_INET, host.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET;
    } else if (::inet_pton(AF_INET6, host.c_str(), a.bytes.data()) == 1) {
      a.family = AF_INET6;
    } else {
      continue;
    }
    const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const Address& b) {
      return b.family == a.family && b.bytes == a.bytes;
    });
    if (!seen) addresses.push_back(std::move(a));
  }
  if (!socket) socket = KernelRouteSocket();
  if (utils::Error err = socket->Open()) {
    return utils::Error::Wrap("cannot watch " + name + ": " + std::string(err.Message()), err);
  }
  watch->reset(new LinkWatch(std::move(name), std::move(addresses), std::move(socket)));
  return {};
}

bool LinkWatch::concerns(const RouteMessage& m) const noexcept {
  switch (m.type) {
    case RTM_DELLINK:
      return m.index == index_ || m.name == name_;
    case RTM_NEWLINK:
      return m.index == index_ &&
             ((m.link_flags & IFF_UP) == 0 || (!m.name.empty() && m.name != name_));
    case RTM_DELADDR:
      return m.index == index_ && std::any_of(addresses_.begin(), addresses_.end(),
                                              [&m](const Address& a) { return sameAddress(a, m); });
    default:
      return false;
  }
}

LinkWatch::Turn LinkWatch::OnReady() {
  Turn turn;
  if (lost_) {
    turn.lost = lost_;
    return turn;
  }
  int receive_error = 0;
  for (int i = 0; i < kNotificationsPerTurn && receive_error == 0; ++i) {
    const ssize_t n = socket_->ReceiveNotification(buffer_);
    if (n == 0) break;
    if (n == -EINTR) continue;
    // An overrun, a datagram too long for the buffer, a receive that fails: what went unread
    // may have concerned the link.
    if (n < 0 || size_t(n) > buffer_.size()) {
      look_owed_ = true;
      if (n < 0 && n != -ENOBUFS) receive_error = int(-n);
      continue;
    }
    std::span<const uint8_t> datagram(buffer_.data(), size_t(n));
    RouteMessage m;
    for (RouteParse r; (r = NextRouteMessage(&datagram, &m)) != RouteParse::kEnd;) {
      if (r == RouteParse::kMalformed || concerns(m)) {
        look_owed_ = true;
        break;
      }
    }
  }

  std::string text;
  const Look found = look_owed_ ? look(&text) : Look::kIntact;
  if (found == Look::kLost) {
    lost_ = utils::Error(std::move(text));
    turn.lost = lost_;
    return turn;
  }
  if (found == Look::kIntact) look_owed_ = false;
  if (found != Look::kFailed && receive_error == 0) {
    turn.recovered_after = std::exchange(failed_turns_, 0);
    return turn;
  }
  if (failed_turns_ == 0) {
    turn.failed =
        utils::Error(found == Look::kFailed ? std::move(text)
                                            : "cannot read the notifications of " + name_ +
                                                  ": recv: " + errorText(receive_error));
  }
  // Doubled at each failure in a row, up to the last: the shift stops well before it overflows.
  const int doublings = std::min(failed_turns_, 8);
  turn.retry_after = std::min(kMaxRetry, kFirstRetry * (1 << doublings));
  ++failed_turns_;
  return turn;
}

std::string LinkWatch::cannotLook(const std::string& step, const std::string& reason) const {
  return "cannot look at " + name_ + ": " + step + ": " + reason;
}

template <typename OnMessage>
bool LinkWatch::ask(std::span<const uint8_t> request, uint32_t seq, OnMessage on_message,
                    std::string* text) {
  if (const ssize_t sent = socket_->Send(request); sent < 0) {
    *text = cannotLook("send", errorText(int(-sent)));
    return false;
  }
  for (int i = 0; i < kRepliesPerRequest; ++i) {
    const ssize_t n = socket_->ReceiveReply(buffer_);
    if (n == -EINTR) continue;
    if (n < 0) {
      *text = cannotLook(
          "recv", n == -EAGAIN ? "no reply within " + std::to_string(kReplyWait.count()) + " s"
                               : errorText(int(-n)));
      return false;
    }
    if (size_t(n) > buffer_.size()) {
      *text = cannotLook("recv", errorText(EMSGSIZE));
      return false;
    }
    std::span<const uint8_t> datagram(buffer_.data(), size_t(n));
    RouteMessage m;
    for (RouteParse r; (r = NextRouteMessage(&datagram, &m)) != RouteParse::kEnd;) {
      if (r == RouteParse::kMalformed) {
        *text = cannotLook("recv", errorText(EBADMSG));
        return false;
      }
      if (m.seq != seq || m.port != socket_->Port()) continue;
      // The end of a dump is a message too: its flags say whether the dump was interrupted,
      // which an interruption after the last address shows nowhere else.
      on_message(m);
      // The end or an error ends a request; so does the one reply of a request that is no dump.
      if (m.type == NLMSG_DONE || m.type == NLMSG_ERROR || (m.flags & NLM_F_MULTI) == 0) {
        return true;
      }
    }
  }
  *text = cannotLook("recv", errorText(EOVERFLOW));
  return false;
}

LinkWatch::Look LinkWatch::look(std::string* text) {
  bool found = false, up = false;
  int link_error = 0;
  const uint32_t link_seq = ++seq_;
  if (!ask(
          LinkRequest(name_, link_seq), link_seq,
          [&](const RouteMessage& m) {
            if (m.type == NLMSG_ERROR) link_error = m.error;
            if (m.type != RTM_NEWLINK || m.name != name_) return;
            found = true;
            up = (m.link_flags & IFF_UP) != 0;
            index_ = m.index;
          },
          text)) {
    return Look::kFailed;
  }
  if (link_error == ENODEV || (!found && link_error == 0)) {
    *text = name_ + " is gone";
    return Look::kLost;
  }
  if (!found) {
    *text = cannotLook("RTM_GETLINK", errorText(link_error));
    return Look::kFailed;
  }
  if (!up) {
    *text = name_ + " is down";
    return Look::kLost;
  }

  for (int attempt = 1;; ++attempt) {
    std::fill(present_.begin(), present_.end(), false);
    bool interrupted = false;
    int dump_error = 0;
    const uint32_t seq = ++seq_;
    if (!ask(
            AddressRequest(seq, index_), seq,
            [&](const RouteMessage& m) {
              if (m.type == NLMSG_ERROR) dump_error = m.error;
              if ((m.flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
              if (m.type != RTM_NEWADDR || m.index != index_) return;
              for (size_t i = 0; i < addresses_.size(); ++i) {
                if (sameAddress(addresses_[i], m)) present_[i] = true;
              }
            },
            text)) {
      return Look::kFailed;
    }
    if (dump_error != 0) {
      *text = cannotLook("RTM_GETADDR", errorText(dump_error));
      return Look::kFailed;
    }
    const auto missing = std::find(present_.begin(), present_.end(), false);
    if (missing == present_.end()) return Look::kIntact;
    if (!interrupted) {
      *text = "address " + addresses_[size_t(missing - present_.begin())].text +
              " is no longer on " + name_;
      return Look::kLost;
    }
    // A dump made while addresses changed may lack one that was there all along.
    if (attempt == kDumpTries) {
      *text = cannotLook("RTM_GETADDR", "the dump was interrupted by other changes " +
                                            std::to_string(kDumpTries) + " times");
      return Look::kFailed;
    }
  }
}

}  // namespace qor::network
