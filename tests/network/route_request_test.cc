#include "network/route_request.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>

#include "testing/route_socket.h"

namespace qor::network {
namespace {

using fakes::Bytes;
using fakes::LinkPayload;
using fakes::Message;

// The kernel reads a name attribute up to its NUL and a message up to its length; a name whose
// length with the NUL is not a multiple of four is padded, and the padding counts in the
// message's length but not in the attribute's.
TEST(RouteRequestTest, LinkRequestNamesTheLinkAsTheKernelLaysItOut) {
  for (const std::string name : {"lo", "qor-imds0", "eth0", "a-name-of-15chr"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LinkRequest(name, 41),
              Message(RTM_GETLINK, LinkPayload(0, 0, name), NLM_F_REQUEST, 41));
  }
}

TEST(RouteRequestTest, AddressRequestDumpsOneLinksAddresses) {
  ifaddrmsg info{};
  info.ifa_index = 7;
  Bytes payload(sizeof info);
  std::memcpy(payload.data(), &info, sizeof info);
  EXPECT_EQ(AddressRequest(42, 7), Message(RTM_GETADDR, payload, NLM_F_REQUEST | NLM_F_DUMP, 42));
}

}  // namespace
}  // namespace qor::network
