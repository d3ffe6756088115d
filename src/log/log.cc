#include "log/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "utils/mutex.h"

namespace qor::log {
namespace {

// Serialises the writes of whole lines to standard error; it guards no memory.
utils::Mutex& outputMutex() {
  static utils::Mutex mu;
  return mu;
}

}  // namespace

void WriteAll(int fd, std::string_view data, std::chrono::milliseconds wait) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, int(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // nobody takes it: dropped rather than stalling the daemon
    // After POLLOUT, a pipe takes PIPE_BUF bytes without blocking.
    const ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report the failure.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FormatLine(long long unix_seconds, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  (void)std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  std::string line = FormatLine(std::time(nullptr), message);
  utils::MutexLock lock(outputMutex());
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace qor::log
