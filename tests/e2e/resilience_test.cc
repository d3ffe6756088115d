// A connection flood must not take the daemon down: when it runs out of file descriptors it
// leaves the surplus connections waiting in the listen queue and serves again once descriptors
// are free.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

TEST(ResilienceTest, SurvivesRunningOutOfDescriptors) {
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1);
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();

  // The daemon raises its soft limit to the hard one at start; squeeze both afterwards.
  rlimit tight{32, 32};
  if (prlimit(daemon.pid(), RLIMIT_NOFILE, &tight, nullptr) != 0) {
    GTEST_SKIP() << "cannot lower the daemon's descriptor limit here";
  }

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 64; ++i) {
    auto client = std::make_unique<Client>("127.0.0.1", daemon.port_v4(), NextClientAddress());
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(client->Send(Request("GET", "/")));
    flood.push_back(std::move(client));
  }
  // Some connections are served while descriptors last; the rest wait in the queues. Which are
  // served depends on the serving thread the kernel gave each one to, so any answer will do.
  std::vector<pollfd> fds;
  for (const auto& client : flood) fds.push_back({client->fd(), POLLIN, 0});
  ASSERT_GT(poll(fds.data(), fds.size(), 10000), 0) << "no connection was served";
  size_t served = 0;
  while ((fds[served].revents & POLLIN) == 0) ++served;
  std::optional<Response> first = flood[served]->Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);

  flood.clear();
  Client after("127.0.0.1", daemon.port_v4(), NextClientAddress());
  ASSERT_TRUE(after.Send(Request("GET", "/")));
  std::optional<Response> answer = after.Read(false, milliseconds(10000));
  ASSERT_TRUE(answer.has_value()) << daemon.Stderr();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(kill(daemon.pid(), 0), 0) << "the daemon has ended";
  EXPECT_EQ(daemon.Stderr().find("failed to listen"), std::string::npos) << daemon.Stderr();
}

}  // namespace
}  // namespace qor::e2e
