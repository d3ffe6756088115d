#include "utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qor::utils {
namespace {

// A reader thread for every shard: threads take shards in turn, so as many new threads as there
// are shards hold one each, whichever shard the turn starts at; with fewer, a writer that left
// out the last shard would pass on any host with more CPUs than readers. A writer that left any
// of them out lets that shard's reader see its two steps apart (and the thread sanitizer sees
// the race). The readers yield between reads and the writer within its hold, so that on a host
// of few CPUs the writer is not kept waiting for a reader preempted under its lock, nor that
// reader for a CPU: spinning readers made this take a minute on two CPUs.
TEST(SharedMutexTest, AWriterExcludesTheReadersOfEveryThread) {
  struct Pair {
    SharedMutex mu;
    int first GUARDED_BY(mu) = 0;
    int second GUARDED_BY(mu) = 0;
  } pair;
  const size_t readers_count = internal::SharedMutexShards();
  constexpr int kWrites = 2000;
  std::atomic<size_t> started{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (size_t r = 0; r < readers_count; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      while (!done.load(std::memory_order_relaxed)) {
        {
          ReaderLock lock(pair.mu);
          if (pair.first != pair.second) torn.fetch_add(1, std::memory_order_relaxed);
        }
        std::this_thread::yield();
      }
    });
  }
  while (started.load() < readers_count) std::this_thread::yield();
  for (int i = 1; i <= kWrites; ++i) {
    WriterLock lock(pair.mu);
    pair.first = i;
    // Long enough between the two steps for a reader let in to see them apart, and a chance for
    // one waiting for a CPU to run in between.
    for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    std::this_thread::yield();
    pair.second = i;
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  ReaderLock lock(pair.mu);
  EXPECT_EQ(pair.first, kWrites);
  EXPECT_EQ(pair.second, kWrites);
}

}  // namespace
}  // namespace qor::utils
