#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "testing/fake_ip.h"

namespace qor::metrics {
namespace {

// When this test binary had started, at the latest: its static values are made before main.
const double kSeenRunning =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// A stat line as the kernel writes it, with a name that holds blanks and both parentheses:
// utime 250, stime 150, starttime 360000 ticks, vsize 123456789 bytes, rss 2000 pages.
constexpr const char* kStat =
    "4242 (qor) (imds ) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 5 0 360000 "
    "123456789 2000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            524800               1048576              files     \n"
    "Max locked memory         8388608              8388608              bytes     \n";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path) << content;
}

struct Tree {
  std::optional<std::string> stat;
  std::optional<std::string> limits;
  std::optional<int> fds;  // entries of the fd directory; none: no directory
};

ProcessFigures readTree(const Tree& tree) {
  const fakes::TempDir dir;
  if (tree.stat) writeFile(dir.path() + "/stat", *tree.stat);
  if (tree.limits) writeFile(dir.path() + "/limits", *tree.limits);
  if (tree.fds) {
    ::mkdir((dir.path() + "/fd").c_str(), 0755);
    for (int i = 0; i < *tree.fds; ++i) writeFile(dir.path() + "/fd/" + std::to_string(i), "");
  }
  const ProcessReader reader({.self_dir = dir.path(), .boot_time_seconds = 1.7e9});
  return reader.Read();
}

TEST(ProcessReaderTest, ReadsEachFigureFromItsFile) {
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* label;
    Tree tree;
    ProcessFigures want;
  };
  const ProcessFigures all{.cpu_seconds = 400 / ticks,
                           .resident_memory_bytes = 2000 * page,
                           .virtual_memory_bytes = 123456789,
                           .open_fds = 3,
                           .max_fds = 524800,
                           .start_time_seconds = 1.7e9 + 360000 / ticks};
  ProcessFigures without_stat = all;
  without_stat.cpu_seconds.reset();
  without_stat.resident_memory_bytes.reset();
  without_stat.virtual_memory_bytes.reset();
  without_stat.start_time_seconds.reset();
  ProcessFigures without_max = all;
  without_max.max_fds.reset();
  ProcessFigures without_fds = all;
  without_fds.open_fds.reset();
  ProcessFigures short_stat = without_stat;
  short_stat.cpu_seconds = all.cpu_seconds;
  const Case cases[] = {
      {"every file", {kStat, kLimits, 3}, all},
      {"no descriptor open",
       {kStat, kLimits, 0},
       [&] {
         ProcessFigures none = all;
         none.open_fds = 0;
         return none;
       }()},
      {"no stat", {std::nullopt, kLimits, 3}, without_stat},
      {"a stat line without the name's end", {"4242 (qor 1 2 3", kLimits, 3}, without_stat},
      {"a stat line cut short after stime",
       {"4242 (qor) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150", kLimits, 3},
       short_stat},
      {"no limits", {kStat, std::nullopt, 3}, without_max},
      {"unlimited open files",
       {kStat, "Max open files            unlimited            unlimited            files\n", 3},
       without_max},
      {"limits without the line",
       {kStat, "Max cpu time   unlimited   unlimited   seconds\n", 3},
       without_max},
      {"no fd directory", {kStat, kLimits, std::nullopt}, without_fds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProcessFigures got = readTree(c.tree);
    EXPECT_EQ(got.cpu_seconds, c.want.cpu_seconds);
    EXPECT_EQ(got.resident_memory_bytes, c.want.resident_memory_bytes);
    EXPECT_EQ(got.virtual_memory_bytes, c.want.virtual_memory_bytes);
    EXPECT_EQ(got.open_fds, c.want.open_fds);
    EXPECT_EQ(got.max_fds, c.want.max_fds);
    EXPECT_EQ(got.start_time_seconds, c.want.start_time_seconds);
  }
}

