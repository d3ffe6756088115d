// The daemon with many idle keep-alive connections: every one of them stays open and usable, the
// clients that come meanwhile are served, and a normal request still gets its exact answer.
// The connection cap itself (262144 per listener) is measured by bench/connections.sh; it needs
// more descriptors and memory than a CI machine should be asked for.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr size_t kIdleConnections = 20000;
// Descriptors beyond the connections: the standard streams, the daemon's capture files, the
// clients that come and go, and what the test framework and sanitizer open.
constexpr rlim_t kSpareDescriptors = 256;
// Connections opened before their requests are sent and answered; well below the listen queue.
constexpr size_t kBatch = 500;
// The connections one client address may hold (src/http/peer_connections.h).
constexpr size_t kConnectionsPerAddress = 512;
// Each source address has its own ephemeral ports and may hold kConnectionsPerAddress: enough of
// them spread the connections under that bound.
constexpr int kSourceAddresses = 64;
static_assert(kIdleConnections / kSourceAddresses < kConnectionsPerAddress);

// Restores the process's descriptor limit on the way out, whatever the test did to it.
class DescriptorLimit {
 public:
  DescriptorLimit() { ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~DescriptorLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Raises the soft limit to the hard one; where the hard one is below `need`, raises both,
  // which only a process with CAP_SYS_RESOURCE may. Returns the soft limit now in force.
  rlim_t Raise(rlim_t need) {
    if (!ok_) return 0;
    rlimit wanted = saved_;
    wanted.rlim_cur = wanted.rlim_max;
    if (wanted.rlim_max < need) {
      rlimit both{need, need};
      if (setrlimit(RLIMIT_NOFILE, &both) == 0) return need;
    }
    return setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? wanted.rlim_cur : saved_.rlim_cur;
  }

 private:
  bool ok_ = false;
  rlimit saved_{};
};

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// A token asked for and presented on a fresh connection from a fresh address: the full path
// through the token store and the rate limit.
void expectHandshake(int port, const std::string& label) {
  SCOPED_TRACE(label);
  Client client("127.0.0.1", port, NextClientAddress());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(Request("PUT", "/latest/api/token", {"X-Token-Ttl-Seconds: 60"})));
  std::optional<Response> token = client.Read();
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->status, 200);
  ASSERT_EQ(token->body.size(), 43u);
  ASSERT_TRUE(client.Send(Request("GET", "/latest/meta-data", {"X-Token: " + token->body})));
  std::optional<Response> use = client.Read();
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->status, 404);
  EXPECT_EQ(use->body, "Cannot GET /latest/meta-data");
}

