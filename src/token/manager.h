// The token store: issues random access tokens and answers whether a presented token is valid.
//
// A token text is 32 bytes from a cryptographically secure random source, encoded as unpadded
// base64url: always 43 characters of A-Z, a-z, 0-9, "-" and "_", never "=". The store keeps
// only the SHA-256 digest of that text (its key) and the instant it expires, a reading of the
// monotonic clock; the text itself goes to the caller and is never kept, so a dump of the
// store's memory yields no usable token. Everything lives in memory and dies with the process.
//
// Failures: Create fails when the random source fails ("failed to read random bytes") or the
// digest cannot be made ("failed to hash token"), and then stores nothing. A store at its bound
// that refuses a token is no failure but an answer (Created::full). Validate never fails: an
// empty, unknown, altered or expired text is simply not valid.
//
// The bound: the store holds at most its capacity (kMaxTokens in the daemon), whatever the number
// of clients, since every source address may ask for tokens. A token that was issued and never
// presented is the cheapest to let go, and one that a client has presented must keep working
// until it expires: so a Create that finds the store full lets go the oldest token never
// presented (after one that has expired, if it comes first), and only when every stored token
// has been presented is it refused (Created::full), until expiry and the sweep make room. A flood
// of tokens nobody uses so crowds out only its own kind, oldest first. The tokens let go and the
// requests refused are counted; the caller reports them (the store logs nothing).
//
// Thread model: one Manager is shared by every request thread. It owns one reader/writer lock,
// `mu_`, which guards `tokens_` and the queue of tokens never presented, and nothing else.
// Create takes it for writing around the map store (and, at the bound, the letting go of one
// token, stepping over at most kMaxQueueSteps presented ones in the queue); Validate takes it for
// reading around the single map lookup, so lookups run in parallel and wait only for a store. A
// token's mark of having been presented is an atomic in its entry, set by Validate under the read
// side and read by writers under the write side. Cleanup takes the lock for writing once per slice
// of its sweep, never for the whole table, so no request waits longer than one slice. Random bytes,
// encoding, hashing and clock readings all happen outside the lock, no operation calls another
// while holding it, and no other lock is ever taken, so there is no lock order to keep. The counts
// of tokens issued, let go and refused are atomics of their own, outside the lock: they are
// statistics, read apart from the table, so they need no ordering with the stores and are counted
// relaxed. The annotations below let clang check all of this at compile time. The random source and
// clock given to the constructor must themselves be safe to call from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "token/random.h"
#include "utils/error.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/store_hooks.h"
#include "utils/thread_annotations.h"

namespace qor::token {

// The seam for the clock, so that tests can inject one that jumps (random.h has the one for the
// random source, which tests make fail).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The monotonic clock (CLOCK_MONOTONIC): setting the wall clock never moves it.
std::chrono::steady_clock::time_point SteadyNow();

// The inclusive range of a token's lifetime, in whole seconds.
inline constexpr int64_t minTTLSeconds = 1, maxTTLSeconds = 21600;

// The most tokens the daemon's store holds: about 90 MiB of entries and table (the daemon at 97
// MiB in all, bench/token_memory.py), well within the memory its deployments give it. Past it a
// token request lets go the oldest token never presented, or, when every stored token has been
// presented, is answered 503.
inline constexpr size_t kMaxTokens = 1'000'000;

// How often the daemon sweeps expired tokens while any are stored: the longest that an expired
// token's room stays taken, and so what a request refused at the bound is told to wait.
inline constexpr std::chrono::seconds kCleanupPeriod{60};

// A token's key: the SHA-256 digest of its text's bytes, kept binary to keep each entry small.
using TokenKey = std::array<unsigned char, 32>;

// The key's printed form: 64 lower-case hex digits, high nibble first, digest bytes in order.
std::string ToHex(const TokenKey& key);

// What generateToken makes: the text handed to the client and the key the store keeps.
struct _token {
  std::string Token;
  TokenKey HashedToken{};
};

// Draws 32 bytes from `random` and returns the token text and its key; fails as Create does.
// Internal to the store; declared here so tests can reach it.
utils::Result<_token> generateToken(const RandomSource& random);

class Manager {
 private:
  // The key is already uniformly random, so any eight of its bytes are a perfect hash.
  struct KeyHash {
    size_t operator()(const TokenKey& key) const noexcept;
  };
  struct Entry;
  using Item = std::pair<const TokenKey, Entry>;
  // What the store keeps of a token besides its key. `older` and `newer` link the queue of
  // tokens not known to have been presented, oldest first; both are null once the entry has left
  // it. An entry that Validate has marked `presented` may still be queued until a writer comes
  // across it: Validate may not change the queue, which only the write side of the lock guards.
  // The mark lies beside the key and the expiry, so that Validate reads one cache line.
  struct Entry {
    std::chrono::steady_clock::time_point expiry{};
    mutable std::atomic<bool> presented{false};
    Item* older = nullptr;
    Item* newer = nullptr;
  };

