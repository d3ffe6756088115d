#include "network/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_ip.h"

namespace qor::network {
namespace {

using qor::fakes::FakeIp;
using qor::fakes::ScopedPath;
using qor::fakes::TempDir;
using qor::fakes::WriteExecutable;

constexpr std::string_view kNotFound = "exec: \"ip\": executable file not found in $PATH";
constexpr std::string_view kRelative =
    "exec: \"ip\": cannot run executable found relative to current directory";

utils::Result<Exit> runShell(const std::string& script) {
  return RunCommand("/bin/sh", {"-c", script});
}

// The run's error, whichever side it comes from: the runner's failure (the child never ran) or
// how the child ended.
std::string runError(const utils::Result<Exit>& r) {
  return std::string(r.Ok() ? r->AsError().Message() : r.Failure().Message());
}

std::string stderrOf(const utils::Result<Exit>& r) {
  return r.Ok() ? r->stderr_text : std::string();
}

TEST(RunCommandTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* label;
    std::string script;
    std::string want_err;  // empty: success
    bool want_exit_failure;
    int want_exit_code;
    std::string want_stderr;
  };
  const Case cases[] = {
      {"exit 0, stdout discarded", "echo to-stdout; exit 0", "", false, 0, ""},
      {"exit 3 with stderr", "echo to-stdout; printf 'no\\nway\\n' >&2; exit 3", "exit status 3",
       true, 3, "no\nway\n"},
      {"exit 255", "exit 255", "exit status 255", true, 255, ""},
      {"killed", "printf partial >&2; kill -KILL $$", "signal: Killed", true, -1, "partial"},
      {"terminated", "kill -TERM $$", "signal: Terminated", true, -1, ""},
      {"real-time signal, named as strsignal does", "kill -38 $$", "signal: Real-time signal 4",
       true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const utils::Result<Exit> r = runShell(c.script);
    ASSERT_TRUE(r.Ok()) << r.Failure().Message();
    EXPECT_EQ(runError(r), c.want_err);
    EXPECT_EQ(r->code != 0, c.want_exit_failure);
    EXPECT_EQ(r->code, c.want_exit_code);
    EXPECT_EQ(r->stderr_text, c.want_stderr);
  }
}

TEST(RunCommandTest, ReadsStderrLargerThanAPipeBuffer) {
  const utils::Result<Exit> r = runShell("head -c 300000 /dev/zero | tr '\\0' x >&2; exit 1");
  EXPECT_EQ(runError(r), "exit status 1");
  EXPECT_EQ(stderrOf(r), std::string(300000, 'x'));
}

TEST(RunCommandTest, ChildInheritsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(::setenv("QOR_RUNNER_PROBE", "probe value", 1), 0);
  const utils::Result<Exit> r = runShell("printf '%s|%s' \"$QOR_RUNNER_PROBE\" \"$(pwd -P)\" >&2");
  ::unsetenv("QOR_RUNNER_PROBE");
  EXPECT_EQ(runError(r), "");
  EXPECT_EQ(stderrOf(r),
            "probe value|" + std::filesystem::canonical(std::filesystem::current_path()).string());
}

TEST(RunCommandTest, ChildSeesOnlyNullStdioAndTheStderrPipe) {
  TempDir dir;
  std::string marker = dir.path() + "/daemon-private-file";
  { std::ofstream(marker) << "secret"; }
  int leaky = ::open(marker.c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);

  // `ls` runs in a subshell, so the redirection and its saved copies stay out of the shell
  // whose descriptors it lists.
  const utils::Result<Exit> r = runShell("(ls -l /proc/$$/fd >&2); exit 0");
  ::close(leaky);
  ASSERT_EQ(runError(r), "");

  std::map<std::string, std::string> fds;  // descriptor -> what it refers to
  std::istringstream lines(r->stderr_text);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    fds[line.substr(name, arrow - name)] = line.substr(arrow + 4);
  }
  ASSERT_EQ(fds.size(), 3u) << r->stderr_text;
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], "/dev/null");
  EXPECT_EQ(fds["2"].rfind("pipe:", 0), 0u) << fds["2"];
}

