#include "log/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// Where standard error goes cannot change under the daemon (nothing in it moves descriptor 2
// after start-up), so one look, taken by the first line, serves every line after it.
bool stderrIsJournal() {
  static const bool kJournal = [] {
    // Nothing in the daemon sets the environment, and this runs once.
    const char* value = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
    struct stat st {};
    return value != nullptr && ::fstat(STDERR_FILENO, &st) == 0 &&
           NamesStream(value, st.st_dev, st.st_ino);
  }();
  return kJournal;
}

std::string_view prefix(Priority priority) {
  switch (priority) {
    case Priority::kErr:
      return SD_ERR;
    case Priority::kInfo:
      break;
  }
  return SD_INFO;
}

bool parseDecimal(std::string_view text, unsigned long long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void writeMessage(Priority priority, std::string_view message) {
  const std::string line = stderrIsJournal() ? FormatJournalLines(priority, message)
                                             : FormatLine(std::time(nullptr), message);
  utils::MutexLock lock(outputMutex());
  WriteAll(STDERR_FILENO, line);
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

std::string FormatJournalLines(Priority priority, std::string_view message) {
  const std::string_view mark = prefix(priority);
  std::string out;
  do {
    const size_t end = message.find('\n');
    out.append(mark).append(message.substr(0, end)).push_back('\n');
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
  } while (!message.empty());
  return out;
}

bool NamesStream(std::string_view journal_stream, dev_t device, ino_t inode) {
  const size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long d = 0, i = 0;
  return parseDecimal(journal_stream.substr(0, colon), d) &&
         parseDecimal(journal_stream.substr(colon + 1), i) && d == device && i == inode;
}

void Print(std::string_view message) {
  writeMessage(Priority::kInfo, message);
}

void PrintError(std::string_view message) {
  writeMessage(Priority::kErr, message);
}

void Fatal(std::string_view message) {
  writeMessage(Priority::kErr, message);
  std::_Exit(1);
}

void WriteText(Priority priority, std::string_view text) {
  if (stderrIsJournal()) {
    const std::string lines = FormatJournalLines(priority, text);
    utils::MutexLock lock(outputMutex());
    WriteAll(STDERR_FILENO, lines);
    return;
  }
  utils::MutexLock lock(outputMutex());
  WriteAll(STDERR_FILENO, text);
}

}  // namespace qor::log
