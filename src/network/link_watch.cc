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
//   read before one of them can lose a look. A receive that fails takes nothing off the queue
//   (route_socket.h), so one whose failure cannot even be told for want of memory (it throws)
//   loses no notification either: the next turn reads it again.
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

utils::Result<std::unique_ptr<LinkWatch>> LinkWatch::Open(std::string name,
                                                          const std::vector<std::string>& hosts,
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
  // The constructor is private, which make_unique cannot reach.
  return std::unique_ptr<LinkWatch>(
      new LinkWatch(std::move(name), std::move(addresses), std::move(socket)));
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
  using Kind = RouteSocket::Received::Kind;
  Turn turn;
  if (lost_) {
    turn.lost = lost_;
    return turn;
  }
  utils::Error receive_failure;
  for (int i = 0; i < kNotificationsPerTurn; ++i) {
    const utils::Result<RouteSocket::Received> got = socket_->ReceiveNotification(buffer_);
    // An overrun, a datagram too long for the buffer, a receive that fails: what went unread
    // may have concerned the link.
    if (!got.Ok()) {
      look_owed_ = true;
      receive_failure = got.Failure();
      break;
    }
    if (got->kind == Kind::kNone) break;
    if (got->kind == Kind::kInterrupted) continue;
    if (got->kind == Kind::kOverrun || got->length > buffer_.size()) {
      look_owed_ = true;
      continue;
    }
    std::span<const uint8_t> datagram(buffer_.data(), got->length);
    RouteMessage m;
    for (RouteParse r; (r = NextRouteMessage(&datagram, &m)) != RouteParse::kEnd;) {
      if (r == RouteParse::kMalformed || concerns(m)) {
        look_owed_ = true;
        break;
      }
    }
  }

  utils::Error look_failure;
  if (look_owed_) {
    utils::Result<std::optional<std::string>> found = look();
    if (!found.Ok()) {
      look_failure = found.Failure();
    } else if (found->has_value()) {
      lost_ = utils::Error(std::move(**found));
      turn.lost = lost_;
      return turn;
    } else {
      look_owed_ = false;
    }
  }
  if (!look_failure && !receive_failure) {
    turn.recovered_after = std::exchange(failed_turns_, 0);
    return turn;
  }
  if (failed_turns_ == 0) {
    turn.failed = look_failure
                      ? look_failure
                      : utils::Error::Wrap("cannot read the notifications of " + name_ + ": " +
                                               std::string(receive_failure.Message()),
                                           receive_failure);
  }
  // Doubled at each failure in a row, up to the last: the shift stops well before it overflows.
  const int doublings = std::min(failed_turns_, 8);
  turn.retry_after = std::min(kMaxRetry, kFirstRetry * (1 << doublings));
  ++failed_turns_;
  return turn;
}

utils::Error LinkWatch::cannotLook(std::string_view step, std::string_view reason) const {
  std::string message = "cannot look at " + name_ + ": ";
  message.append(step).append(": ").append(reason);
  return utils::Error(std::move(message));
}

utils::Error LinkWatch::cannotLook(const utils::Error& cause) const {
  return utils::Error::Wrap("cannot look at " + name_ + ": " + std::string(cause.Message()), cause);
}

template <typename OnMessage>
utils::Error LinkWatch::ask(std::span<const uint8_t> request, uint32_t seq, OnMessage on_message) {
  using Kind = RouteSocket::Received::Kind;
  if (utils::Error err = socket_->Send(request)) return cannotLook(err);
  for (int i = 0; i < kRepliesPerRequest; ++i) {
    const utils::Result<RouteSocket::Received> got = socket_->ReceiveReply(buffer_);
    if (!got.Ok()) return cannotLook(got.Failure());
    if (got->kind == Kind::kInterrupted) continue;
    if (got->kind == Kind::kNone) {
      return cannotLook("recv", "no reply within " + std::to_string(kReplyWait.count()) + " s");
    }
    // Replies are asked for one request at a time and read as they come, so none is dropped;
    // were one dropped, the look could not be trusted.
    if (got->kind == Kind::kOverrun) return cannotLook("recv", utils::ErrnoText(ENOBUFS));
    if (got->length > buffer_.size()) return cannotLook("recv", utils::ErrnoText(EMSGSIZE));
    std::span<const uint8_t> datagram(buffer_.data(), got->length);
    RouteMessage m;
    for (RouteParse r; (r = NextRouteMessage(&datagram, &m)) != RouteParse::kEnd;) {
      if (r == RouteParse::kMalformed) return cannotLook("recv", utils::ErrnoText(EBADMSG));
      if (m.seq != seq || m.port != socket_->Port()) continue;
      // The end of a dump is a message too: its flags say whether the dump was interrupted,
      // which an interruption after the last address shows nowhere else.
      on_message(m);
      // The end or an error ends a request; so does the one reply of a request that is no dump.
      if (m.type == NLMSG_DONE || m.type == NLMSG_ERROR || (m.flags & NLM_F_MULTI) == 0) {
        return {};
      }
    }
  }
  return cannotLook("recv", utils::ErrnoText(EOVERFLOW));
}

utils::Result<std::optional<std::string>> LinkWatch::look() {
  using Found = std::optional<std::string>;
  bool found = false, up = false;
  int link_error = 0;
  const uint32_t link_seq = ++seq_;
  if (utils::Error err = ask(LinkRequest(name_, link_seq), link_seq, [&](const RouteMessage& m) {
        if (m.type == NLMSG_ERROR) link_error = m.error;
        if (m.type != RTM_NEWLINK || m.name != name_) return;
        found = true;
        up = (m.link_flags & IFF_UP) != 0;
        index_ = m.index;
      })) {
    return err;
  }
  if (link_error == ENODEV || (!found && link_error == 0)) return Found(name_ + " is gone");
  if (!found) return cannotLook("RTM_GETLINK", utils::ErrnoText(link_error));
  if (!up) return Found(name_ + " is down");

  for (int attempt = 1;; ++attempt) {
    std::fill(present_.begin(), present_.end(), false);
    bool interrupted = false;
    int dump_error = 0;
    const uint32_t seq = ++seq_;
    if (utils::Error err = ask(AddressRequest(seq, index_), seq, [&](const RouteMessage& m) {
          if (m.type == NLMSG_ERROR) dump_error = m.error;
          if ((m.flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
          if (m.type != RTM_NEWADDR || m.index != index_) return;
          for (size_t i = 0; i < addresses_.size(); ++i) {
            if (sameAddress(addresses_[i], m)) present_[i] = true;
          }
        })) {
      return err;
    }
    if (dump_error != 0) return cannotLook("RTM_GETADDR", utils::ErrnoText(dump_error));
    const auto missing = std::find(present_.begin(), present_.end(), false);
    if (missing == present_.end()) return Found();
    if (!interrupted) {
      return Found("address " + addresses_[size_t(missing - present_.begin())].text +
                   " is no longer on " + name_);
    }
    // A dump made while addresses changed may lack one that was there all along.
    if (attempt == kDumpTries) {
      return cannotLook("RTM_GETADDR", "the dump was interrupted by other changes " +
                                           std::to_string(kDumpTries) + " times");
    }
  }
}

}  // namespace qor::network