TEST(RunCommandTest, PassesArgumentsVerbatimWithoutAShell) {
  FakeIp ip;
  const std::vector<std::string> args = {"a b", "$HOME", "*", "", "it's", "x\ny"};
  const utils::Result<Exit> r = RunCommand("ip", args);
  ASSERT_EQ(runError(r), "");
  EXPECT_EQ(ip.Calls(), std::vector<std::vector<std::string>>{args});
}

TEST(RunCommandTest, ReportsAProgramThatCannotStart) {
  TempDir dir;
  std::string program = dir.path() + "/ip";
  WriteExecutable(program, "#!/nonexistent/interpreter\n");
  ScopedPath path(dir.path());
  const utils::Result<Exit> r = RunCommand("ip", {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Failure().Message(), "fork/exec " + program + ": no such file or directory");
}

TEST(RunCommandTest, SearchesPathForTheFirstExecutableRegularFile) {
  TempDir not_executable, directory, first, second, empty;
  { std::ofstream(not_executable.path() + "/ip") << "#!/bin/sh\necho wrong >&2\n"; }
  std::filesystem::create_directory(directory.path() + "/ip");
  WriteExecutable(first.path() + "/ip", "#!/bin/sh\necho first >&2\n");
  WriteExecutable(second.path() + "/ip", "#!/bin/sh\necho second >&2\n");

  struct Case {
    const char* label;
    std::optional<std::string> path;
    std::string want_err;
    std::string want_stderr;
  };
  const Case cases[] = {
      {"PATH unset", std::nullopt, std::string(kNotFound), ""},
      {"PATH empty is no directory at all", "", std::string(kNotFound), ""},
      {"no ip anywhere", empty.path(), std::string(kNotFound), ""},
      {"non-executable file and a directory skipped",
       not_executable.path() + ":" + directory.path() + ":" + second.path(), "", "second\n"},
      {"first match wins", empty.path() + ":" + first.path() + ":" + second.path(), "", "first\n"},
      {"only skipped candidates", not_executable.path() + ":" + directory.path(),
       std::string(kNotFound), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedPath path(c.path);
    const utils::Result<Exit> r = RunCommand("ip", {});
    EXPECT_EQ(runError(r), c.want_err);
    EXPECT_EQ(stderrOf(r), c.want_stderr);
    EXPECT_EQ(r.Ok(), c.want_err.empty());
  }
}

// The program's name is quoted the way every quoted text of the daemon is.
TEST(RunCommandTest, QuotesAMissingProgramsNameLikeEveryQuotedText) {
  ScopedPath path("");
  EXPECT_EQ(RunCommand("ip\a", {}).Failure().Message(),
            "exec: \"ip\\a\": executable file not found in $PATH");
}

TEST(RunCommandTest, RefusesAMatchInARelativeDirectory) {
  FakeIp ip;
  std::string relative = std::filesystem::relative(ip.BinDir()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  TempDir empty;
  std::string relative_empty = std::filesystem::relative(empty.path()).string();

  struct Case {
    const char* label;
    std::string path;
    std::string want_err;
    size_t want_calls;
  };
  const Case cases[] = {
      {"relative entry first", relative + ":" + ip.BinDir(), std::string(kRelative), 0},
      {"absolute match before the relative entry", ip.BinDir() + ":" + relative, "", 1},
      {"relative entry without ip is passed over", relative_empty + ":" + ip.BinDir(), "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedPath path(c.path);
    EXPECT_EQ(runError(RunCommand("ip", {})), c.want_err);
    EXPECT_EQ(ip.Calls().size(), c.want_calls);
  }
}

}  // namespace
}  // namespace qor::network
