#include "network/init.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_ip.h"

namespace qor::network {
namespace {

using qor::fakes::FakeIp;
using qor::fakes::ScopedPath;
using qor::fakes::TempDir;
using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

const Args kHosts = {"169.254.169.254", "fd00:ec2::254"};
const Args kCreate = {"link", "add", "qor-imds0", "type", "dummy"};
const Args kUp = {"link", "set", "qor-imds0", "up"};
const Args kDelete = {"link", "del", "qor-imds0"};
Args assign(const std::string& host) {
  return {"addr", "add", host, "dev", "qor-imds0"};
}

// How the fake `ip` answers calls whose argument line starts with `prefix`.
struct Rule {
  std::string prefix;
  int status;
  std::string stderr_text;
  std::string shell{};  // when set, run instead of exiting with `status`
};

void apply(FakeIp& ip, const std::vector<Rule>& rules) {
  for (const Rule& r : rules) {
    if (r.shell.empty()) {
      ip.Answer(r.prefix, r.status, r.stderr_text);
    } else {
      ip.AnswerWithShell(r.prefix, r.stderr_text, r.shell);
    }
  }
}

TEST(InitTest, RunsTheStepsAndJudgesTheirFailures) {
  struct Case {
    const char* label;
    Args hosts;
    std::vector<Rule> rules;
    std::string want_err;    // empty: success
    std::string want_cause;  // the runner's error, kept as the cause
    Calls want_calls;
  };
  const std::string &a1 = kHosts[0], &a2 = kHosts[1];
  const Case cases[] = {
      {"all steps succeed", kHosts, {}, "", "", {kCreate, assign(a1), assign(a2), kUp}},
      {"empty host list creates and brings up", {}, {}, "", "", {kCreate, kUp}},
      {"link exists, mixed case",
       kHosts,
       {{"link add", 2, "RTNETLINK answers: File Exists\n"}},
       "",
       "",
       {kCreate, assign(a1), assign(a2), kUp}},
      {"address already assigned, capitals",
       kHosts,
       {{"addr add", 2, "Error: ipv4: ADDRESS ALREADY ASSIGNED.\n"}},
       "",
       "",
       {kCreate, assign(a1), assign(a2), kUp}},
      {"host listed twice is assigned twice",
       {a1, a1},
       {{"addr add", 2, "Error: ipv4: Address already assigned.\n"}},
       "",
       "",
       {kCreate, assign(a1), assign(a1), kUp}},
      {"file exists with the wrong status",
       kHosts,
       {{"link add", 1, "RTNETLINK answers: File exists\n"}},
       "failed to create interface: exit status 1, stderr: RTNETLINK answers: File exists\n",
       "exit status 1",
       {kCreate}},
      {"create status 2 with another text",
       kHosts,
       {{"link add", 2, "Error: Unknown device type.\n"}},
       "failed to create interface: exit status 2, stderr: Error: Unknown device type.\n",
       "exit status 2",
       {kCreate}},
      {"create killed after writing the tolerated text",
       kHosts,
       {{"link add", 0, "File exists", "kill -KILL $$"}},
       "failed to create interface: signal: Killed, stderr: File exists",
       "signal: Killed",
       {kCreate}},
      {"address text with the wrong status",
       kHosts,
       {{"addr add", 1, "Address already assigned"}},
       "failed to assign IP address 169.254.169.254: exit status 1, stderr: Address already "
       "assigned",
       "exit status 1",
       {kCreate, assign(a1)}},
      {"second host fails before bring-up, empty stderr",
       kHosts,
       {{"addr add fd00:ec2::254 ", 254, ""}},
       "failed to assign IP address fd00:ec2::254: exit status 254, stderr: ",
       "exit status 254",
       {kCreate, assign(a1), assign(a2)}},
      {"bring-up tolerates nothing",
       kHosts,
       {{"link set", 2, "RTNETLINK answers: File exists\n"}},
       "failed to bring interface up: exit status 2, stderr: RTNETLINK answers: File exists\n",
       "exit status 2",
       {kCreate, assign(a1), assign(a2), kUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeIp ip;
    apply(ip, c.rules);
    utils::Error err = Init(c.hosts);
    EXPECT_EQ(err.Message(), c.want_err);
    if (!c.want_cause.empty()) {
      ASSERT_NE(err.Cause(), nullptr);
      EXPECT_EQ(err.Cause()->Message(), c.want_cause);
    }
    EXPECT_EQ(ip.Calls(), c.want_calls);
  }
}

TEST(DeinitTest, DeletesTheLinkAndToleratesOnlyAMissingOne) {
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    std::string want_err;
  };
  const Case cases[] = {
      {"deleted", {}, ""},
      {"already absent, mixed case", {{"link del", 1, "Cannot find device \"qor-imds0\"\n"}}, ""},
      {"absent text with the wrong status",
       {{"link del", 2, "Cannot find device \"qor-imds0\"\n"}},
       "failed to delete interface: exit status 2, stderr: Cannot find device \"qor-imds0\"\n"},
      {"other failure with status 1",
       {{"link del", 1, "RTNETLINK answers: Operation not permitted\n"}},
       "failed to delete interface: exit status 1, stderr: RTNETLINK answers: Operation not "
       "permitted\n"},
      {"terminated by a signal",
       {{"link del", 0, "Cannot find device", "kill -TERM $$"}},
       "failed to delete interface: signal: Terminated, stderr: Cannot find device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeIp ip;
    apply(ip, c.rules);
    EXPECT_EQ(Deinit().Message(), c.want_err);
    EXPECT_EQ(ip.Calls(), Calls{kDelete});
  }
}

TEST(InitTest, FailsAtTheFirstStepWhenIpCannotBeRun) {
  FakeIp ip;  // exists, but only reachable through a relative PATH entry below
  TempDir empty;
  const std::string relative = std::filesystem::relative(ip.BinDir()).string();
  struct Case {
    const char* label;
    std::string path;
    std::string want_init_err;
    std::string want_deinit_err;
  };
  const Case cases[] = {
      {"no ip on PATH", empty.path(),
       "failed to create interface: exec: \"ip\": executable file not found in $PATH, stderr: ",
       "failed to delete interface: exec: \"ip\": executable file not found in $PATH, stderr: "},
      {"ip first found in a relative directory", relative + ":" + ip.BinDir(),
       "failed to create interface: exec: \"ip\": cannot run executable found relative to "
       "current directory, stderr: ",
       "failed to delete interface: exec: \"ip\": cannot run executable found relative to "
       "current directory, stderr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedPath path(c.path);
    utils::Error err = Init(kHosts);
    EXPECT_EQ(err.Message(), c.want_init_err);
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_EQ(Deinit().Message(), c.want_deinit_err);
  }
  EXPECT_TRUE(ip.Calls().empty());
}

// Through the runner seam: tolerance needs a run that actually ended unsuccessfully, and
// letter case is folded beyond ASCII.
TEST(InitTest, ToleranceJudgesTheRunNotJustItsStatusAndText) {
  struct Case {
    const char* label;
    utils::Result<Exit> create;
    bool want_ok;
  };
  const Case cases[] = {
      {"exit failure with the tolerated status and text",
       Exit{.code = 2, .stderr_text = "file exists"}, true},
      {"start failure never tolerated", utils::Error("fork/exec /x/ip: permission denied"), false},
      {"signal never tolerated", Exit{.code = -1, .signal = 9, .stderr_text = "file exists"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Calls calls;
    Runner runner = [&](std::string_view program, const Args& args) {
      EXPECT_EQ(program, "ip");
      calls.push_back(args);
      return args == kCreate ? c.create : Exit{};
    };
    EXPECT_EQ(Init({}, runner).Ok(), c.want_ok);
    EXPECT_EQ(calls.size(), c.want_ok ? 2u : 1u);
  }
}

TEST(InitTest, ToleratedTextMatchesUnicodeUpperCase) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) GTEST_SKIP() << "C.UTF-8 locale not installed";
  ::freelocale(utf8);
  // U+0130 (capital I with dot above) lower-cases to a plain "i".
  Runner runner = [](std::string_view, const Args& args) {
    return utils::Result<Exit>(args == kCreate ? Exit{.code = 2, .stderr_text = "F\u0130LE EXISTS"}
                                               : Exit{});
  };
  EXPECT_TRUE(Init({}, runner).Ok());
}

}  // namespace
}  // namespace qor::network
