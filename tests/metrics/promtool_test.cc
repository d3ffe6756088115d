// Prometheus's own checker of the text format, promtool, on a whole scrape as the metrics
// module writes it: it parses it as Prometheus does and lints the names, types and help texts.
// Skipped where promtool is not installed (scripts/install-deps prometheus installs it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/exposition.h"
#include "metrics/families.h"
#include "metrics/process.h"
#include "testing/fake_ip.h"

namespace qor::metrics {
namespace {

struct CheckRun {
  int spawn_error = 0;  // posix_spawnp's, 0 once it ran
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `promtool check metrics` with `input` on its standard input.
CheckRun checkMetrics(const std::string& input) {
  const fakes::TempDir dir;
  const std::string in = dir.path() + "/scrape";
  const std::string out = dir.path() + "/output";
  std::ofstream(in) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char arg0[] = "promtool";
  char arg1[] = "check";
  char arg2[] = "metrics";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  CheckRun run;
  pid_t pid = 0;
  run.spawn_error = posix_spawnp(&pid, "promtool", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (run.spawn_error != 0) return run;
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  std::ostringstream text;
  text << std::ifstream(out).rdbuf();
  run.output = text.str();
  return run;
}

TEST(PromtoolTest, AcceptsAWholeScrapeWithoutALint) {
  DaemonCounts counts;
  counts.requests[*StatusSlot(200)] = 12;
  counts.tokens_issued = 3;
  counts.request_durations.buckets[2] = 5;
  counts.request_durations.sum_nanoseconds = 40'000;
  std::string text;
  Exposition out(text);
  WriteDaemonFamilies(out, counts);
  ProcessReader().Write(out);

  const CheckRun run = checkMetrics(text);
  if (run.spawn_error == ENOENT)
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps prometheus)";
  ASSERT_EQ(run.spawn_error, 0) << std::strerror(run.spawn_error);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << ": " << run.output;
  EXPECT_EQ(run.output, "");
}

// The checker is no pushover: the same scrape with a counter misnamed and a family written twice
// is refused, so its silence above means something.
TEST(PromtoolTest, RefusesAScrapeWithAFault) {
  std::string text;
  Exposition out(text);
  out.Family("qor_imds_tokens_issued", Type::kCounter, "Tokens issued since start.");
  out.Sample({}, uint64_t{3});
  out.Family("qor_imds_tokens_issued", Type::kCounter, "Tokens issued since start.");
  out.Sample({}, uint64_t{3});
  const CheckRun run = checkMetrics(text);
  if (run.spawn_error == ENOENT)
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps prometheus)";
  ASSERT_EQ(run.spawn_error, 0) << std::strerror(run.spawn_error);
  EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
}

}  // namespace
}  // namespace qor::metrics
