// Locks that clang's thread-safety analysis understands: thin wrappers of std::mutex and
// std::shared_mutex, whose own declarations in libstdc++ carry no annotations, and the scoped
// holders to take them with.
//
// A MutexLock or WriterLock holds its lock exclusively from construction to destruction, a
// ReaderLock holds a SharedMutex shared. None can be copied, moved or released early, so a
// lock's extent is always a block that the reader can see.
//
// SharedMutex guards what every request reads (the tokens, the rate-limit store) and few write.
// One std::shared_mutex would make every reader write its one reader count, and on a host that
// serves from several CPUs that cache line would pass from CPU to CPU on every request. So it is
// one std::shared_mutex per CPU of the host (up to kMaxSharedMutexShards), each on its own lines:
// a reader takes its thread's shard alone, a writer takes them all, in order. A read costs what
// an uncontended lock costs; a write costs a lock per shard, which the writers here (a new token,
// a new client, the sweeps) can spare while the shards are few.
//
// Few they stay: the daemon reads from its serving threads (four at most) and its housekeeper,
// so shards past about that many have no reader of their own and only lengthen every write.
// With 64 (a 64-CPU host), four threads storing at once took 22 microseconds a store against
// 3.7 with 8, and a lone Create 3.6 against 2.4; and 64 locks held are all that the thread
// sanitizer's deadlock detector can track, so one more lock held beside a writer aborted the
// sanitizer build.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "utils/thread_annotations.h"

namespace qor::utils {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

inline constexpr size_t kMaxSharedMutexShards = 8;

namespace internal {

inline size_t SharedMutexShards() noexcept {
  static const size_t kShards = [] {
    const size_t cpus = std::thread::hardware_concurrency();
    return cpus == 0 ? 1 : cpus < kMaxSharedMutexShards ? cpus : kMaxSharedMutexShards;
  }();
  return kShards;
}

inline std::atomic<size_t> next_shard{0};

// Threads take shards in the order they first read, so on a host with a CPU for each, the
// serving threads have one each; beyond that they share.
inline size_t ThisThreadsShard() noexcept {
  static thread_local size_t shard = kMaxSharedMutexShards;
  if (shard == kMaxSharedMutexShards) {
    shard = next_shard.fetch_add(1, std::memory_order_relaxed) % SharedMutexShards();
  }
  return shard;
}

}  // namespace internal

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() {
    for (size_t i = 0; i < shards_count_; ++i) shards_[i].mu.lock();
  }
  void unlock() RELEASE() {
    for (size_t i = 0; i < shards_count_; ++i) shards_[i].mu.unlock();
  }
  // The thread that takes it shared gives it back, as std::shared_mutex demands: the same shard.
  void lock_shared() ACQUIRE_SHARED() { shards_[internal::ThisThreadsShard()].mu.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() {
    shards_[internal::ThisThreadsShard()].mu.unlock_shared();
  }

 private:
  // Two lines each: the CPU fetches lines in pairs, and a neighbour's reads would bounce them.
  struct alignas(128) Shard {
    std::shared_mutex mu;
  };
  const size_t shards_count_ = internal::SharedMutexShards();
  std::array<Shard, kMaxSharedMutexShards> shards_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace qor::utils
