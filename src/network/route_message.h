// The kernel's routing messages (rtnetlink) as the link watch reads them: one datagram holds one
// or more messages, each a netlink header and its payload.
//
// NextRouteMessage is a pure function over bytes: no I/O, no allocation. It decodes the message at
// the front of a datagram into a RouteMessage whose name points into the datagram, and takes it
// off the front. Of the payloads it decodes only what the watch asks about: a link's index, flags
// and name (RTM_NEWLINK, RTM_DELLINK), an address's family, link index and address
// (RTM_NEWADDR, RTM_DELADDR), and the error number of an error or acknowledgement (NLMSG_ERROR).
// Every other type comes back with its header only. Attributes it does not know are skipped.
//
// Outcomes: kMessage (one message taken), kEnd (nothing left), or kMalformed: a header whose
// length is shorter than a header or runs past the datagram, bytes after the last message too few
// for a header, a payload shorter than its type's fixed part, an attribute that runs past its
// message, an address of the wrong size for its family. After kMalformed nothing of the datagram
// can be trusted; the messages before it were whole.
//
// Thread-safe: pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qor::network {

struct RouteMessage {
  uint16_t type = 0;   // nlmsg_type: RTM_NEWLINK, NLMSG_DONE, ...
  uint16_t flags = 0;  // nlmsg_flags: NLM_F_MULTI, ...
  uint32_t seq = 0;    // nlmsg_seq: a request's number, in its replies
  uint32_t port = 0;   // nlmsg_pid: the socket a reply is for; 0 for a notification of the kernel
  // Link and address messages: the link's index.
  int32_t index = 0;
  // Link messages: ifi_flags (IFF_UP, ...) and the name (IFLA_IFNAME, without its NUL; empty when
  // the message has none).
  uint32_t link_flags = 0;
  std::string_view name;
  // Address messages: AF_INET or AF_INET6, and the local address (IFA_LOCAL, else IFA_ADDRESS),
  // address_length bytes of it (4 or 16; 0 when the message has neither).
  uint8_t family = 0;
  uint8_t address_length = 0;
  std::array<uint8_t, 16> address{};
  // NLMSG_ERROR: the error number as a positive errno; 0 for an acknowledgement.
  int error = 0;
};

enum class RouteParse { kMessage, kEnd, kMalformed };

// Decodes the message at the front of `*datagram` into `*message` and takes it off the front.
RouteParse NextRouteMessage(std::span<const uint8_t>* datagram, RouteMessage* message) noexcept;

}  // namespace qor::network