 public:
  // `capacity` is the most tokens the store holds (see the top of this file); tests give a small
  // one.
  explicit Manager(RandomSource random = OsRandom, Clock clock = SteadyNow,
                   size_t capacity = kMaxTokens);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Created {
    std::string text;  // the token's text, for the client; the store keeps only its key
    std::chrono::steady_clock::time_point expiry{};
    // Refused at the bound: no stored token could be let go, since they have all been
    // presented. The text is empty and the instant zero; nothing was stored.
    bool full = false;
  };

  // Issues a token that lives `ttl_seconds`, clamped into [minTTLSeconds, maxTTLSeconds]
  // without complaint (callers that must reject such values do so first). The clock is read
  // once; the expiry returned is the one stored. At the bound, and on failure, see the top of
  // this file.
  utils::Result<Created> Create(int64_t ttl_seconds) EXCLUDES(mu_);

  // True exactly when `token` was issued by this store and the clock has not yet reached its
  // expiry. The text is hashed as presented: not trimmed, case-folded or decoded first. An
  // empty text is rejected without hashing or locking. A stored token it finds is marked as
  // presented, and is never let go at the bound from then on. Allocates nothing.
  bool Validate(std::string_view token) const EXCLUDES(mu_);

  // Drops the entries whose expiry has passed. Since the clock never runs backwards, those
  // entries could never validate again, so Cleanup never changes what Validate accepts. It runs
  // as CleanupSlice from cursor 0 until that returns false. After one that dropped many, the
  // table is rehashed to fit what is left (when little is) and the freed memory goes back to
  // the system (utils/memory.h), so that a burst's high-water mark does not stay. An entry stored
  // while it runs may be visited twice or only by the next Cleanup; none that is live is ever
  // dropped. Entries it finds presented leave the queue of those never presented, so that a
  // Create at the bound seldom has to step over one.
  void Cleanup() EXCLUDES(mu_);

  using Table = std::unordered_map<TokenKey, Entry, KeyHash>;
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
  // The most tokens the store holds.
  size_t Capacity() const noexcept { return capacity_; }
  // The tokens Create has stored since the store was made (failed attempts are not counted).
  uint64_t Issued() const noexcept { return issued_.load(std::memory_order_relaxed); }
  // Live tokens never presented that a Create at the bound let go, since the store was made.
  uint64_t LetGo() const noexcept { return let_go_.load(std::memory_order_relaxed); }
  // Creates refused at the bound (Created::full) since the store was made.
  uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

  // What the store calls, outside the lock: `sweep_due` after each token is stored (a sweep has
  // work from then on), `bound_reached` whenever a Create lets a live token go or is refused at
  // the bound (LetGo() or Refused() has grown). Set once, from any thread, also while requests
  // run; false when set before (utils/store_hooks.h).
  [[nodiscard]] bool SetHooks(utils::StoreHooks::Calls calls) {
    return hooks_.Set(std::move(calls));
  }

 private:
  // The most queued entries a Create steps over (presented or expired ones, which it takes out
  // of the queue) to find one to let go: a bound on its hold of the lock. Should they all have
  // been presented and more follow, that Create is refused although one further on might have
  // been let go; the next goes on from there. The sweep takes presented entries out of the
  // queue once a minute, so such a run is rare.
  static constexpr size_t kMaxQueueSteps = 1024;

  void enqueue(Item& item) REQUIRES(mu_);
  void dequeue(Item& item) REQUIRES(mu_);
  // At the bound: takes out of the table the oldest queued entry that has expired or was never
  // presented, and tells which (`let_go`: it was live). Empty when none was found within
  // kMaxQueueSteps.
  Table::node_type makeRoom(std::chrono::steady_clock::time_point now, bool& let_go) REQUIRES(mu_);

  const RandomSource random_;
  const Clock clock_;
  const size_t capacity_;
  utils::StoreHooks hooks_;
  std::atomic<uint64_t> issued_{0};
  std::atomic<uint64_t> let_go_{0};
  std::atomic<uint64_t> refused_{0};
  mutable utils::SharedMutex mu_;
  Table tokens_ GUARDED_BY(mu_);
  // The queue's ends, as the links of an entry of no token that stands before the oldest and
  // after the newest: an empty queue links it to itself.
  Item queue_ GUARDED_BY(mu_);
};

// A new, empty store on the operating system's random source and monotonic clock.
std::unique_ptr<Manager> New();

}  // namespace qor::token
