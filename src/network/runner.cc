// The child is started with posix_spawn so that nothing runs between fork and exec in the
// daemon's address space. Invariants kept here:
//   - Every descriptor this file creates is close-on-exec from birth, and the child's file
//     actions close everything from 3 up, so no descriptor of the daemon (listening sockets,
//     other threads' files) leaks into the child whatever its flags.
//   - The parent closes its copy of the pipe's write end before reading, so end of file on the
//     read end means the child (and anything it left holding its stderr) is done writing.
//   - stderr is read to end of file before the child is reaped, so a child writing more than a
//     pipe buffer never deadlocks against a parent waiting in waitpid.
#include "network/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utils/error.h"
#include "utils/quote.h"

namespace qor::network {
namespace {

utils::Error execError(std::string_view name, std::string_view reason) {
  return utils::Error("exec: " + utils::Quote(name) + ": " + std::string(reason));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The path of the program `name` names.
utils::Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  // getenv races only with a change of the environment, which this process never makes.
  const char* env = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view list = env != nullptr ? env : "";
  // An empty PATH has no entries at all (it does not mean the current directory); only an
  // empty entry between, before or after separators does.
  if (!list.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      std::string_view entry =
          list.substr(start, colon == std::string_view::npos ? colon : colon - start);
      std::string candidate =
          (entry.empty() ? std::string(".") : std::string(entry)) + "/" + std::string(name);
      if (isExecutableFile(candidate)) {
        if (candidate.front() != '/') {
          return execError(name, "cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return execError(name, "executable file not found in $PATH");
}

// The posix_spawn calls return their error number rather than set errno.
utils::Error startFailure(std::string_view path, int error_number) {
  return utils::SystemError("fork/exec " + std::string(path), error_number);
}

// Moves `fd` to a number above 2 (still close-on-exec), so that the child's file actions on
// 0, 1 and 2 cannot clobber the pipe even when the daemon runs with a standard stream closed.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A failure is the start of `path` failing: "fork/exec PATH: REASON".
  utils::Error Prepare(int stderr_write_fd, std::string_view path) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stderr_write_fd, 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return startFailure(path, rc);
    // The daemon may block signals in its threads or ignore SIGPIPE for its sockets; the
    // child must not inherit either.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0)
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return startFailure(path, rc);
    return {};
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void readAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// sigdescr_np is thread-safe where strsignal is not; for the signals it leaves out, the same
// texts strsignal would give.
std::string signalName(int sig) {
  if (const char* name = ::sigdescr_np(sig)) return name;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX)
    return "Real-time signal " + std::to_string(sig - SIGRTMIN);
  return "Unknown signal " + std::to_string(sig);
}

}  // namespace

utils::Error Exit::AsError() const {
  if (code > 0) return utils::Error("exit status " + std::to_string(code));
  if (code == 0) return {};
  std::string text = "signal: " + signalName(signal);
  if (core_dumped) text += " (core dumped)";
  return utils::Error(std::move(text));
}

utils::Result<Exit> RunCommand(std::string_view program, const std::vector<std::string>& args) {
  const utils::Result<std::string> found = lookPath(program);
  if (!found.Ok()) return found.Failure();
  const std::string& path = *found;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return startFailure(path, errno);
  int read_fd = aboveStdio(pipe_fds[0]);
  int write_fd = aboveStdio(pipe_fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    int saved = errno;
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
    return startFailure(path, saved);
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.emplace_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  utils::Error started;
  {
    SpawnSetup setup;
    started = setup.Prepare(write_fd, path);
    if (started.Ok()) {
      const int rc =
          ::posix_spawn(&pid, path.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
      if (rc != 0) started = startFailure(path, rc);
    }
  }
  ::close(write_fd);
  if (started) {
    ::close(read_fd);
    return started;
  }

  Exit exit;
  readAll(read_fd, exit.stderr_text);
  ::close(read_fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return utils::SystemError("wait", errno);
  }
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.code = -1;
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  }
  return exit;
}

}  // namespace qor::network
