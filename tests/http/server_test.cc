#include "http/server.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/loopback_peer.h"

namespace qor::http {
namespace {

// A server stopped while connections are still open destroys them in order: each still counts
// itself off its listener. (With the listeners destroyed before the io_context, the idle and the
// half-read connection below touched a freed counter.)
TEST(ServerTest, StopsWithConnectionsOpen) {
  auto server = std::make_unique<Server>();
  server->router().Add(Method::kGet, "/", [](Context& ctx) {
    ctx.SetBody("ok");
    return Error();
  });
  server->Listen({"127.0.0.1:0"});
  ASSERT_EQ(server->Ports().size(), 1u);
  std::thread serving([&] { server->Run(); });

  qor::testing::LoopbackPeer idle(server->Ports()[0], "127.0.2.1");
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(idle.ReadAnswers(1).ends_with("ok"));
  qor::testing::LoopbackPeer half_read(server->Ports()[0], "127.0.2.2");
  ASSERT_TRUE(half_read.Send("GET / HTTP/1.1\r\nX-A: "));

  server->Stop();
  serving.join();
  server.reset();
}

TEST(ServerTest, ServesOnAFewThreadsAtMost) {
  EXPECT_GE(ServingThreads(), 1u);
  EXPECT_LE(ServingThreads(), kMaxServingThreads);
  EXPECT_LE(ServingThreads(), UsableCPUs());
}

}  // namespace
}  // namespace qor::http
