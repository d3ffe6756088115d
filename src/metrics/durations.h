// The request duration histogram: its buckets, and the counts one serving thread keeps of it.
//
// A request's duration runs from the last byte of it read to the last byte of its answer
// written. What that costs here (doc/benchmarks.md): a few microseconds of the daemon's own work
// for a request answered in the pass that read it, more when it waits for its turn behind a full
// batch, and up to whatever a client that does not read its answer makes it wait. So the bounds
// run from 2 microseconds to a second in steps of 1, 2, 5: fine enough where requests are served,
// and a second is already a client or a host in trouble; beyond it the +Inf bucket counts.
//
// DurationCounter is a serving thread's own (counter.h: one writer, any reader); a scrape adds
// every thread's into one DurationCounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "metrics/counter.h"

namespace qor::metrics {

// The upper bounds of the buckets, inclusive, in nanoseconds; ascending.
inline constexpr std::array<uint64_t, 18> kRequestDurationBoundsNs = {
    2'000,      5'000,      10'000,      20'000,      50'000,      100'000,
    200'000,    500'000,    1'000'000,   2'000'000,   5'000'000,   10'000'000,
    20'000'000, 50'000'000, 100'000'000, 200'000'000, 500'000'000, 1'000'000'000,
};
// The same bounds in seconds, as the exposition writes them.
inline constexpr std::array<double, kRequestDurationBoundsNs.size()> kRequestDurationBounds = [] {
  std::array<double, kRequestDurationBoundsNs.size()> seconds{};
  for (size_t i = 0; i < seconds.size(); ++i)
    seconds[i] = double(kRequestDurationBoundsNs[i]) / 1e9;
  return seconds;
}();
// One bucket per bound, and the last for what lies above every bound.
inline constexpr size_t kRequestDurationBuckets = kRequestDurationBoundsNs.size() + 1;

// The bucket of a duration: the first whose bound it does not exceed.
constexpr size_t RequestDurationBucket(uint64_t nanoseconds) noexcept {
  size_t bucket = 0;
  while (bucket < kRequestDurationBoundsNs.size() && nanoseconds > kRequestDurationBoundsNs[bucket])
    ++bucket;
  return bucket;
}

// The histogram's counts summed over the threads: per bucket, not accumulated (the exposition
// accumulates them), and the total of the durations.
struct DurationCounts {
  std::array<uint64_t, kRequestDurationBuckets> buckets{};
  uint64_t sum_nanoseconds = 0;
};

class DurationCounter {
 public:
  // Owner thread only.
  void Observe(uint64_t nanoseconds) noexcept {
    buckets_[RequestDurationBucket(nanoseconds)].Add();
    sum_nanoseconds_.Add(nanoseconds);
  }

  // Any thread: adds this thread's counts into `total`. Read while the owner observes, a
  // bucket may already count a request whose duration the sum does not hold yet, or (an
  // observation between the buckets' reads and the sum's) the sum may hold a duration no bucket
  // read counts; the next scrape has both.
  void AddTo(DurationCounts& total) const noexcept {
    for (size_t i = 0; i < buckets_.size(); ++i) total.buckets[i] += buckets_[i].Value();
    total.sum_nanoseconds += sum_nanoseconds_.Value();
  }

 private:
  std::array<Counter, kRequestDurationBuckets> buckets_;
  Counter sum_nanoseconds_;
};

}  // namespace qor::metrics
