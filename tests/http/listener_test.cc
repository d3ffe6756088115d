#include "http/listener.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <string>
#include <thread>

#include "http/connection.h"
#include "http/response.h"
#include "testing/loopback_peer.h"

namespace qor::http {
namespace {

using qor::testing::LoopbackPeer;

// A listener whose connection count stands at the cap answers the next connection with the
// overload answer, before reading anything, and closes it; the count is the listener's own, so
// the test sets it rather than opening 262144 connections.
TEST(ListenerTest, ConnectionBeyondTheCapGetsTheOverloadAnswer) {
  DateCache::Set(784111777);
  std::atomic<size_t> live{kMaxConnectionsPerListener};
  Router router;
  router.Finalize();
  asio::io_context io{1};
  Listener listener(io, "127.0.0.1:0", live);
  asio::co_spawn(io, listener.Accept(router), ReportTaskFailure);
  std::thread serving([&] { io.run(); });

  LoopbackPeer peer(listener.LocalEndpoint().port(), "127.0.3.1");
  ASSERT_TRUE(peer.connected());
  std::string got;
  EXPECT_EQ(peer.ReadToEnd(&got, std::chrono::milliseconds(5000)), LoopbackPeer::End::kClosed);
  EXPECT_EQ(got,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: Sun, 06 Nov 1994 "
            "08:49:37 GMT\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
            "The connection cannot be served because Server.Concurrency limit exceeded");
  EXPECT_EQ(live.load(), kMaxConnectionsPerListener);  // a refused connection is not counted

  // Below the cap the next one is served.
  live = kMaxConnectionsPerListener - 1;
  LoopbackPeer next(listener.LocalEndpoint().port(), "127.0.3.2");
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(next.ReadAnswers(1).starts_with("HTTP/1.1 404 Not Found\r\n"));

  io.stop();
  serving.join();
  DateCache::Set(0);
}

}  // namespace
}  // namespace qor::http
