// Counter: a count that one thread adds to and any thread reads, for the counts a scrape sums.
//
// Each serving thread keeps counters of its own (on cache lines of its own: the owner lays them
// out), adds to them on the request path, and a scrape reads every thread's and adds them up.
// Only the owning thread may call Add(); Value() may be called from any thread at any time and
// sees every Add() of the owner sooner or later, never a torn value. An Add() is a relaxed load
// and store of the thread's own line: no lock, no locked instruction, no allocation, which is
// what an ordinary increment costs.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor::metrics {

class Counter {
 public:
  // Owner thread only: a read-modify-write that no other thread races, so it needs no atomic
  // increment.
  void Add(uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace qor::metrics
