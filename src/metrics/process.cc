// Each file is read whole into a stack buffer with one open and as many reads as it takes, and
// parsed there; a file that does not parse leaves its figures out rather than guessing.
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <span>
#include <string_view>

namespace qor::metrics {
namespace {

// Room for /proc/self/stat (under 1 KiB: 52 numbers and a name of at most 16 bytes, however
// odd) and /proc/self/limits (under 2 KiB), and a batch of directory entries.
constexpr size_t kReadBuffer = 4096;

// The file's text, as much of it as `buf` holds; none if it cannot be opened or read.
std::optional<std::string_view> readFile(const std::string& path, std::span<char> buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  size_t used = 0;
  bool failed = false;
  while (used < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += size_t(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return std::string_view(buf.data(), used);
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The fields of a stat line that follow the process's name, which may itself hold blanks and
// parentheses: it ends at the line's last ')'. Field 3 of proc(5) is index 0 here.
struct StatFields {
  static constexpr size_t kUtime = 11;
  static constexpr size_t kStime = 12;
  static constexpr size_t kStartTime = 19;
  static constexpr size_t kVsize = 20;
  static constexpr size_t kRss = 21;
  static constexpr size_t kCount = 22;
  std::array<std::optional<uint64_t>, kCount> values;
};

StatFields parseStat(std::string_view line) {
  StatFields fields;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return fields;
  line.remove_prefix(name_end + 1);
  for (size_t i = 0; i < StatFields::kCount; ++i) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\n')) line.remove_prefix(1);
    const size_t end = line.find_first_of(" \n");
    const std::string_view field = line.substr(0, end);
    if (field.empty()) break;
    fields.values[i] = parseUnsigned(field);
    line.remove_prefix(field.size());
  }
  return fields;
}

// The soft limit of the "Max open files" line of a limits file; none for "unlimited".
std::optional<uint64_t> parseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view kName = "Max open files";
  for (size_t at = 0; at < limits.size();) {
    size_t end = limits.find('\n', at);
    if (end == std::string_view::npos) end = limits.size();
    std::string_view line = limits.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kName)) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return parseUnsigned(line.substr(0, line.find(' ')));
  }
  return std::nullopt;
}

// The entries of the directory `path` but "." and "..", and but `skip_own` (the descriptor
// this reads it with, which a process's own fd directory lists too).
std::optional<uint64_t> countEntries(const std::string& path, bool skip_own) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 20> own_text{};
  const auto own_end = std::to_chars(own_text.data(), own_text.data() + own_text.size(), fd).ptr;
  const std::string_view own(own_text.data(), size_t(own_end - own_text.data()));
  alignas(dirent64) std::array<char, kReadBuffer> buf;
  uint64_t count = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      // The kernel lays the entries out back to back, each d_reclen bytes long.
      const auto* entry = reinterpret_cast<const dirent64*>(buf.data() + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != ".." && !(skip_own && name == own)) ++count;
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return count;
}

bool onProcfs(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

double clockSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The boot's time after the epoch, taken once for the whole process: two readings of the
// clocks differ in their last digits, and a start time that moved between scrapes would count
// as a restart.
double bootTimeSeconds() {
  static const double kBoot = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
  return kBoot;
}

}  // namespace

ProcessReader::ProcessReader(Options options)
    : stat_path_(options.self_dir + "/stat"),
      limits_path_(options.self_dir + "/limits"),
      fd_path_(options.self_dir + "/fd"),
      own_fds_(onProcfs(fd_path_)),
      list_fds_(options.list_fds),
      boot_time_seconds_(options.boot_time_seconds ? *options.boot_time_seconds
                                                   : bootTimeSeconds()) {}

ProcessFigures ProcessReader::Read() const {
  ProcessFigures figures;
  std::array<char, kReadBuffer> buf;

  if (const auto stat = readFile(stat_path_, buf)) {
    const StatFields fields = parseStat(*stat);
    const auto& v = fields.values;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    if (v[StatFields::kUtime] && v[StatFields::kStime] && ticks > 0) {
      figures.cpu_seconds = double(*v[StatFields::kUtime] + *v[StatFields::kStime]) / ticks;
    }
    if (v[StatFields::kStartTime] && ticks > 0) {
      figures.start_time_seconds = boot_time_seconds_ + double(*v[StatFields::kStartTime]) / ticks;
    }
    figures.virtual_memory_bytes = v[StatFields::kVsize];
    if (v[StatFields::kRss]) {
      figures.resident_memory_bytes = *v[StatFields::kRss] * uint64_t(::sysconf(_SC_PAGESIZE));
    }
  }

  if (const auto limits = readFile(limits_path_, buf)) {
    figures.max_fds = parseMaxOpenFiles(*limits);
  }

  // From Linux 6.2 on, the size of a process's fd directory is its count of descriptors: one
  // stat, however many connections are open, where a listing of 20,000 takes milliseconds.
  struct stat fd_dir {};
  if (own_fds_ && !list_fds_ && ::stat(fd_path_.c_str(), &fd_dir) == 0 && fd_dir.st_size > 0) {
    figures.open_fds = uint64_t(fd_dir.st_size);
  } else {
    figures.open_fds = countEntries(fd_path_, own_fds_);
  }
  return figures;
}

void ProcessReader::Write(Exposition& out) const {
  const ProcessFigures figures = Read();
  out.Family("process_cpu_seconds_total", Type::kCounter,
             "CPU time the process has spent, in user and system mode, in seconds.");
  if (figures.cpu_seconds) out.Sample({}, *figures.cpu_seconds);
  out.Family("process_open_fds", Type::kGauge, "File descriptors the process holds open.");
  if (figures.open_fds) out.Sample({}, *figures.open_fds);
  out.Family("process_max_fds", Type::kGauge,
             "The most file descriptors the process may open (its soft limit).");
  if (figures.max_fds) out.Sample({}, *figures.max_fds);
  out.Family("process_virtual_memory_bytes", Type::kGauge,
             "The size of the process's virtual memory, in bytes.");
  if (figures.virtual_memory_bytes) out.Sample({}, *figures.virtual_memory_bytes);
  out.Family("process_resident_memory_bytes", Type::kGauge,
             "The process's memory resident in RAM, in bytes.");
  if (figures.resident_memory_bytes) out.Sample({}, *figures.resident_memory_bytes);
  out.Family("process_start_time_seconds", Type::kGauge,
             "When the process started, in seconds since the Unix epoch.");
  if (figures.start_time_seconds) out.Sample({}, *figures.start_time_seconds);
}

}  // namespace qor::metrics
