#include "metrics/durations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "metrics/counter.h"
#include "metrics/exposition.h"

namespace qor::metrics {
namespace {

// A bound is inclusive: a duration exactly on it is counted in its bucket, the next
// nanosecond in the next one.
TEST(RequestDurationTest, PutsADurationInTheFirstBucketWhoseBoundItDoesNotExceed) {
  struct Case {
    const char* label;
    uint64_t nanoseconds;
    size_t bucket;
  };
  const Case cases[] = {
      {"nothing", 0, 0},
      {"on the first bound", 2'000, 0},
      {"just past it", 2'001, 1},
      {"a typical request", 8'500, 2},
      {"on a middle bound", 1'000'000, 8},
      {"on the last bound", 1'000'000'000, 17},
      {"past every bound", 1'000'000'001, 18},
      {"the longest there is", std::numeric_limits<uint64_t>::max(), 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RequestDurationBucket(c.nanoseconds), c.bucket);
  }
  EXPECT_EQ(kRequestDurationBuckets, kRequestDurationBoundsNs.size() + 1);
}

// The bounds as a scrape names them: the nanoseconds in seconds, in the form other exporters
// use, from 2 microseconds to a second.
TEST(RequestDurationTest, NamesItsBoundsInSeconds) {
  std::string text;
  Exposition out(text);
  out.Family("d", Type::kHistogram, "D.");
  out.Histogram({}, kRequestDurationBounds, {}, 0);
  std::string bounds;
  for (size_t at = text.find("le=\""); at != std::string::npos; at = text.find("le=\"", at)) {
    at += 4;
    bounds += text.substr(at, text.find('"', at) - at) + " ";
  }
  EXPECT_EQ(bounds,
            "2e-06 5e-06 1e-05 2e-05 5e-05 0.0001 0.0002 0.0005 0.001 0.002 0.005 0.01 0.02 0.05 "
            "0.1 0.2 0.5 1 +Inf ");
}

TEST(RequestDurationTest, AddsEveryThreadsCountsAndDurations) {
  DurationCounter first;
  DurationCounter second;
  first.Observe(1'500);
  first.Observe(2'500'000'000);
  second.Observe(1'500);
  second.Observe(30'000);
  DurationCounts total;
  first.AddTo(total);
  second.AddTo(total);
  EXPECT_EQ(total.buckets[0], 2u);
  EXPECT_EQ(total.buckets[RequestDurationBucket(30'000)], 1u);
  EXPECT_EQ(total.buckets[kRequestDurationBuckets - 1], 1u);
  EXPECT_EQ(total.sum_nanoseconds, 1'500u + 2'500'000'000u + 1'500u + 30'000u);
}

// One thread counts while another reads: a reader sees each count grow and never go back, and
// once the writer is done, every count. (Under ThreadSanitizer, also that nothing races.)
TEST(CounterTest, IsReadWhileItsOwnerAddsToIt) {
  constexpr uint64_t kAdds = 200'000;
  Counter counter;
  DurationCounter durations;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (uint64_t i = 0; i < kAdds; ++i) {
      counter.Add();
      durations.Observe(1'000);
    }
    done = true;
  });
  uint64_t last = 0;
  uint64_t went_back = 0;
  while (!done) {
    const uint64_t now = counter.Value();
    went_back += now < last ? 1 : 0;
    last = now;
    DurationCounts total;
    durations.AddTo(total);
    went_back += total.buckets[0] > kAdds ? 1 : 0;
  }
  owner.join();
  EXPECT_EQ(went_back, 0u);
  EXPECT_EQ(counter.Value(), kAdds);
  DurationCounts total;
  durations.AddTo(total);
  EXPECT_EQ(total.buckets[0], kAdds);
  EXPECT_EQ(total.sum_nanoseconds, kAdds * 1'000);
}

}  // namespace
}  // namespace qor::metrics