// A figure that cannot be read leaves its sample out, never its family.
TEST(ProcessReaderTest, WritesEveryFamilyEvenWithNothingToRead) {
  const fakes::TempDir dir;
  const ProcessReader reader({.self_dir = dir.path(), .boot_time_seconds = 0});
  std::string text;
  Exposition out(text);
  reader.Write(out);
  std::vector<std::string> types;
  for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at)) {
    at += 7;
    types.push_back(text.substr(at, text.find('\n', at) - at));
  }
  EXPECT_EQ(types, (std::vector<std::string>{
                       "process_cpu_seconds_total counter", "process_open_fds gauge",
                       "process_max_fds gauge", "process_virtual_memory_bytes gauge",
                       "process_resident_memory_bytes gauge", "process_start_time_seconds gauge"}));
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    EXPECT_EQ(text[at], '#') << "a sample: " << text.substr(at, text.find('\n', at) - at);
  }
}

double seconds(const timeval& t) {
  return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The figures of this very process, against what the kernel says otherwise: getrusage, the
// resource limit, statm, and descriptors opened on purpose. Read both ways of counting the
// descriptors: the directory's size (Linux 6.2 on) and its listing (before).
TEST(ProcessReaderTest, ReadsThisProcessAsTheKernelTellsOtherwise) {
  // Some CPU time, so that there is something to count.
  volatile double spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + 1;
  for (const bool list_fds : {false, true}) {
    SCOPED_TRACE(list_fds ? "descriptors listed" : "descriptors from the directory's size");
    const ProcessReader reader(
        {.self_dir = "/proc/self", .boot_time_seconds = std::nullopt, .list_fds = list_fds});
    const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
    const double cpu_before = cpuSeconds();
    const ProcessFigures figures = reader.Read();
    const double cpu_after = cpuSeconds();
    ASSERT_TRUE(figures.cpu_seconds.has_value());
    EXPECT_GT(*figures.cpu_seconds, 0);
    // The kernel counts the same time in ticks for stat, in microseconds for getrusage.
    EXPECT_GE(*figures.cpu_seconds, cpu_before - 2 * tick);
    EXPECT_LE(*figures.cpu_seconds, cpu_after + 2 * tick);

    unsigned long size_pages = 0;
    unsigned long resident_pages = 0;
    std::ifstream("/proc/self/statm") >> size_pages >> resident_pages;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    ASSERT_TRUE(figures.resident_memory_bytes.has_value());
    ASSERT_TRUE(figures.virtual_memory_bytes.has_value());
    EXPECT_NEAR(double(*figures.resident_memory_bytes), double(resident_pages * page), 4 << 20);
    EXPECT_EQ(*figures.virtual_memory_bytes, size_pages * page);
    EXPECT_GT(*figures.virtual_memory_bytes, *figures.resident_memory_bytes);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    EXPECT_EQ(figures.max_fds, uint64_t(files.rlim_cur));

    ASSERT_TRUE(figures.start_time_seconds.has_value());
    EXPECT_LE(*figures.start_time_seconds, kSeenRunning + tick);
    EXPECT_GT(*figures.start_time_seconds, kSeenRunning - 600);
    EXPECT_EQ(reader.Read().start_time_seconds, figures.start_time_seconds);

    // Listed here with one descriptor of the listing's own, which the reader does not count.
    const auto listed = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                      std::filesystem::directory_iterator());
    EXPECT_EQ(figures.open_fds, uint64_t(listed - 1));
    std::array<int, 2> pipes[3];
    for (auto& ends : pipes) ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const std::optional<uint64_t> with_pipes = reader.Read().open_fds;
    for (auto& ends : pipes) {
      ::close(ends[0]);
      ::close(ends[1]);
    }
    EXPECT_EQ(with_pipes, *figures.open_fds + 6);
    EXPECT_EQ(reader.Read().open_fds, figures.open_fds);
  }
}

}  // namespace
}  // namespace qor::metrics
