// The kernel's side of the link watch, scripted: routing messages built byte by byte as the
// kernel lays them out, and a RouteSocket that hands out queued notifications and answers every
// look from a state the test sets. For the link watch's tests and its fuzz target; header-only,
// so that the fuzz target needs no test library.
#pragma once

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "network/link_watch.h"

namespace qor::fakes {

using Bytes = std::vector<uint8_t>;

inline void appendPadded(Bytes* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  out->resize((out->size() + 3) & ~size_t{3});
}

inline Bytes Attribute(uint16_t type, const void* value, size_t size) {
  rtattr header{};
  header.rta_type = type;
  header.rta_len = uint16_t(sizeof header + size);
  Bytes out;
  appendPadded(&out, &header, sizeof header);
  appendPadded(&out, value, size);
  return out;
}

// One message: its header (the length filled in) and `payload`.
inline Bytes Message(uint16_t type, const Bytes& payload, uint16_t flags = 0, uint32_t seq = 0,
                     uint32_t port = 0) {
  nlmsghdr header{};
  header.nlmsg_len = uint32_t(sizeof header + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  header.nlmsg_pid = port;
  Bytes out;
  appendPadded(&out, &header, sizeof header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes LinkPayload(int32_t index, uint32_t flags, const std::string& name) {
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_flags = flags;
  Bytes out;
  appendPadded(&out, &info, sizeof info);
  if (!name.empty()) {
    const Bytes attribute = Attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
    out.insert(out.end(), attribute.begin(), attribute.end());
  }
  return out;
}

// An address as the kernel reports it: IFA_ADDRESS, and for IPv4 IFA_LOCAL too.
inline Bytes AddressPayload(int32_t index, const std::string& address) {
  ifaddrmsg info{};
  info.ifa_index = uint32_t(index);
  uint8_t bytes[16] = {};
  const bool v4 = ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
  if (!v4) ::inet_pton(AF_INET6, address.c_str(), bytes);
  info.ifa_family = v4 ? AF_INET : AF_INET6;
  info.ifa_prefixlen = v4 ? 32 : 128;
  Bytes out;
  appendPadded(&out, &info, sizeof info);
  for (uint16_t type :
       v4 ? std::vector<uint16_t>{IFA_ADDRESS, IFA_LOCAL} : std::vector<uint16_t>{IFA_ADDRESS}) {
    const Bytes attribute = Attribute(type, bytes, v4 ? 4 : 16);
    out.insert(out.end(), attribute.begin(), attribute.end());
  }
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The state of the host that a look finds, and the notifications waiting.
class ScriptedRouteSocket : public network::RouteSocket {
 public:
  struct HostAddress {
    int32_t index;
    std::string address;
  };
  // A notification datagram, or an error of the receive (ENOBUFS), or a length that is more than
  // the watch's buffer took.
  struct Oversized {
    size_t length;
  };
  using Notification = std::variant<Bytes, int, Oversized>;

  static constexpr uint32_t kPort = 4242;

  // The state: the link's presence, index, flags, and every address of the host.
  bool link_exists = true;
  int32_t index = 7;
  uint32_t flags = IFF_UP | IFF_RUNNING | IFF_NOARP;
  std::string name = "qor-imds0";
  std::vector<HostAddress> addresses;
  std::deque<Notification> notifications;
  // Looks made (link requests answered), and a datagram of an older request to send before the
  // next reply.
  int looks = 0;
  bool stale_reply_first = false;
  // Other links change while a dump of every link's addresses is made: it comes marked
  // interrupted (NLM_F_DUMP_INTR) and without the addresses of `index`, as a kernel that resumes
  // a dump by position may skip them. A dump of one link's addresses (its index in the request,
  // as the kernel filters them) is whole.
  bool others_change = false;
  // Dumps still to come marked interrupted and without the addresses of `index`, whatever they
  // ask for.
  int interrupted_dumps = 0;
  // Ways a look fails: the link request or the dump answered with this error (as -errno, as the
  // kernel does), every send failing with it, replies that never come (each receive times out,
  // and they wait to be read later), and sends still to come that throw, as an allocation of the
  // look that fails would.
  int link_error = 0;
  int dump_error = 0;
  int send_error = 0;
  bool silent = false;
  int throwing_sends = 0;

  utils::Error Open() override { return {}; }
  int Fd() const noexcept override { return -1; }

  utils::Result<Received> ReceiveNotification(std::span<uint8_t> buffer) override {
    using Kind = Received::Kind;
    if (notifications.empty()) return Received{Kind::kNone};
    Notification n = std::move(notifications.front());
    notifications.pop_front();
    // An error of the receive, as the kernel's socket tells them apart.
    if (const int* err = std::get_if<int>(&n)) {
      if (*err == ENOBUFS) return Received{Kind::kOverrun};
      if (*err == EINTR) return Received{Kind::kInterrupted};
      return utils::SystemError("recv", *err);
    }
    if (const Oversized* big = std::get_if<Oversized>(&n))
      return Received{Kind::kDatagram, big->length};
    return Received{Kind::kDatagram, copyOut(std::get<Bytes>(n), buffer)};
  }

  utils::Error Send(std::span<const uint8_t> request) override {
    if (throwing_sends > 0) {
      --throwing_sends;
      throw std::bad_alloc();
    }
    if (send_error != 0) return utils::SystemError("send", send_error);
    nlmsghdr header{};
    if (request.size() < sizeof header) return utils::SystemError("send", EINVAL);
    std::memcpy(&header, request.data(), sizeof header);
    const uint32_t seq = header.nlmsg_seq;
    if (stale_reply_first) {
      replies_.push_back(Message(RTM_NEWLINK, LinkPayload(index, 0, name), 0, seq - 1, kPort));
      stale_reply_first = false;
    }
    if (header.nlmsg_type == RTM_GETLINK) {
      ++looks;
      if (!link_exists || link_error != 0) {
        replies_.push_back(errorReply(link_error != 0 ? link_error : ENODEV, seq));
      } else {
        replies_.push_back(Message(RTM_NEWLINK, LinkPayload(index, flags, name), 0, seq, kPort));
      }
    } else if (header.nlmsg_type == RTM_GETADDR) {
      ifaddrmsg asked{};
      if (request.size() >= sizeof header + sizeof asked) {
        std::memcpy(&asked, request.data() + sizeof header, sizeof asked);
      }
      if (dump_error != 0) {
        replies_.push_back(errorReply(dump_error, seq));
        return {};
      }
      const auto only = int32_t(asked.ifa_index);
      const bool interrupted = interrupted_dumps > 0 || (others_change && only == 0);
      if (interrupted_dumps > 0) --interrupted_dumps;
      const auto multi = uint16_t(NLM_F_MULTI | (interrupted ? NLM_F_DUMP_INTR : 0));
      // One address a datagram, as a dump may well come, then the end.
      for (const HostAddress& a : addresses) {
        if ((only != 0 && a.index != only) || (interrupted && a.index == index)) continue;
        replies_.push_back(
            Message(RTM_NEWADDR, AddressPayload(a.index, a.address), multi, seq, kPort));
      }
      replies_.push_back(Message(NLMSG_DONE, Bytes(4, 0), multi, seq, kPort));
    } else {
      return utils::SystemError("send", EOPNOTSUPP);
    }
    return {};
  }

  utils::Result<Received> ReceiveReply(std::span<uint8_t> buffer) override {
    // No reply, as the real socket's time-out says it.
    if (silent || replies_.empty()) return Received{Received::Kind::kNone};
    Bytes reply = std::move(replies_.front());
    replies_.pop_front();
    return Received{Received::Kind::kDatagram, copyOut(reply, buffer)};
  }

  uint32_t Port() const noexcept override { return kPort; }

 private:
  static Bytes errorReply(int error, uint32_t seq) {
    const int negative = -error;
    Bytes payload(sizeof(nlmsgerr), 0);
    std::memcpy(payload.data(), &negative, sizeof negative);
    return Message(NLMSG_ERROR, payload, 0, seq, kPort);
  }

  static size_t copyOut(const Bytes& bytes, std::span<uint8_t> buffer) {
    // An empty datagram has no data() to copy from.
    if (!bytes.empty()) {
      std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), buffer.size()));
    }
    return bytes.size();
  }

  std::deque<Bytes> replies_;
};

}  // namespace qor::fakes
