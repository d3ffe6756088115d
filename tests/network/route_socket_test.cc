#include "network/route_socket.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "network/route_message.h"
#include "network/route_request.h"

namespace qor::network {
namespace {

// The asking socket gets the kernel's answer for its own port: the link the request named.
TEST(KernelRouteSocketTest, AsksTheKernelAndGetsItsReply) {
  const std::unique_ptr<RouteSocket> socket = KernelRouteSocket();
  const utils::Error opened = socket->Open();
  ASSERT_FALSE(opened) << opened.Message();
  ASSERT_FALSE(socket->Send(LinkRequest("lo", 1)));
  std::vector<uint8_t> buffer(size_t{64} * 1024);
  const utils::Result<RouteSocket::Received> got = socket->ReceiveReply(buffer);
  ASSERT_TRUE(got.Ok()) << got.Failure().Message();
  ASSERT_EQ(got->kind, RouteSocket::Received::Kind::kDatagram);
  ASSERT_LE(got->length, buffer.size());
  std::span<const uint8_t> datagram(buffer.data(), got->length);
  RouteMessage m;
  ASSERT_EQ(NextRouteMessage(&datagram, &m), RouteParse::kMessage);
  EXPECT_EQ(m.type, RTM_NEWLINK);
  EXPECT_EQ(m.name, "lo");
  EXPECT_EQ(m.seq, 1U);
  EXPECT_EQ(m.port, socket->Port());
}

// A socket the kernel will not give is the step and the kernel's reason, written as every
// reason is: the end of the sentence the step began.
TEST(KernelRouteSocketTest, ASocketRefusedIsTheStepAndItsReason) {
  const std::unique_ptr<RouteSocket> socket = KernelRouteSocket();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit, so that the next one is refused (EMFILE).
  const int lowest = dup(STDERR_FILENO);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = saved;
  low.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const utils::Error err = socket->Open();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(err.Message(), "socket: too many open files");
}

}  // namespace
}  // namespace qor::network
