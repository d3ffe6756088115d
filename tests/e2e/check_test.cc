// qor-imds-check against the real daemon and against what may answer in its place: it passes
// against the daemon, on both families, and fails naming the step and the reason against a
// stopped daemon (SIGSTOP: the kernel still completes the connection), a closed port, and another
// server listening on the port; the daemon's own refusals under load are neither.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr milliseconds kRunLimit{20000};

RunResult runCheck(const std::vector<std::string>& args) {
  return RunProgram(kCheckBinary, args, kRunLimit);
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed; 0 if none could be had.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

const std::string kStrangersPage =
    "HTTP/1.1 200 OK\r\nServer: stranger\r\nContent-Type: text/plain\r\nContent-Length: "
    "5\r\n\r\nhello";

// Another server on 127.0.0.1:0 that answers the first request of every connection with `page`,
// until it is destroyed.
class Stranger {
 public:
  explicit Stranger(std::string page = kStrangersPage) : page_(std::move(page)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { serve(); });
    }
  }
  ~Stranger() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  int port() const { return port_; }

 private:
  void serve() const {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval wait{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char chunk[512];
      for (ssize_t n; head.find("\r\n\r\n") == std::string::npos &&
                      (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        head.append(chunk, size_t(n));
      }
      (void)send(fd, page_.data(), page_.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }

  std::string page_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class CheckTest : public DaemonTest {};

TEST_F(CheckTest, PassesAgainstTheDaemon) {
  std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(daemon().port_v4())};
  if (HasIPv6Loopback()) addresses.push_back("[::1]:" + std::to_string(daemon().port_v6()));
  static const std::regex kReport(
      "ok: qor-imds answers on (.*) \\([0-9.]+ ms\\)\n"
      "  connect +[0-9.]+ ms  from (127\\.1(2[89]|[3-8][0-9]|9[01])\\.[0-9]+\\.[0-9]+|::1), a "
      "loopback address of the check's own\n"
      "  PUT /latest/api/token +[0-9.]+ ms  200, a token of 43 characters for 2 s\n"
      "  GET (/latest/qor-imds-check/[0-9a-f]{12}) +[0-9.]+ ms  404 \"Cannot GET "
      "/latest/qor-imds-check/[0-9a-f]{12}\": the token was accepted\n");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const RunResult r = runCheck({"-address", address});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(r.out, parts, kReport)) << r.out;
    EXPECT_EQ(parts[1].str(), address);
    EXPECT_EQ(r.err, "");
  }
}

// Each run has a client address of its own: four at once are eight counted requests, more than
// one address's allowance of a second, and none is refused.
TEST_F(CheckTest, ChecksAtOnceDoNotShareAnAllowance) {
  const std::string address = "127.0.0.1:" + std::to_string(daemon().port_v4());
  std::vector<RunResult> results(4);
  std::vector<std::thread> runs;
  for (RunResult& result : results) {
    runs.emplace_back([&result, &address] { result = runCheck({"-address", address}); });
  }
  for (std::thread& run : runs) run.join();
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.out;
  }
}

// The daemon's own refusals under load, taken from the daemon itself and played back to the
// check: a daemon that answered, as itself, but refused the check is told apart from a failure
// (exit status 3), and -alive-if-refused counts it as alive. The refusals cannot be had from the
// daemon at their causes' scale here (65,536 addresses in a second, a million tokens in use,
// 262,144 connections), but their words are the same at the causes the test can reach: its rate
// limit's from one address past its allowance, its connection caps' from one address past its
// 512 connections.
TEST_F(CheckTest, TellsTheDaemonsRefusalsUnderLoadFromAFailure) {
  std::string rate_limited;
  {
    const std::unique_ptr<Client> client = Connect4();
    // A second may end between the requests: bounded, a few more than one second's allowance.
    for (int i = 0; i < 20 && rate_limited.empty(); ++i) {
      ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string answer = client->ReadAnswers(1);
      ASSERT_FALSE(answer.empty());
      if (answer.rfind("HTTP/1.1 429 ", 0) == 0) rate_limited = answer;
    }
  }
  ASSERT_FALSE(rate_limited.empty()) << "no 429 in 20 requests";
  std::string connections_full;
  {
    const std::string source = NextClientAddress();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 512; ++i) {
      held.push_back(Connect4(source));
      ASSERT_TRUE(held.back()->connected()) << i;
    }
    // Each is counted once a Worker accepts it, and with several Workers an answer on the last
    // says nothing of the others (one may hold an accepted socket it has not counted yet): an
    // answer on each makes sure every one is.
    for (const std::unique_ptr<Client>& c : held) {
      ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_FALSE(c->ReadAnswers(1).empty());
    }
    const std::unique_ptr<Client> refused = Connect4(source);
    ASSERT_TRUE(refused->connected());
    EXPECT_NE(refused->ReadToEnd(&connections_full, kIoTimeout), Client::End::kOpen);
  }
  ASSERT_EQ(connections_full.rfind("HTTP/1.1 503 ", 0), 0U) << connections_full;

  const struct {
    const char* label;
    std::string answer;
    std::string says;  // the report's first line begins so
  } cases[] = {
      {"the rate limit's 429", rate_limited,
       "REFUSED: PUT /latest/api/token: qor-imds refused it: 429 Too Many Requests, Retry-After: "
       "1: its rate limit counts as many client addresses as it may"},
      {"the connection caps' 503", connections_full,
       "REFUSED: PUT /latest/api/token: qor-imds refused the connection: 503 Service "
       "Unavailable: it holds as many connections as it may"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Stranger replay(c.answer);
    ASSERT_NE(replay.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(replay.port());
    for (const bool alive : {false, true}) {
      SCOPED_TRACE(alive ? "-alive-if-refused" : "alone");
      std::vector<std::string> args = {"-address", address};
      if (alive) args.emplace_back("-alive-if-refused");
      const RunResult r = runCheck(args);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.exit_status, alive ? 0 : 3) << r.out;
      EXPECT_EQ(firstLine(r.out).rfind(c.says, 0), 0U) << r.out;
    }
  }
}

