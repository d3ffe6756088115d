#include "http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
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
  std::unique_ptr<Worker> worker;
  ASSERT_FALSE(Worker::Create(router, {}, &worker));
  ASSERT_FALSE(worker->AddListener(listener));
  std::thread serving([&] { worker->Run(); });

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

  worker->Stop();
  serving.join();
  DateCache::Set(0);
}

// The cap was checked when a connection was accepted and counted only when it was served, so
// serving threads that accepted at once could each take the last place. The count is taken by
// the same step that checks it: a second accept before the first connection is served is
// refused.
TEST(ListenerTest, CapIsCheckedAndCountedInOneStep) {
  std::atomic<size_t> live{0};
  Listener listener("127.0.0.1:0", live, 1);
  ASSERT_FALSE(listener.Open());
  LoopbackClient first("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.3");
  LoopbackClient second("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.4");
  ASSERT_TRUE(first.connected() && second.connected());

  const Listener::Accepted taken = listener.Accept(SystemCalls::Default());
  ASSERT_EQ(taken.kind, Listener::Accepted::Kind::kConnection);
  EXPECT_EQ(live.load(), 1u);
  const Listener::Accepted refused = listener.Accept(SystemCalls::Default());
  EXPECT_EQ(refused.kind, Listener::Accepted::Kind::kNone);
  EXPECT_EQ(live.load(), 1u);
  std::string got;
  EXPECT_EQ(second.ReadToEnd(&got, std::chrono::milliseconds(5000)), LoopbackClient::End::kClosed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  ::close(taken.fd);
}

// One listening socket shared by the serving threads put every connection accepted while the
// daemon was idle on the same thread. Each thread has a socket of its own now, all on the one
// address and port, and the kernel spreads the connections over them.
TEST(ListenerTest, SocketsShareThePortAndTheConnections) {
  constexpr size_t kSockets = 4, kClients = 64;
  std::atomic<size_t> live{0};
  Listener listener("127.0.0.1:0", live);
  ASSERT_FALSE(listener.Open(kSockets));
  ASSERT_EQ(listener.Sockets(), kSockets);
  const uint16_t port = listener.LocalEndpoint().port;
  for (size_t i = 0; i < kSockets; ++i) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.Fd(i), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(ntohs(bound.sin_port), port) << "socket " << i;
  }

  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>("127.0.0.1", port, "127.0.3.5"));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<size_t> taken(kSockets, 0);
  for (size_t i = 0; i < kSockets; ++i) {
    for (Listener::Accepted a; (a = listener.Accept(SystemCalls::Default(), i)).kind ==
                               Listener::Accepted::Kind::kConnection;) {
      ++taken[i];
      ::close(a.fd);
    }
  }
  size_t all = 0;
  for (size_t i = 0; i < kSockets; ++i) {
    SCOPED_TRACE(i);
    all += taken[i];
    // By the hash of 64 random ports: an empty socket, or one with half of them, would happen
    // about once in a million runs.
    EXPECT_GT(taken[i], 0u);
    EXPECT_LE(taken[i], kClients / 2);
  }
  EXPECT_EQ(all, kClients);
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
