// Start-up of the real binary as a process: option errors, listen-list errors and listener
// failures end it with the right status and console text; a good start logs its addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "testing/usage_text.h"

namespace qor::e2e {
namespace {

constexpr milliseconds kRunTimeout{10000};
const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
constexpr size_t kStampSize = 20;

std::string usage() {
  return std::string("Usage of ") + QOR_IMDS_BINARY + std::string(fakes::kUsageAfterProgram);
}

// A loopback port that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

TEST(StartupTest, EndsWithStatusAndMessage) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error, after the time stamp when `stamped`
    bool stamped;
  };
  const std::vector<Case> cases = {
      {"help", {"-help"}, 0, usage(), false},
      {"short help", {"-h"}, 0, usage(), false},
      {"undefined option", {"-x"}, 2, "flag provided but not defined: -x\n" + usage(), false},
      {"empty listen list",
       {"-listen="},
       1,
       "Error parsing listen addresses: listen address cannot be empty\n",
       true},
      {"address without port",
       {"-listen", "127.0.0.1"},
       1,
       "Error parsing listen addresses: invalid address '127.0.0.1': address 127.0.0.1: "
       "missing port in address\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult run = RunToCompletion(c.args, kRunTimeout);
    ASSERT_TRUE(run.exited);
    EXPECT_FALSE(run.signalled);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, "");
    if (c.stamped) {
      ASSERT_GE(run.err.size(), kStampSize);
      EXPECT_TRUE(std::regex_match(run.err.substr(0, kStampSize), kStamp)) << run.err;
      EXPECT_EQ(run.err.substr(kStampSize), c.err);
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

TEST(StartupTest, ListenerFailureEndsTheProcess) {
  const std::string taken = "127.0.0.1:" + std::to_string(freePort());
  struct Case {
    const char* label;
    std::string listen;
    std::string logged;  // the address list as the start-up line prints it
  };
  const std::vector<Case> cases = {
      {"same address twice", taken + "," + taken, taken + " " + taken},
      {"address not on this host", "192.0.2.1:0", "192.0.2.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult run = RunToCompletion({"-listen", c.listen}, kRunTimeout);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_FALSE(run.signalled);
    EXPECT_NE(run.exit_status, 0);
    size_t started = run.err.find("Starting server on addresses: [" + c.logged + "]\n");
    size_t failed = run.err.find("failed to listen:");
    EXPECT_NE(failed, std::string::npos) << run.err;
    EXPECT_LT(started, failed) << run.err;
  }
}

// A port is decimal digits for 0 to 65535; anything else is a listener that cannot listen, not
// another port (the resolver would read 70000 as 4464).
TEST(StartupTest, InvalidPortCannotListen) {
  for (const std::string port : {"70000", "65536", "4294985392", " 80", "+80", "http"}) {
    SCOPED_TRACE("port '" + port + "'");
    const std::string address = "127.0.0.1:" + port;
    RunResult run = RunToCompletion({"-listen", address}, kRunTimeout);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    std::string expected = "failed to listen: listen tcp ";
    expected.append(address).append(": address ").append(port).append(": invalid port\n");
    EXPECT_TRUE(run.err.ends_with(expected)) << run.err;
  }
}

// A parent that ignores SIGCHLD passes that on; the daemon must still be able to wait for `ip`.
TEST(StartupTest, InheritedIgnoredChildSignalIsReset) {
  char dir[] = "/tmp/qor-e2e-ip-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ip = std::string(dir) + "/ip";
  {
    std::ofstream script(ip);
    script << "#!/bin/sh\nexit 0\n";
  }
  ASSERT_EQ(chmod(ip.c_str(), 0755), 0);
  RunResult run =
      RunToCompletion({"-deinit"}, kRunTimeout, {"PATH=" + std::string(dir)},
                      {.closed = {}, .wrapper = {"/usr/bin/env", "--ignore-signal=CHLD"}});
  unlink(ip.c_str());
  rmdir(dir);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with("Network deinitialization completed successfully.\n")) << run.err;
}

// A parent that ignores or blocks the termination signals passes that on; the daemon still ends
// on them, as it handles none of its own.
TEST(StartupTest, TerminationSignalsEndItWhateverTheParentLeft) {
  struct Case {
    const char* label;
    std::vector<std::string> wrapper;
    int sig;
  };
  const std::vector<Case> cases = {
      {"SIGTERM ignored", {"/usr/bin/env", "--ignore-signal=TERM"}, SIGTERM},
      {"SIGTERM blocked", {"/usr/bin/env", "--block-signal=TERM"}, SIGTERM},
      {"SIGINT ignored", {"/usr/bin/env", "--ignore-signal=INT"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {}, {.closed = {}, .wrapper = c.wrapper});
    ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
    EXPECT_TRUE(daemon.EndsOn(c.sig, milliseconds(5000)));
  }
}

// Started with standard input and error closed, the daemon puts /dev/null there before anything
// else can take those numbers (and have log lines written into it).
TEST(StartupTest, ClosedStandardStreamsBecomeTheNullDevice) {
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {}, {.closed = {0, 2}, .wrapper = {}});
  ASSERT_TRUE(daemon.ready()) << daemon.Stdout();
  for (int fd : {0, 2}) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
  }
}

// Under a descriptor limit too low to serve, the serving layer's epoll sets, timers and wake-ups
// cannot be made: that is a failed start with its reason, not an abort. (The exception from the
// kernel's refusal went uncaught, and the process ended on SIGABRT.) The limits fail at
// different steps of making the Workers and the listener.
TEST(StartupTest, TooFewDescriptorsIsAFailedStartNotAnAbort) {
  for (const char* limit : {"--nofile=6:6", "--nofile=10:10", "--nofile=14:14"}) {
    SCOPED_TRACE(limit);
    RunResult run = RunToCompletion({"-listen", "127.0.0.1:0"}, kRunTimeout, {},
                                    {.closed = {}, .wrapper = {"/usr/bin/prlimit", limit}});
    ASSERT_TRUE(run.exited);
    EXPECT_FALSE(run.signalled) << run.err;
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find("failed to start: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("too many open files"), std::string::npos) << run.err;
  }
}

// Under systemd the daemon says it is ready once every listener is bound, with its first status,
// which names the listener as bound.
TEST(StartupTest, TellsTheServiceManagerWhenReady) {
  const std::string path = "/tmp/qor-e2e-notify-" + std::to_string(getpid());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  unlink(path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {"NOTIFY_SOCKET=" + path});
    ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char message[256] = {};
    ASSERT_GT(recv(fd, message, sizeof message - 1, 0), 0);
    // The port the kernel chose, as the banner shows it; it said 127.0.0.1:0 once.
    EXPECT_EQ(std::string(message),
              "READY=1\nSTATUS=serving 127.0.0.1:" + std::to_string(daemon.port_v4()) +
                  "; tokens: 0 live, 0 issued; refused with 429: 0");
  }
  close(fd);
  unlink(path.c_str());
}

// A serving thread the kernel refuses (the user's process limit reached) is a failed start with
// its reason, and the service manager is never told that the daemon is ready: it was, before the
// serving threads existed, and the daemon then ended at once. RLIMIT_NPROC binds only a user
// without the capabilities that lift it, so the daemon runs as nobody under a limit of one task,
// its own main thread.
TEST(StartupTest, AServingThreadTheKernelRefusesIsAFailedStartNeverReady) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  const std::string path = "/tmp/qor-e2e-notify-nproc-" + std::to_string(getpid());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  unlink(path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);

  const RunResult run =
      RunToCompletion({"-listen", "127.0.0.1:0"}, kRunTimeout, {"NOTIFY_SOCKET=" + path},
                      {.closed = {},
                       .wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "/usr/bin/prlimit", "--nproc=1:1"}});
  char message[256] = {};
  const ssize_t told = recv(fd, message, sizeof message - 1, 0);
  close(fd);
  unlink(path.c_str());

