// Invariants: every wait here is bounded by a deadline; every child is reaped by its own PID;
// sockets and temp files are closed by their owners' destructors, so a failing assertion
// never leaks a daemon past its fixture.
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

namespace qor::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Runs programs as child processes with their output captured in temporary files, and checks the
// HTTP answers of the daemon. A one-off run goes from runToCompletion through spawnProgram to
// waitUntil, and its files are read once the child has ended or been stopped. A Daemon keeps its
// child and files for its lifetime and finds its ports by searching the captured output for
// banners. A positive pid_ means a child not yet reaped; the methods that reap it early set pid_
// to -1, so that no later signal goes to a PID the system may have reused. DaemonTest shares one
// Daemon among the tests of a suite.
constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{3000};
constexpr milliseconds kPollStep{10};

// An unlinked temporary file: the child writes through its copy of the descriptor, and we
// read with pread so the shared offset stays the child's.
int makeCaptureFile() {
  char name[] = "/tmp/qor-e2e-XXXXXX";
  // O_CLOEXEC keeps this descriptor out of the child, while the copies that dup2 makes at 1 and 2
  // lack the flag and survive the exec. mkostemp fills in the X's in place, so unlink gets the
  // real name.
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd >= 0) unlink(name);
  return fd;
}

// Starts at offset 0 on each call, so a caller that polls gets the whole output so far and not
// just what is new. End of file and a read error both end the loop with what was read until then.
std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      // Whole names are compared, so an override "TZ=XXX-5:30" drops an inherited "TZ=UTC" but
      // leaves "TZDIR=/x" alone.
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(current);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The result points into `texts`, so those strings must outlive it and stay unchanged. The closing
// null marks the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `program` with stdin from /dev/null and stdout/stderr into the given files, less the
// descriptors `launch` closes.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int out_fd, int err_fd,
                   const Launch& launch) {
  // With the wrapper {"/usr/bin/env", "-i"} the child's argv is /usr/bin/env, -i, program, then
  // `args`. The first entry is also the file to run, and posix_spawn does not search PATH for it.
  std::vector<std::string> argv_texts = launch.wrapper;
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = mergedEnvironment(env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // File actions run in the order they were added, so the closes come last; placed earlier, the
  // open and dup2 calls would fill the descriptors again.
  for (int fd : launch.closed) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd,
            int err_fd, const Launch& launch) {
  return spawnProgram(QOR_IMDS_BINARY, args, env, out_fd, err_fd, launch);
}

// Polls for the child's end until `deadline`; true (with `status`) when it has ended.
bool waitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

void stop(pid_t pid) {
  int status = 0;
  kill(pid, SIGTERM);
  if (waitUntil(pid, Clock::now() + kStopTimeout, &status)) return;
  // The child is still unreaped here, so its PID cannot have been reused. SIGKILL cannot be caught
  // or ignored, so the blocking wait that follows ends and reaps it.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

bool isImfFixdate(const std::string& text) {
  static const std::regex kFormat(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  // Checks the form alone: a day of 39 would match. ExpectAnswerShape also compares the date with
  // the clock, which covers the value.
  return std::regex_match(text, kFormat);
}

// Seconds between the instant a fixdate names and now.
long secondsFromNow(const std::string& date) {
  std::tm parts{};
  // A date that does not parse yields about 34 years, far outside any tolerance of a few seconds,
  // so the caller's comparison fails without a separate error path.
  if (strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return 1L << 30;
  return static_cast<long>(timegm(&parts) - std::time(nullptr));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A report of a sanitizer that the daemon was built with. Under ThreadSanitizer it goes on after
// a report unless told to halt, and a report in a daemon that a test then stops would otherwise
// pass unseen; so every daemon's standard error is searched when it has ended.
void expectNoSanitizerReport(const std::string& err) {
  static const std::regex kReport("(WARNING|ERROR): [A-Za-z]*Sanitizer|runtime error:");
  std::smatch found;
  if (std::regex_search(err, found, kReport)) {
    ADD_FAILURE() << "the daemon reported a fault:\n" << err.substr(size_t(found.position()));
  }
}

}  // namespace

namespace {

RunResult runToCompletion(const std::string& program, const std::vector<std::string>& args,
                          milliseconds timeout, const std::vector<std::string>& env,
                          const Launch& launch) {
  RunResult result;
  int out_fd = makeCaptureFile();
  int err_fd = makeCaptureFile();
  pid_t pid =
      out_fd >= 0 && err_fd >= 0 ? spawnProgram(program, args, env, out_fd, err_fd, launch) : -1;
  if (pid > 0) {
    int status = 0;
    if (waitUntil(pid, Clock::now() + timeout, &status)) {
      result.exited = true;
      result.signalled = WIFSIGNALED(status);
      result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      // After a timeout `exited` stays false, even when the child then ends promptly on SIGTERM.
      // What it wrote is still collected below.
      stop(pid);
    }
  }
  if (out_fd >= 0) result.out = readAll(out_fd), close(out_fd);
  if (err_fd >= 0) result.err = readAll(err_fd), close(err_fd);
  expectNoSanitizerReport(result.err);
  return result;
}

}  // namespace

RunResult RunToCompletion(const std::vector<std::string>& args, milliseconds timeout,
                          const std::vector<std::string>& env, const Launch& launch) {
  return runToCompletion(QOR_IMDS_BINARY, args, timeout, env, launch);
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     milliseconds timeout) {
  return runToCompletion(program, args, timeout, {}, {});
}

Daemon::Daemon(const std::vector<std::string>& args, int listeners,
               const std::vector<std::string>& env, const Launch& launch)
    : out_fd_(makeCaptureFile()), err_fd_(makeCaptureFile()) {
  // Failure to start is reported through ready_ staying false, not by an exception, so users have
  // to check ready() before they rely on a port.
  if (out_fd_ < 0 || err_fd_ < 0) return;
  pid_ = spawn(args, env, out_fd_, err_fd_, launch);
  if (pid_ <= 0) return;
  static const std::regex kBanner("listening on http://(127\\.0\\.0\\.1|\\[::1\\]):([0-9]+)");
  const Clock::time_point deadline = Clock::now() + kStartTimeout;
  while (!ready_ && Clock::now() < deadline) {
    std::string out = Stdout();
    // Each pass rescans the output from its start, so the count starts afresh too; carried over,
    // one banner seen on two passes would count as two listeners.
    int seen = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), kBanner), end; it != end; ++it) {
      int port = std::stoi((*it)[2].str());
      ((*it)[1].str() == "[::1]" ? port_v6_ : port_v4_) = port;
      ++seen;
    }
    ready_ = seen >= listeners;
    int status = 0;
    if (!ready_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // ended on its own: nothing left to stop
      return;
    }
    if (!ready_) std::this_thread::sleep_for(kPollStep);
  }
}

Daemon::~Daemon() {
  // A pid of -1 must not reach kill, where it stands for all processes the caller may signal.
  // Stopping comes before the search so that standard error includes what the daemon writes while
  // ending.
  if (pid_ > 0) stop(pid_);
  // Destructors are noexcept by default, so an exception escaping from here would terminate the
  // whole test program.
  try {
    expectNoSanitizerReport(Stderr());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot read the daemon's standard error: " << e.what();
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;  // reaped: nothing left to stop
  return false;
}

// True needs death by `sig` itself: a daemon that catches SIGTERM and exits with status 0 is
// reaped but gives false. After a timeout pid_ is kept, so the destructor still stops the process.
bool Daemon::EndsOn(int sig, milliseconds limit) {
  if (pid_ <= 0) return false;
  kill(pid_, sig);
  int status = 0;
  if (!waitUntil(pid_, Clock::now() + limit, &status)) return false;
  pid_ = -1;  // reaped: nothing left to stop
  return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

int Daemon::MetricsPort(milliseconds limit) const {
  static const std::regex kBanner("metrics at http://(127\\.0\\.0\\.1|\\[::1\\]):([0-9]+)");
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const std::string out = Stdout();
    std::smatch found;
    if (std::regex_search(out, found, kBanner)) return std::stoi(found[2].str());
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string Daemon::Stdout() const {
  return out_fd_ >= 0 ? readAll(out_fd_) : "";
}
std::string Daemon::Stderr() const {
  return err_fd_ >= 0 ? readAll(err_fd_) : "";
}

std::string NextClientAddress() {
  // 127.0.0.1 is left to tools run by hand; every test address is distinct and unicast.
  static int next = 0;
  int n = next++;
  return "127." + std::to_string(20 + n / (254 * 254)) + "." + std::to_string(1 + (n / 254) % 254) +
         "." + std::to_string(1 + n % 254);
}

// A failed ASSERT in here returns from this function alone; the calling test goes on with its own
// checks.
void ExpectAnswerShape(const Response& response, bool head_request) {
  EXPECT_FALSE(response.reason.empty()) << "status " << response.status;
  ASSERT_FALSE(response.headers.empty());
  EXPECT_EQ(response.headers[0].first, "Date");
  EXPECT_TRUE(isImfFixdate(response.headers[0].second)) << response.headers[0].second;
  // The suite's daemon runs in a zone far from GMT, so a local-time date shows here.
  EXPECT_LE(std::labs(secondsFromNow(response.headers[0].second)), 5L)
      << response.headers[0].second;
  std::optional<std::string> length = response.Header("Content-Length");
  ASSERT_TRUE(length.has_value());
  // Decided by the announced length and not by the body, because an answer to HEAD has a length
  // but no body. A length of "0" means no Content-Type, which moves Content-Length up from index 2
  // to 1.
  bool has_type = *length != "0";
  if (has_type) {
    EXPECT_EQ(response.IndexOf("Content-Type"), 1);
  }
  EXPECT_EQ(response.IndexOf("Content-Length"), has_type ? 2 : 1);
  if (!head_request) {
    EXPECT_EQ(*length, std::to_string(response.body.size()));
  }
  for (const char* once : {"Date", "Content-Type", "Content-Length", "Connection"}) {
    EXPECT_LE(response.Count(once), 1) << once;
  }
  for (const auto& header : response.headers) {
    EXPECT_FALSE(equalsIgnoringCase(header.first, "Server")) << header.first;
  }
  int connection = response.IndexOf("Connection");
  if (connection >= 0) {
    EXPECT_EQ(connection, static_cast<int>(response.headers.size()) - 1);
  }
}

int Remaining(const Response& response) {
  std::optional<std::string> value = response.Header("X-Ratelimit-Remaining");
  // Only digits pass, so a value such as "-3" or "12a" gives -1, which no valid count can equal.
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(*value);
}

bool HasIPv6Loopback() {
  static const bool kHas = [] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the system picks a free one and a port in use cannot make the
    // address look absent. The result is kept for the life of the process.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
  }();
  return kHas;
}

std::unique_ptr<Daemon> DaemonTest::daemon_;

// The listener count must match the addresses in "-listen", or the constructor would wait for a
// banner that does not come. POSIX zone offsets count westward, so "XXX-5:30" is 5 h 30 min ahead
// of GMT: a local-time date would be 19800 s off, against the 5 s that ExpectAnswerShape allows.
void DaemonTest::SetUpTestSuite() {
  const bool v6 = HasIPv6Loopback();
  // A zone far from GMT (and with a half-hour offset) makes a Date in local time visible.
  daemon_ = std::make_unique<Daemon>(
      std::vector<std::string>{"-listen", v6 ? "127.0.0.1:0,[::1]:0" : "127.0.0.1:0"}, v6 ? 2 : 1,
      std::vector<std::string>{"TZ=XXX-5:30"});
}

// Ending the daemon here, and not at static destruction, lets a failure raised in its destructor
// still count in the test run.
void DaemonTest::TearDownTestSuite() {
  daemon_.reset();
}

// A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the ports
// without checking them again.
void DaemonTest::SetUp() {
  ASSERT_TRUE(daemon_ && daemon_->ready()) << "daemon did not start; stderr:\n"
                                           << (daemon_ ? daemon_->Stderr() : "") << "\nstdout:\n"
                                           << (daemon_ ? daemon_->Stdout() : "");
}

std::unique_ptr<Client> DaemonTest::Connect4(const std::string& source) {
  return std::make_unique<Client>("127.0.0.1", daemon_->port_v4(),
                                  source.empty() ? NextClientAddress() : source);
}

std::unique_ptr<Client> DaemonTest::Connect6() {
  return std::make_unique<Client>("::1", daemon_->port_v6());
}

// An empty result covers a failed connection, a failed send and an answer that could not be read;
// callers assert on it before looking at any field.
std::optional<Response> DaemonTest::Exchange(const std::string& request, bool head_request) {
  std::unique_ptr<Client> client = Connect4();
  if (!client->connected() || !client->Send(request)) return std::nullopt;
  return client->Read(head_request);
}

}  // namespace qor::e2e
