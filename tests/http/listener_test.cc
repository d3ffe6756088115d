#include "http/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http/worker.h"
#include "testing/bind_beside.h"
#include "testing/loopback_client.h"
#include "testing/take_value.h"
#include "testing/tcp_info_calls.h"

namespace qor::http {
namespace {

using qor::fakes::LoopbackClient;
using Given = qor::fakes::TcpInfoCalls::Given;

// A listener whose connection count stands at the cap answers the next connection with the
// overload answer, before reading anything, and closes it; the count is the listener's own, so
// the test sets it rather than opening 262144 connections.
TEST(ListenerTest, ConnectionBeyondTheCapGetsTheOverloadAnswer) {
  DateCache::Set(784111777);
  Router router;
  router.Finalize();
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  std::atomic<size_t>& live = listener.Live();
  live = kMaxConnectionsPerListener;
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), worker));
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
  EXPECT_EQ(listener.Refused(), 1u);
  EXPECT_EQ(listener.RefusedAtCap(), 1u);
  EXPECT_EQ(listener.RefusedPerAddress(), 0u);
  EXPECT_EQ(peers.Of(PeerAddress::FromV4(127, 0, 3, 1)), 0u);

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
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers, 1);
  ASSERT_FALSE(listener.Open());
  std::atomic<size_t>& live = listener.Live();
  LoopbackClient first("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.3");
  LoopbackClient second("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.4");
  ASSERT_TRUE(first.connected() && second.connected());

  const Listener::Accepted taken =
      fakes::ValueOr(listener.Accept(SystemCalls::Default()), Listener::Accepted{});
  ASSERT_EQ(taken.kind, Listener::Accepted::Kind::kConnection);
  EXPECT_EQ(live.load(), 1u);
  const Listener::Accepted refused =
      fakes::ValueOr(listener.Accept(SystemCalls::Default()), Listener::Accepted{});
  EXPECT_EQ(refused.kind, Listener::Accepted::Kind::kNext);
  EXPECT_EQ(live.load(), 1u);
  std::string got;
  EXPECT_EQ(second.ReadToEnd(&got, std::chrono::milliseconds(5000)), LoopbackClient::End::kClosed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  ::close(taken.fd);
}

// A listening socket's TCP_INFO counts the connections waiting in its accept queue, past its
// first int. A TCP_INFO given short (qemu's user mode copies one int, and its queue length then
// read 0: the daemon took one connection a pass) or refused says nothing of the queue, and the
// listener says it cannot tell.
TEST(ListenerTest, QueueLengthOnlyFromATcpInfoGivenWhole) {
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  constexpr size_t kWaiting = 3, kCannotTell = 1000;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (size_t i = 0; i < kWaiting; ++i) {
    clients.push_back(
        std::make_unique<LoopbackClient>("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.20"));
    ASSERT_TRUE(clients.back()->connected());
  }
  // The kernel queues a connection once its handshake is over, which may follow the connect.
  fakes::TcpInfoCalls whole(Given::kWhole);
  for (int i = 0; i < 1000 && listener.Waiting(whole, kCannotTell) != kWaiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct Case {
    const char* label;
    Given given;
    size_t waiting;
  };
  const std::vector<Case> cases = {
      {"whole", Given::kWhole, kWaiting},
      {"one int of it, as qemu's user mode gives it", Given::kOneInt, kCannotTell},
      {"refused", Given::kRefused, kCannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fakes::TcpInfoCalls calls(c.given);
    EXPECT_EQ(listener.Waiting(calls, kCannotTell), c.waiting);
  }
}

// One address may hold at most the bound of connections across the listeners that share the
// count; the next is refused as at the cap (503, closed, counted apart from the cap's), other
// addresses are not, and one given back makes room again.
TEST(ListenerTest, OneAddressHoldsAtMostTheBound) {
  PeerConnections peers(2);
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  const int port = listener.LocalEndpoint().port;
  const auto accept = [&] {
    return fakes::ValueOr(listener.Accept(SystemCalls::Default()), Listener::Accepted{});
  };
  using Kind = Listener::Accepted::Kind;
  const PeerAddress crowd = PeerAddress::FromV4(127, 0, 3, 5);

  LoopbackClient a("127.0.0.1", port, "127.0.3.5"), b("127.0.0.1", port, "127.0.3.5");
  const Listener::Accepted first = accept(), second = accept();
  ASSERT_EQ(first.kind, Kind::kConnection);
  ASSERT_EQ(second.kind, Kind::kConnection);
  EXPECT_EQ(peers.Of(crowd), 2u);

  LoopbackClient c("127.0.0.1", port, "127.0.3.5");
  EXPECT_EQ(accept().kind, Kind::kNext);
  std::string got;
  EXPECT_EQ(c.ReadToEnd(&got, std::chrono::milliseconds(5000)), LoopbackClient::End::kClosed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_EQ(listener.Refused(), 1u);
  EXPECT_EQ(listener.RefusedPerAddress(), 1u);
  EXPECT_EQ(listener.RefusedAtCap(), 0u);
  EXPECT_EQ(listener.Live().load(), 2u);

  LoopbackClient other("127.0.0.1", port, "127.0.3.6");
  const Listener::Accepted elsewhere = accept();
  EXPECT_EQ(elsewhere.kind, Kind::kConnection);

  ::close(first.fd);
  listener.Release(first.peer);
  LoopbackClient d("127.0.0.1", port, "127.0.3.5");
  const Listener::Accepted again = accept();
  EXPECT_EQ(again.kind, Kind::kConnection);
  for (const Listener::Accepted* held : {&second, &elsewhere, &again}) {
    ::close(held->fd);
    listener.Release(held->peer);
  }
  EXPECT_EQ(peers.Of(crowd), 0u);
  EXPECT_EQ(listener.Live().load(), 0u);
}

// The serving threads once joined the address through a group of SO_REUSEPORT sockets, and any
// other socket of the same user (every root process) could join that group and take a share of
// the connections, or all of them with a reuseport program. With one socket bound without it, a
// bind of the address fails whatever the other socket's options, and so does one on every address
// of the port.
TEST(ListenerTest, NoOtherSocketCanJoinTheAddress) {
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  const uint16_t port = listener.LocalEndpoint().port;
  for (const char* host : {"127.0.0.1", "0.0.0.0", "::"}) {
    for (const fakes::BindAttempt& attempt : fakes::BindAttempts()) {
      SCOPED_TRACE(std::string(host) + " with " + attempt.label);
      EXPECT_EQ(fakes::BindBeside(host, port, attempt), EADDRINUSE);
    }
  }
}

// A listener that cannot listen says why, in the line the daemon ends with, and ends nothing.
TEST(ListenerTest, FailedListenComesBackAsAnError) {
  PeerConnections peers;
  Listener taken("127.0.0.1:0", peers);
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
    Listener listener(c.address, peers);
    const utils::Error err = listener.Open();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(listener.Fd(), -1);
  }
}

}  // namespace
}  // namespace qor::http
