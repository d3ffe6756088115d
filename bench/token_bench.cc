// Microbenchmarks of the per-request token work: issuing, checking a presented token and the
// header-pair rule that precedes both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exclusiveheaders/exclusiveheaders.h"
#include "http/header_map.h"
#include "token/manager.h"
#include "utils/memory.h"

namespace qor {
namespace {

// A benchmark that freed a million entries leaves the allocator to merge them at the next
// allocation: the next benchmark's first iterations would pay for it (a quick run once showed
// Create at 80 microseconds for 2). Those benchmarks hand the freed memory back on their way out.
void releaseWhatThisBenchmarkFreed() {
  utils::ReleaseFreedMemory();
}

long residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib * 1024;
}

// What one live token costs: the growth of resident memory over a million issued tokens. It
// runs first, before other benchmarks leave freed heap behind that would hide the growth.
void BM_MemoryPerToken(benchmark::State& state) {
  constexpr int kTokens = 1000000;
  for (auto _ : state) {
    auto store = std::make_unique<token::Manager>();
    long before = residentBytes();
    for (int i = 0; i < kTokens; ++i) (void)store->Create(21600);
    state.counters["bytes_per_token"] = double(residentBytes() - before) / kTokens;
  }
  releaseWhatThisBenchmarkFreed();
}
BENCHMARK(BM_MemoryPerToken)->Iterations(1)->Unit(benchmark::kMillisecond);

// The time the calling thread has run, which stops while the scheduler has it off the CPU.
std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The longest single hold of the store's write lock during a sweep of a store with a million
// live tokens: a request thread that needs the lock waits at most about this long. Each slice of
// the sweep is timed from before it takes the lock until after it has released it, so the
// figures are upper bounds. longest_hold_us is wall time: on a shared machine it includes any
// time the sweeping thread was preempted while holding, which no slice size can prevent, so
// p999_hold_us and longest_hold_cpu_us (the thread's own CPU time in its longest hold) are given
// beside it. The clock stands still at the instant the live tokens were issued; the variant with
// a million tokens issued a day earlier makes the sweep erase as many entries as it keeps.
// The dropped entries are freed between slices, outside the lock and the timing, as Cleanup
// does. sweep_ms is the whole sweep, lock releases and freeing included.
void BM_CleanupLongestHold(benchmark::State& state) {
  constexpr int kLive = 1000000;
  const int expired = int(state.range(0));
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  for (auto _ : state) {
    state.PauseTiming();
    token::Manager store(
        token::OsRandom, [&now] { return now; }, size_t(kLive + expired));
    const auto issue_at = now;
    now = issue_at - std::chrono::hours(24);
    for (int i = 0; i < expired; ++i) (void)store.Create(60);
    now = issue_at;
    for (int i = 0; i < kLive; ++i) (void)store.Create(21600);
    std::vector<double> holds_us;
    holds_us.reserve(store.Size() / token::Manager::kCleanupSliceBuckets * 4);
    state.ResumeTiming();
    using Micros = std::chrono::duration<double, std::micro>;
    Micros longest_cpu{0};
    size_t cursor = 0;
    token::Manager::Dropped dropped;
    dropped.reserve(2 * token::Manager::kCleanupSliceBuckets);
    const auto sweep_start = std::chrono::steady_clock::now();
    for (bool more = true; more;) {
      const auto cpu_start = threadCpuTime();
      const auto start = std::chrono::steady_clock::now();
      more = store.CleanupSlice(cursor, dropped);
      holds_us.push_back(Micros(std::chrono::steady_clock::now() - start).count());
      longest_cpu = std::max<Micros>(longest_cpu, threadCpuTime() - cpu_start);
      dropped.clear();
    }
    const Micros sweep = std::chrono::steady_clock::now() - sweep_start;
    std::sort(holds_us.begin(), holds_us.end());
    state.counters["longest_hold_us"] = holds_us.back();
    state.counters["p999_hold_us"] = holds_us[holds_us.size() * 999 / 1000];
    state.counters["longest_hold_cpu_us"] = longest_cpu.count();
    state.counters["slices"] = double(holds_us.size());
    state.counters["sweep_ms"] = sweep.count() / 1000;
    if (store.Size() != size_t{kLive}) state.SkipWithError("the sweep left a wrong count");
  }
  releaseWhatThisBenchmarkFreed();
}
BENCHMARK(BM_CleanupLongestHold)
    ->Arg(0)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Issuing includes the random draw, the encoding, the hash and the locked map store; the store
// grows by one entry per iteration, as it does in service.
void BM_Create(benchmark::State& state) {
  token::Manager store;
  for (auto _ : state) {
    utils::Result<token::Manager::Created> created = store.Create(21600);
    benchmark::DoNotOptimize(created->text.data());
  }
}
BENCHMARK(BM_Create);

// Issuing at the bound: each new token lets go the oldest one never presented and takes over its
// entry, in a store of a million where every tenth token was presented (those it steps over).
void BM_CreateAtTheBound(benchmark::State& state) {
  {
    token::Manager store;
    for (size_t i = 0; i < token::kMaxTokens; ++i) {
      utils::Result<token::Manager::Created> created = store.Create(21600);
      if (i % 10 == 0) store.Validate(created->text);
    }
    for (auto _ : state) {
      utils::Result<token::Manager::Created> created = store.Create(21600);
      benchmark::DoNotOptimize(created->text.data());
    }
    if (store.Size() != token::kMaxTokens || store.Refused() != 0) {
      state.SkipWithError("the store left its bound or refused");
    }
  }
  releaseWhatThisBenchmarkFreed();
}
BENCHMARK(BM_CreateAtTheBound);

// A store holding many live tokens, so the lookup touches memory the way a busy daemon does.
constexpr int kStoredTokens = 100000;

void BM_Validate_Valid(benchmark::State& state) {
  token::Manager store;
  std::vector<std::string> tokens;
  tokens.reserve(kStoredTokens);
  for (int i = 0; i < kStoredTokens; ++i) tokens.push_back(store.Create(21600)->text);
  size_t i = 0;
  for (auto _ : state) {
    bool valid = store.Validate(tokens[i]);
    benchmark::DoNotOptimize(valid);
    if (++i == tokens.size()) i = 0;
  }
}
BENCHMARK(BM_Validate_Valid);

void BM_Validate_Unknown(benchmark::State& state) {
  token::Manager store;
  for (int i = 0; i < kStoredTokens; ++i) (void)store.Create(21600);
  const std::string unknown(43, 'A');
  for (auto _ : state) {
    bool valid = store.Validate(unknown);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_Validate_Unknown);

// The token pair against the headers a typical client request carries.
void BM_CheckPair(benchmark::State& state) {
  const exclusiveheaders::Config pair =
      exclusiveheaders::Config::Make("X-aws-ec2-metadata-token", "X-token");
  http::HeaderMap headers;
  headers.Add("Host", "169.254.169.254");
  headers.Add("User-Agent", "curl/7.88.1");
  headers.Add("Accept", "*/*");
  headers.Add("X-Aws-Ec2-Metadata-Token", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  for (auto _ : state) {
    exclusiveheaders::Config::Result result = pair.Check(headers);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CheckPair);

}  // namespace
}  // namespace qor