TEST(CheckFailureTest, NamesTheStepAndTheReason) {
  Daemon stopped({"-listen", "127.0.0.1:0"}, 1);
  ASSERT_TRUE(stopped.ready()) << stopped.Stderr();
  Stranger stranger;
  ASSERT_NE(stranger.port(), 0);
  const int closed = closedPort();
  ASSERT_NE(closed, 0);
  const struct {
    const char* label;
    std::string address;
    std::string says;  // the report's first line
  } cases[] = {
      {"a stopped daemon", "127.0.0.1:" + std::to_string(stopped.port_v4()),
       "FAIL: PUT /latest/api/token: no answer within the time limit of 300 ms: the connection was "
       "accepted, but nothing answered (a stopped or hung daemon, or a server that does not speak "
       "HTTP)"},
      {"a closed port", "127.0.0.1:" + std::to_string(closed),
       "FAIL: connect: refused: nothing listens on 127.0.0.1:" + std::to_string(closed)},
      {"another server on the port", "127.0.0.1:" + std::to_string(stranger.port()),
       "FAIL: PUT /latest/api/token: not qor-imds's answer: the body \"hello\" is no token (43 "
       "characters of A-Z, a-z, 0-9, - and _) (Server: \"stranger\")"},
  };
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = runCheck({"-address", c.address, "-timeout", "300ms"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_EQ(firstLine(r.out), c.says) << r.out;
  }
  kill(stopped.pid(), SIGCONT);
  // Continued, the same daemon passes again.
  EXPECT_EQ(runCheck({"-address", "127.0.0.1:" + std::to_string(stopped.port_v4())}).exit_status,
            0);
}

// Runs the check with descriptor `fd` (standard output or error) a pipe whose reader has gone
// before it starts, SIGPIPE at its default action as a shell's pipeline leaves it, and returns
// its wait status (-1 when it did not end within kRunLimit).
int runIntoAClosedPipe(const std::vector<std::string>& args, int fd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words = {kCheckBinary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kCheckBinary, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[1]);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return status;
}

// A reader that went early (`qor-imds-check | head -c 0`) costs the check its report, never its
// exit status: that stays 0, 1, 2 or 3, which is all a caller reads.
TEST_F(CheckTest, AReaderThatWentEarlyChangesNoExitStatus) {
  const std::string address = "127.0.0.1:" + std::to_string(daemon().port_v4());
  const struct {
    const char* label;
    std::vector<std::string> args;
    int fd;
    int status;
  } cases[] = {
      {"the report", {"-address", address}, STDOUT_FILENO, 0},
      {"the usage text", {"-h"}, STDERR_FILENO, 0},
      {"an option error", {"-address"}, STDERR_FILENO, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = runIntoAClosedPipe(c.args, c.fd);
    ASSERT_NE(status, -1);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

TEST(CheckUsageTest, OptionErrorsExitTwoWithTheUsage) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"a name for a host",
       {"-address", "localhost:80"},
       "invalid value for -address: address localhost:80: not a numeric IPv4 address (an IPv6 one "
       "goes in brackets)"},
      {"a timeout without a unit",
       {"-timeout", "2"},
       "invalid value \"2\" for -timeout: a time from 1ms to 60s, such as 500ms or 2s"},
      {"an argument",
       {"127.0.0.1:80"},
       "unexpected argument \"127.0.0.1:80\": the check takes none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult r = runCheck(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(firstLine(r.err), c.error);
    EXPECT_NE(r.err.find("  -timeout duration\n"), std::string::npos) << r.err;
  }
  const RunResult help = runCheck({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(firstLine(help.err), std::string("Usage of ") + kCheckBinary + ":");
}

}  // namespace
}  // namespace qor::e2e
