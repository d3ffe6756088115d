#include "http/listener.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http/worker.h"
#include "testing/loopback_client.h"

namespace qor::http {
namespace {

using qor::fakes::LoopbackClient;

// A listener whose connection count stands at the cap answers the next connection with the
// overload answer, before reading anything, and closes it; the count is the listener's own, so
// the test sets it rather than opening 262144 connections.
TEST(ListenerTest, ConnectionBeyondTheCapGetsTheOverloadAnswer) {
  DateCache::Set(784111777);
  std::atomic<size_t> live{kMaxConnectionsPerListener};
  Router router;
  router.Finalize();
  Listener listener("127.0.0.1:0", live);
  ASSERT_FALSE(listener.Open());
  Worker worker(router);
  ASSERT_FALSE(worker.AddListener(listener));
  std::thread serving([&] { worker.Run(); });

  LoopbackClient peer("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.1");
  ASSERT_TRUE(peer.connected());
  std::string got;
  EXPECT_EQ(peer.ReadToEnd(&got, std::chrono::milliseconds(5000)), LoopbackClient::End::kClosed);
  EXPECT_EQ(got,
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: Sun, 06 Nov 1994 "
            "08:49:37 GMT\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\n"
            "The connection cannot be served because Server.Concurrency limit exceeded");
  EXPECT_EQ(live.load(), kMaxConnectionsPerListener);  // a refused connection is not counted

  // Below the cap the next one is served.
  live = kMaxConnectionsPerListener - 1;
  LoopbackClient next("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.2");
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(next.ReadAnswers(1).starts_with("HTTP/1.1 404 Not Found\r\n"));

  worker.Stop();
  serving.join();
  DateCache::Set(0);
}

// A listener that cannot listen says why, in the line the daemon ends with, and ends nothing.
TEST(ListenerTest, FailedListenComesBackAsAnError) {
  std::atomic<size_t> live{0};
  Listener taken("127.0.0.1:0", live);
  ASSERT_FALSE(taken.Open());
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.LocalEndpoint().port);
  struct Case {
    const char* label;
    std::string address;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"port out of range", "127.0.0.1:70000",
       "failed to listen: listen tcp 127.0.0.1:70000: address 70000: invalid port"},
      {"service name", "127.0.0.1:http",
       "failed to listen: listen tcp 127.0.0.1:http: address http: invalid port"},
      {"no port", "127.0.0.1",
       "failed to listen: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"port in use", taken_address,
       "failed to listen: listen tcp " + taken_address + ": bind: address already in use"},
      {"address not on this host", "192.0.2.1:0",
       "failed to listen: listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Listener listener(c.address, live);
    const utils::Error err = listener.Open();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(listener.Fd(), -1);
  }
}

}  // namespace
}  // namespace qor::http
