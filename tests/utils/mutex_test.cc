#include "utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qor::utils {
namespace {

// Readers on threads of their own hold shards of their own; a writer that left any of them out
// would let that reader see its two steps apart (and the thread sanitizer would see the race).
TEST(SharedMutexTest, AWriterExcludesTheReadersOfEveryThread) {
  struct Pair {
    SharedMutex mu;
    int first GUARDED_BY(mu) = 0;
    int second GUARDED_BY(mu) = 0;
  } pair;
  constexpr int kReaders = 6;
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      while (!done.load(std::memory_order_relaxed)) {
        ReaderLock lock(pair.mu);
        if (pair.first != pair.second) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (started.load() < kReaders) std::this_thread::yield();
  for (int i = 1; i <= kWrites; ++i) {
    WriterLock lock(pair.mu);
    pair.first = i;
    // Long enough between the two steps for a reader let in to see them apart.
    for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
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
