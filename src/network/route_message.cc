// Every read is bounds-checked against the message it belongs to, and every multi-byte field is
// copied out with memcpy: a datagram's bytes come with no alignment promise, and a message's
// lengths are what the bytes say, never what the types assume.
#include "network/route_message.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

namespace qor::network {
namespace {

constexpr size_t align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

template <typename T>
T readAt(std::span<const uint8_t> bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Visits the attributes after the fixed part of a payload; false when one runs past it.
template <typename Visit>
bool forEachAttribute(std::span<const uint8_t> attributes, Visit visit) {
  while (attributes.size() >= sizeof(rtattr)) {
    const auto header = readAt<rtattr>(attributes, 0);
    if (header.rta_len < sizeof(rtattr) || header.rta_len > attributes.size()) return false;
    visit(header.rta_type, attributes.subspan(sizeof(rtattr), header.rta_len - sizeof(rtattr)));
    attributes = attributes.subspan(std::min(align4(header.rta_len), attributes.size()));
  }
  // The kernel pads every attribute to four bytes, so nothing shorter than a header is left over.
  return attributes.empty();
}

bool decodeLink(std::span<const uint8_t> payload, RouteMessage* m) {
  if (payload.size() < sizeof(ifinfomsg)) return false;
  const auto info = readAt<ifinfomsg>(payload, 0);
  m->index = info.ifi_index;
  m->link_flags = info.ifi_flags;
  return forEachAttribute(payload.subspan(sizeof(ifinfomsg)),
                          [m](uint16_t type, std::span<const uint8_t> value) {
                            if (type != IFLA_IFNAME) return;
                            const char* text = reinterpret_cast<const char*>(value.data());
                            m->name = std::string_view(text, strnlen(text, value.size()));
                          });
}

bool decodeAddress(std::span<const uint8_t> payload, RouteMessage* m) {
  if (payload.size() < sizeof(ifaddrmsg)) return false;
  const auto info = readAt<ifaddrmsg>(payload, 0);
  m->index = int32_t(info.ifa_index);
  m->family = info.ifa_family;
  const size_t want = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
  bool sized = true, have_local = false;
  const bool whole = forEachAttribute(payload.subspan(sizeof(ifaddrmsg)),
                                      [&](uint16_t type, std::span<const uint8_t> value) {
                                        if (type != IFA_LOCAL && type != IFA_ADDRESS) return;
                                        if (want == 0)
                                          return;  // a family the watch never looks for
                                        if (value.size() != want) {
                                          sized = false;
                                          return;
                                        }
                                        // IFA_LOCAL is the address of this host; IFA_ADDRESS is the
                                        // peer's on a point-to-point link and the same address
                                        // elsewhere, which is also the only one IPv6 gives.
                                        if (type == IFA_ADDRESS && have_local) return;
                                        have_local = have_local || type == IFA_LOCAL;
                                        std::memcpy(m->address.data(), value.data(), want);
                                        m->address_length = uint8_t(want);
                                      });
  return whole && sized;
}

bool decodeError(std::span<const uint8_t> payload, RouteMessage* m) {
  if (payload.size() < sizeof(int)) return false;
  const int error = readAt<int>(payload, 0);
  // The kernel sends -errno; a positive value is no error number at all.
  if (error > 0 || error == INT32_MIN) return false;
  m->error = -error;
  return true;
}

}  // namespace

RouteParse NextRouteMessage(std::span<const uint8_t>* datagram, RouteMessage* message) noexcept {
  std::span<const uint8_t>& bytes = *datagram;
  if (bytes.empty()) return RouteParse::kEnd;
  if (bytes.size() < sizeof(nlmsghdr)) return RouteParse::kMalformed;
  const auto header = readAt<nlmsghdr>(bytes, 0);
  if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size()) {
    return RouteParse::kMalformed;
  }
  RouteMessage m;
  m.type = header.nlmsg_type;
  m.flags = header.nlmsg_flags;
  m.seq = header.nlmsg_seq;
  m.port = header.nlmsg_pid;
  const std::span<const uint8_t> payload =
      bytes.subspan(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
  bool whole = true;
  switch (header.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      whole = decodeLink(payload, &m);
      break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      whole = decodeAddress(payload, &m);
      break;
    case NLMSG_ERROR:
      whole = decodeError(payload, &m);
      break;
    default:
      break;
  }
  if (!whole) return RouteParse::kMalformed;
  bytes = bytes.subspan(std::min(align4(header.nlmsg_len), bytes.size()));
  *message = m;
  return RouteParse::kMessage;
}

}  // namespace qor::network
