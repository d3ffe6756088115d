// The token store: issues random access tokens and answers whether a presented token is valid.
//
// A token text is 32 bytes from a cryptographically secure random source, encoded as unpadded
// base64url: always 43 characters of A-Z, a-z, 0-9, "-" and "_", never "=". The store keeps
// only the SHA-256 digest of that text (its key) and the instant it expires, a reading of the
// monotonic clock; the text itself goes to the caller and is never kept, so a dump of the
// store's memory yields no usable token. Everything lives in memory and dies with the process.
//
// Failures: the random source is the only thing that can fail. Create then returns an empty
// text, the zero instant and the error, and stores nothing. Validate never fails: an empty,
// unknown, altered or expired text is simply not valid.
//
// Thread model: one Manager is shared by every request thread. It owns one reader/writer lock,
// `mu_`, which guards `tokens_` and nothing else. Create takes it for writing around the single
// map store; Validate takes it for reading around the single map lookup, so lookups run in
// parallel and wait only for a store; Cleanup takes it for writing once per slice of its sweep,
// never for the whole table, so no request waits longer than one slice. Random
// bytes, encoding, hashing and clock readings all happen outside the lock, no operation calls
// another while holding it, and no other lock is ever taken, so there is no lock order to keep.
// The count of tokens issued is an atomic of its own, outside the lock: it is a statistic, read
// apart from the table, so it needs no ordering with the stores and is counted relaxed.
// The annotations below let clang check all of this at compile time.
// The random source and clock given to the constructor must themselves be safe to call from
// several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace qor::token {

// Seams for the operating system, so tests can inject a clock that jumps and a source that fails.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Fills the whole span; returns false when it could not.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The process's cryptographically secure random source (OpenSSL's RAND_bytes).
bool OsRandom(std::span<unsigned char> out);
// The monotonic clock (CLOCK_MONOTONIC): setting the wall clock never moves it.
std::chrono::steady_clock::time_point SteadyNow();

// The inclusive range of a token's lifetime, in whole seconds.
inline constexpr int64_t minTTLSeconds = 1, maxTTLSeconds = 21600;

// A token's key: the SHA-256 digest of its text's bytes, kept binary to keep each entry small.
using TokenKey = std::array<unsigned char, 32>;

// The key's printed form: 64 lower-case hex digits, high nibble first, digest bytes in order.
std::string ToHex(const TokenKey& key);

// What generateToken makes: the text handed to the client and the key the store keeps.
struct _token {
  std::string Token;
  TokenKey HashedToken{};
};

// Draws 32 bytes from `random` and returns the token text and its key. When `random` reports a
// failure the record is empty and the error says so. Internal to the store; declared here so
// tests can reach it.
std::pair<_token, utils::Error> generateToken(const RandomSource& random);

class Manager {
 private:
  // The key is already uniformly random, so any eight of its bytes are a perfect hash.
  struct KeyHash {
    size_t operator()(const TokenKey& key) const noexcept;
  };

 public:
  explicit Manager(RandomSource random = OsRandom, Clock clock = SteadyNow);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Created {
    std::string token;
    std::chrono::steady_clock::time_point expiry{};
    utils::Error err;
  };

  // Issues a token that lives `ttl_seconds`, clamped into [minTTLSeconds, maxTTLSeconds]
  // without complaint (callers that must reject such values do so first). The clock is read
  // once; the expiry returned is the one stored. On failure see the top of this file.
  Created Create(int64_t ttl_seconds) EXCLUDES(mu_);

  // True exactly when `token` was issued by this store and the clock has not yet reached its
  // expiry. The text is hashed as presented: not trimmed, case-folded or decoded first. An
  // empty text is rejected without hashing or locking. Allocates nothing.
  bool Validate(std::string_view token) const EXCLUDES(mu_);

  // Drops the entries whose expiry has passed. Since the clock never runs backwards, those
  // entries could never validate again, so Cleanup never changes what Validate accepts. It runs
  // as CleanupSlice from cursor 0 until that returns false. After one that dropped many, the
  // table is rehashed to fit what is left (when little is) and the freed memory goes back to
  // the system (utils/memory.h), so that a burst's high-water mark does not stay. An entry stored
  // while it runs may be visited twice or only by the next Cleanup; none that is live is ever
  // dropped.
  void Cleanup() EXCLUDES(mu_);

  using Table = std::unordered_map<TokenKey, std::chrono::steady_clock::time_point, KeyHash>;
  // Entries taken out of the table by a sweep, freed when the caller clears or drops them.
  using Dropped = std::vector<Table::node_type>;

  // One bounded piece of Cleanup: reads the clock, then under one hold of the write lock moves
  // the expired entries of the next kCleanupSliceBuckets buckets from `cursor` on into
  // `dropped`, and moves `cursor` past them. Returns false once `cursor` has passed the last
  // bucket. The entries are freed by the caller, outside the lock: freeing many small blocks
  // can make the allocator consolidate or hand memory back to the system, which would lengthen
  // the hold many times over. Public so that a benchmark can time a single hold and a test can
  // store entries between holds.
  bool CleanupSlice(size_t& cursor, Dropped& dropped) EXCLUDES(mu_);

  // At about one entry per bucket this keeps a hold well under a millisecond even when every
  // entry in the slice is expired (see bench/token_bench.cc).
  static constexpr size_t kCleanupSliceBuckets = 512;

  // The number of entries stored, expired ones included until Cleanup drops them.
  size_t Size() const EXCLUDES(mu_);
  // The table's bucket count: what its index costs (8 bytes a bucket) besides the entries.
  size_t Buckets() const EXCLUDES(mu_);
  // The tokens Create has stored since the store was made (failed attempts are not counted).
  uint64_t Issued() const noexcept { return issued_.load(std::memory_order_relaxed); }

  // Called, outside the lock, after each token is stored: a sweep is due from then on. Set
  // before the first Create.
  void SetCreateHook(std::function<void()> hook) { create_hook_ = std::move(hook); }

 private:
  const RandomSource random_;
  const Clock clock_;
  std::function<void()> create_hook_;
  std::atomic<uint64_t> issued_{0};
  mutable utils::SharedMutex mu_;
  Table tokens_ GUARDED_BY(mu_);
};

// A new, empty store on the operating system's random source and monotonic clock.
std::unique_ptr<Manager> New();

}  // namespace qor::token