  ASSERT_TRUE(run.exited);
  EXPECT_FALSE(run.signalled) << run.err;
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_NE(run.err.find("pthread_create: resource temporarily unavailable"), std::string::npos)
      << run.err;
  EXPECT_LT(told, 0) << "told the service manager: " << message;
}

// Log stamps are local time: the zone's offset must show in the stamp.
TEST(StartupTest, LogsAddressesInLocalTime) {
  struct Case {
    const char* tz;
    long offset_seconds;
  };
  const std::vector<Case> cases = {{"UTC", 0}, {"XXX-5:30", 5 * 3600 + 30 * 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {std::string("TZ=") + c.tz});
    ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
    std::string err = daemon.Stderr();
    ASSERT_GE(err.size(), kStampSize);
    EXPECT_EQ(err.substr(kStampSize), "Starting server on addresses: [127.0.0.1:0]\n");
    ASSERT_TRUE(std::regex_match(err.substr(0, kStampSize), kStamp)) << err;
    std::tm parts{};
    ASSERT_NE(strptime(err.c_str(), "%Y/%m/%d %H:%M:%S", &parts), nullptr);
    long skew = static_cast<long>(timegm(&parts) - c.offset_seconds - std::time(nullptr));
    EXPECT_LE(std::labs(skew), 5L) << err;
  }
}

}  // namespace
}  // namespace qor::e2e
