#include "network/route_message.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "testing/guarded_bytes.h"
#include "testing/route_socket.h"

namespace qor::network {
namespace {

using fakes::AddressPayload;
using fakes::Bytes;
using fakes::Concat;
using fakes::LinkPayload;
using fakes::Message;

constexpr int32_t kIndex = 7;
constexpr uint32_t kUp = IFF_UP | IFF_RUNNING | IFF_NOARP;

// The messages point into `guarded`.
std::vector<RouteMessage> decodeAll(const fakes::GuardedBytes& guarded, RouteParse* last) {
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(guarded.data()), guarded.size());
  RouteMessage m;
  std::vector<RouteMessage> got;
  while ((*last = NextRouteMessage(&rest, &m)) == RouteParse::kMessage) got.push_back(m);
  return got;
}

Bytes errorPayload(int error) {
  Bytes payload(sizeof(nlmsgerr), 0);
  const int negative = -error;
  std::memcpy(payload.data(), &negative, sizeof negative);
  return payload;
}

TEST(RouteMessageTest, DecodesTheFieldsTheWatchReads) {
  Bytes v4_peer = AddressPayload(kIndex, "169.254.169.254");
  // A point-to-point address: IFA_ADDRESS is the peer's (here 10.254.169.254), IFA_LOCAL this
  // host's.
  v4_peer[sizeof(ifaddrmsg) + 4] = 10;
  const Bytes datagram =
      Concat({Message(RTM_NEWLINK, LinkPayload(kIndex, kUp, "qor-imds0"), 0, 5, 4242),
              Message(RTM_NEWADDR, AddressPayload(kIndex, "fd00:ec2::254"), NLM_F_MULTI),
              Message(RTM_DELADDR, v4_peer), Message(NLMSG_ERROR, errorPayload(ENODEV))});
  const fakes::GuardedBytes guarded(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  RouteParse last;
  const std::vector<RouteMessage> got = decodeAll(guarded, &last);
  EXPECT_EQ(last, RouteParse::kEnd);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, RTM_NEWLINK);
  EXPECT_EQ(got[0].seq, 5u);
  EXPECT_EQ(got[0].port, 4242u);
  EXPECT_EQ(got[0].index, kIndex);
  EXPECT_EQ(got[0].name, "qor-imds0");
  EXPECT_EQ(got[0].link_flags, kUp);
  EXPECT_EQ(got[1].flags, NLM_F_MULTI);
  EXPECT_EQ(got[1].family, AF_INET6);
  EXPECT_EQ(got[1].address_length, 16);
  EXPECT_EQ(got[1].address[0], 0xfd);
  EXPECT_EQ(got[1].address[15], 0x54);
  EXPECT_EQ(got[2].address_length, 4);
  EXPECT_EQ(got[2].address[0], 169) << "the local address, not the peer's";
  EXPECT_EQ(got[3].error, ENODEV);
}

TEST(RouteMessageTest, RefusesWhatRunsPastItsMessage) {
  struct Case {
    const char* label;
    Bytes datagram;
    size_t want_messages;
    bool want_malformed;
  };
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"three in one datagram",
       Concat({Message(RTM_NEWLINK, LinkPayload(kIndex, kUp, "qor-imds0")),
               Message(RTM_NEWADDR, AddressPayload(kIndex, "fd00:ec2::254")),
               Message(NLMSG_DONE, Bytes(4, 0))}),
       3, false},
      {"header only", Message(NLMSG_NOOP, {}), 1, false},
      {"short of a header", Bytes(15, 0), 0, true},
      {"length under a header",
       [] {
         Bytes b = Message(NLMSG_NOOP, {});
         b[0] = 8;
         return b;
       }(),
       0, true},
      {"length past the datagram",
       [] {
         Bytes b = Message(RTM_NEWLINK, LinkPayload(kIndex, kUp, "qor-imds0"));
         b[0] = uint8_t(b.size() + 4);
         return b;
       }(),
       0, true},
      {"link payload short of ifinfomsg", Message(RTM_DELLINK, Bytes(8, 0)), 0, true},
      {"address payload short of ifaddrmsg", Message(RTM_DELADDR, Bytes(4, 0)), 0, true},
      {"error short of its number", Message(NLMSG_ERROR, Bytes(2, 0)), 0, true},
      {"IPv6 address of four bytes",
       [] {
         ifaddrmsg info{};
         info.ifa_family = AF_INET6;
         Bytes payload(sizeof info, 0);
         std::memcpy(payload.data(), &info, sizeof info);
         const uint8_t four[4] = {1, 2, 3, 4};
         const Bytes attribute = fakes::Attribute(IFA_ADDRESS, four, 4);
         payload.insert(payload.end(), attribute.begin(), attribute.end());
         return Message(RTM_DELADDR, payload);
       }(),
       0, true},
      {"the second one cut short",
       [] {
         Bytes b = Concat({Message(NLMSG_NOOP, {}), Message(RTM_NEWLINK, LinkPayload(1, 0, "lo"))});
         b.resize(b.size() - 3);
         return b;
       }(),
       1, true},
      {"error that is no error number", Message(NLMSG_ERROR, errorPayload(-5)), 0, true},
      {"link without a name", Message(RTM_DELLINK, LinkPayload(3, 0, "")), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fakes::GuardedBytes guarded(
        std::string_view(reinterpret_cast<const char*>(c.datagram.data()), c.datagram.size()));
    RouteParse last;
    EXPECT_EQ(decodeAll(guarded, &last).size(), c.want_messages);
    EXPECT_EQ(last, c.want_malformed ? RouteParse::kMalformed : RouteParse::kEnd);
  }
}

}  // namespace
}  // namespace qor::network