// Each idle connection has had one request answered, a token check that fails (400), which the
// rate limit does not count, so the many connections from one address are all served; then it
// waits, kept alive, for the next request.
TEST(ConnectionLimitsTest, HoldsTwentyThousandIdleKeepAliveConnectionsAndServesOthers) {
  DescriptorLimit limit;
  const rlim_t have = limit.Raise(kIdleConnections + kSpareDescriptors);
  // A host whose hard limit is lower (raising one needs CAP_SYS_RESOURCE) holds what it can,
  // which the daemon, under the same limit, can hold too.
  const size_t held =
      std::min<size_t>(kIdleConnections, have > kSpareDescriptors ? have - kSpareDescriptors : 0);
  if (held < kIdleConnections / 2) {
    GTEST_SKIP() << "the descriptor limit " << have << " allows only " << held << " connections";
  }
  if (held < kIdleConnections) {
    std::cout << "holding " << held << " connections: the hard descriptor limit is " << have
              << "\n";
  }

  // Started after the limit is raised: the daemon inherits it and raises its own soft limit.
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1);
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
  const int port = daemon.port_v4();

  std::vector<std::string> sources;
  for (int i = 0; i < kSourceAddresses; ++i) sources.push_back(NextClientAddress());

  const std::string idle_request = Request("GET", "/latest/meta-data");
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(held);
  while (idle.size() < held) {
    const size_t first = idle.size();
    const size_t last = std::min(first + kBatch, held);
    for (size_t i = first; i < last; ++i) {
      idle.push_back(std::make_unique<Client>("127.0.0.1", port, sources[i % sources.size()]));
      ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
      ASSERT_TRUE(idle.back()->Send(idle_request)) << "connection " << i;
    }
    for (size_t i = first; i < last; ++i) {
      std::optional<Response> r = idle[i]->Read();
      ASSERT_TRUE(r.has_value()) << "connection " << i << "\n" << daemon.Stderr();
      ASSERT_EQ(r->status, 400) << "connection " << i;
      ASSERT_EQ(r->Header("Connection"), std::nullopt) << "connection " << i;
    }
    if (last % 5000 == 0) expectHandshake(port, std::to_string(last) + " idle connections");
  }

  // The daemon holds every one: a descriptor per connection, besides its listener and streams.
  EXPECT_GE(openDescriptors(daemon.pid()), held);

  // None has been closed or written to while the others came.
  std::vector<pollfd> watched;
  for (const auto& client : idle) watched.push_back({client->fd(), POLLIN | POLLRDHUP, 0});
  EXPECT_EQ(poll(watched.data(), watched.size(), 0), 0) << "an idle connection woke up";

  // Idle connections from the first, a middle and the last batch still serve, in turn.
  for (size_t i : {size_t{0}, held / 2, held - 1}) {
    SCOPED_TRACE("idle connection " + std::to_string(i));
    ASSERT_TRUE(idle[i]->Send(Request("GET", "/latest/meta-data", {"X-Token: not-a-token"})));
    std::optional<Response> r = idle[i]->Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "Invalid or expired token");
  }

  // A normal client gets the exact answer, with every idle connection still held. The date is
  // the one part that changes; it is checked for its form and spliced into the expected text.
  Client normal("127.0.0.1", port, NextClientAddress());
  ASSERT_TRUE(normal.Send(Request("GET", "/")));
  const std::string before_date = "HTTP/1.1 200 OK\r\nDate: ";
  const std::string after_date =
      "\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
      "X-Ratelimit-Limit: 5\r\nX-Ratelimit-Remaining: 4\r\nX-Ratelimit-Reset: 1\r\n\r\n"
      R"({"apiVersions":["2025-09-08"]})";
  constexpr size_t kDateLength = 29;
  std::optional<std::string> answer =
      normal.ReadExactly(before_date.size() + kDateLength + after_date.size());
  ASSERT_TRUE(answer.has_value()) << daemon.Stderr();
  const std::string date = answer->substr(before_date.size(), kDateLength);
  EXPECT_TRUE(std::regex_match(date, std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << date;
  EXPECT_EQ(*answer, before_date + date + after_date);
  EXPECT_FALSE(normal.PeerClosed(milliseconds(100))) << "the answer was followed by a close";
  EXPECT_EQ(normal.unread(), "") << "bytes after the answer";
  // Its log holds the start-up line and nothing else: no accept failed, no task ended early.
  const std::string log = daemon.Stderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("Starting server on addresses: [127.0.0.1:0]"), std::string::npos) << log;
}

// One address holds at most its bound of connections: the next is answered exactly as at the
// listener's cap and closed, while another address is served, and a connection given back makes
// room again. Without the bound, a handful of addresses filled the cap and turned everyone away.
TEST(ConnectionLimitsTest, OneAddressHoldsAtMostItsBound) {
  DescriptorLimit limit;
  if (limit.Raise(kConnectionsPerAddress + kSpareDescriptors) <
      kConnectionsPerAddress + kSpareDescriptors) {
    GTEST_SKIP() << "the descriptor limit is below " << kConnectionsPerAddress + kSpareDescriptors;
  }
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1);
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
  const int port = daemon.port_v4();
  const std::string crowd = NextClientAddress();
  const std::string request = Request("GET", "/latest/meta-data");
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kConnectionsPerAddress; ++i) {
    held.push_back(std::make_unique<Client>("127.0.0.1", port, crowd));
    ASSERT_TRUE(held.back()->Send(request)) << "connection " << i;
    std::optional<Response> r = held.back()->Read();
    ASSERT_TRUE(r.has_value()) << "connection " << i << "\n" << daemon.Stderr();
    ASSERT_EQ(r->status, 400) << "connection " << i;
  }

  Client beyond("127.0.0.1", port, crowd);
  std::string got;
  EXPECT_EQ(beyond.ReadToEnd(&got, milliseconds(5000)), Client::End::kClosed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n")) << got;
  EXPECT_TRUE(
      got.ends_with("\r\n\r\nThe connection cannot be served because "
                    "Server.Concurrency limit exceeded"))
      << got;

  Client other("127.0.0.1", port, NextClientAddress());
  ASSERT_TRUE(other.Send(Request("GET", "/")));
  std::optional<Response> r = other.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);

  held.pop_back();
  // The daemon sees the close when it next waits; until then the place is still taken.
  std::optional<Response> again;
  for (int tries = 0; tries < 100 && !again; ++tries) {
    Client next("127.0.0.1", port, crowd);
    if (next.Send(request)) again = next.Read();
    if (!again || again->status == 503) {
      again.reset();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  ASSERT_TRUE(again.has_value()) << "a place given back was never taken again";
  EXPECT_EQ(again->status, 400);
}

}  // namespace
}  // namespace qor::e2e
