// Microbenchmarks of a scrape of the metrics listener: the daemon's families written from their
// counts, the process's figures read from /proc/self, and both, as one scrape does them into a
// text kept from the scrape before. The target: a whole scrape well under a millisecond, with
// the descriptors of a loaded daemon open (the count of open descriptors is the one figure whose
// cost grows with the load), and the request path's counting at the cost of an increment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "http/system_calls.h"
#include "metrics/counter.h"
#include "metrics/durations.h"
#include "metrics/exposition.h"
#include "metrics/families.h"
#include "metrics/process.h"
#include "metrics/serving_counts.h"

namespace qor::metrics {
namespace {

DaemonCounts loadedCounts() {
  DaemonCounts counts;
  for (size_t i = 0; i < counts.requests.size(); ++i) counts.requests[i] = 123'456'789 * (i + 1);
  counts.tokens_issued = 98'765'432;
  counts.tokens_live = 1'000'000;
  counts.tokens_capacity = 1'000'000;
  counts.connections_accepted = 4'000'000'000;
  counts.connections_open = 20'000;
  for (size_t i = 0; i < counts.request_durations.buckets.size(); ++i) {
    counts.request_durations.buckets[i] = 1'000'000 * (i + 1);
  }
  counts.request_durations.sum_nanoseconds = 987'654'321'000;
  return counts;
}

// Opens `count` more descriptors for as long as it lives, as many as the limit allows with a
// few to spare for the reader's own.
class OpenDescriptors {
 public:
  explicit OpenDescriptors(int64_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr int64_t kSpare = 64;
    count = std::min<int64_t>(count, int64_t(limit.rlim_cur) - kSpare);
    for (int64_t i = 0; i < count; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~OpenDescriptors() {
    for (const int fd : fds_) ::close(fd);
  }
  OpenDescriptors(const OpenDescriptors&) = delete;
  OpenDescriptors& operator=(const OpenDescriptors&) = delete;
  size_t Count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

void BM_WriteDaemonFamilies(benchmark::State& state) {
  const DaemonCounts counts = loadedCounts();
  std::string text;
  for (auto _ : state) {
    text.clear();
    Exposition out(text);
    WriteDaemonFamilies(out, counts);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_WriteDaemonFamilies);

// The process's figures with range(0) more descriptors open; range(1) 1 lists the fd directory
// as kernels before 6.2 make the reader do, 0 takes its size where the kernel gives it.
void BM_ReadProcess(benchmark::State& state) {
  const OpenDescriptors open(state.range(0));
  const ProcessReader reader({.self_dir = "/proc/self",
                              .boot_time_seconds = std::nullopt,
                              .list_fds = state.range(1) != 0});
  std::string text;
  for (auto _ : state) {
    text.clear();
    Exposition out(text);
    reader.Write(out);
    benchmark::DoNotOptimize(text.data());
  }
  if (!reader.Read().open_fds) state.SkipWithError("the descriptors could not be counted");
  state.counters["descriptors"] = double(open.Count());
}
BENCHMARK(BM_ReadProcess)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({20'000, 0})
    ->Args({20'000, 1})
    ->Unit(benchmark::kMicrosecond);

// A whole scrape: four serving threads' counters summed, every family written, the process
// read; with 20,000 descriptors open, listed where range(0) is 1.
void BM_WholeScrape(benchmark::State& state) {
  const OpenDescriptors open(20'000);
  const ProcessReader reader({.self_dir = "/proc/self",
                              .boot_time_seconds = std::nullopt,
                              .list_fds = state.range(0) != 0});
  std::vector<DurationCounter> threads(4);
  for (auto& thread : threads) {
    for (uint64_t ns = 1'000; ns < 2'000'000'000; ns = ns * 3 / 2) thread.Observe(ns);
  }
  DaemonCounts counts = loadedCounts();
  std::string text;
  for (auto _ : state) {
    counts.request_durations = {};
    for (const auto& thread : threads) thread.AddTo(counts.request_durations);
    text.clear();
    Exposition out(text);
    WriteDaemonFamilies(out, counts);
    reader.Write(out);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_WholeScrape)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a request's counting costs its serving thread: its status counted, its duration
// observed, in a thread's counts as a Worker keeps them.
void BM_CountARequest(benchmark::State& state) {
  ServingCounts counts;
  uint64_t ns = 3'000;
  for (auto _ : state) {
    counts.http.Answered(200);
    counts.http.request_durations.Observe(ns);
    ns = ns * 7 % 1'000'003;
  }
  benchmark::DoNotOptimize(&counts);
}
BENCHMARK(BM_CountARequest);

// The clock a request's duration takes, read as a connection reads it (through the serving
// loop's seam): twice per request, after the recv and after the send.
void BM_ReadTheRequestClock(benchmark::State& state) {
  http::SystemCalls& calls = http::SystemCalls::Default();
  for (auto _ : state) {
    const uint64_t received = calls.MonotonicNanos();
    benchmark::DoNotOptimize(calls.MonotonicNanos() - received);
  }
}
BENCHMARK(BM_ReadTheRequestClock);

}  // namespace
}  // namespace qor::metrics
