// Running out of memory while serving ends connections, never the daemon: allocations fail in
// windows (through a preloaded operator new, opened and closed by signals) while clients keep
// sending pipelined requests, and once allocations succeed again the daemon serves as before.
// Running out while it starts is a failed start with its reason, whichever allocation fails.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr int kClients = 8;
constexpr int kPipelined = 8;
constexpr int kWindows = 20;
constexpr milliseconds kWindow{50};
constexpr milliseconds kBetweenWindows{50};

// A pipelined burst that takes every path a request can: the version list, a token request,
// the token check, a body, and one that closes the connection.
std::string burst() {
  std::string bytes;
  for (int i = 0; i < kPipelined / 4; ++i) {
    bytes += Request("GET", "/");
    bytes += Request("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 60"});
    bytes += Request("GET", "/latest/meta-data", {"X-aws-ec2-metadata-token: x"});
    bytes += Request("POST", "/latest/x", {}, "body");
  }
  return bytes;
}

// Connects, sends a burst, reads what comes back, and starts again, until told to stop. What
// the daemon does to this client while memory is short does not matter here: any failure just
// means a new connection.
void keepSending(const std::string& source, int port, const std::atomic<bool>& stop) {
  const std::string bytes = burst();
  while (!stop.load()) {
    Client client("127.0.0.1", port, source);
    if (!client.connected() || !client.Send(bytes)) continue;
    for (int i = 0; i < kPipelined && !stop.load(); ++i) {
      if (!client.Read(false, milliseconds(500))) break;
    }
  }
}

std::string asanOptions() {
  // The preloaded operator new comes before the sanitizer's runtime on purpose.
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current != nullptr ? std::string(current) + ":" : "";
  return "ASAN_OPTIONS=" + options + "verify_asan_link_order=0";
}

void expectServesNormally(const Daemon& daemon) {
  Client client("127.0.0.1", daemon.port_v4(), NextClientAddress());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(Request("GET", "/")));
  std::optional<Response> versions = client.Read();
  ASSERT_TRUE(versions.has_value()) << daemon.Stderr();
  EXPECT_EQ(versions->status, 200);

  ASSERT_TRUE(client.Send(
      Request("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 60"})));
  std::optional<Response> token = client.Read();
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->status, 200);
  EXPECT_EQ(token->body.size(), 43u);

  ASSERT_TRUE(client.Send(
      Request("GET", "/latest/meta-data", {"X-aws-ec2-metadata-token: " + token->body})));
  std::optional<Response> checked = client.Read();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->status, 404);
  EXPECT_EQ(checked->body, "Cannot GET /latest/meta-data");
}

struct Case {
  const char* label;
  const char* one_in;  // "0": every allocation in a window fails
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.label;
}

class OutOfMemoryTest : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfMemoryTest, FailedAllocationsUnderLoadEndConnectionsNotTheDaemon) {
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1,
                {std::string("LD_PRELOAD=") + QOR_FAILING_NEW_LIBRARY,
                 std::string("QOR_FAIL_NEW_ONE_IN=") + GetParam().one_in, asanOptions()});
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(keepSending, NextClientAddress(), daemon.port_v4(), std::cref(stop));
  }
  for (int i = 0; i < kWindows && daemon.Running(); ++i) {
    kill(daemon.pid(), SIGUSR1);
    std::this_thread::sleep_for(kWindow);
    kill(daemon.pid(), SIGUSR2);
    std::this_thread::sleep_for(kBetweenWindows);
  }
  stop.store(true);
  for (auto& c : clients) c.join();

  ASSERT_TRUE(daemon.Running()) << "the daemon has ended:\n" << daemon.Stderr();
  expectServesNormally(daemon);
}

// A port of the test's own, listening, so that a daemon given it as its second address fails
// there: every start-up then ends by itself, however far it got.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Memory that runs out while the daemon starts is a failed start, told on standard error with
// exit status 1 as every other, never an abort: each allocation of the start-up, in turn, fails
// once, until a start makes fewer allocations than the one that was to fail.
TEST(OutOfMemoryAtStartTest, EachFailedAllocationIsAFailedStartNotAnAbort) {
  const HeldPort held;
  ASSERT_GT(held.port(), 0);
  const std::vector<std::string> args = {"-listen",
                                         "127.0.0.1:0,127.0.0.1:" + std::to_string(held.port())};
  // Far more than a start-up makes; the loop ends when a start no longer reaches its number.
  constexpr int kMostAllocations = 2000;
  int n = 1;
  for (; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    const RunResult run = RunToCompletion(args, milliseconds(10000),
                                          {std::string("LD_PRELOAD=") + QOR_FAILING_NEW_LIBRARY,
                                           "QOR_FAIL_NEW_AT=" + std::to_string(n), asanOptions()});
    ASSERT_TRUE(run.exited) << run.err;
    ASSERT_FALSE(run.signalled) << run.err;
    ASSERT_EQ(run.exit_status, 1) << run.err;
    if (run.err.find("failing_new: allocation ") == std::string::npos) break;
    // The reason comes after the failed allocation, as the last line.
    const size_t failed = run.err.find("failing_new: allocation ");
    EXPECT_NE(run.err.find("fail", run.err.find('\n', failed)), std::string::npos) << run.err;
  }
  EXPECT_GT(n, 1) << "not one allocation was made after main() began: is the library preloaded?";
  EXPECT_LE(n, kMostAllocations);
}

INSTANTIATE_TEST_SUITE_P(Windows, OutOfMemoryTest,
                         ::testing::Values(Case{"EveryAllocation", "0"}, Case{"OneInFifty", "50"}),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace qor::e2e
