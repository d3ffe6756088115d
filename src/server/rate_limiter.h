// The per-client rate limit that runs in front of every route.
//
// ClientRateLimit counts each client (its IP address, port ignored) against rateLimitMax requests
// per window of rateLimitWindow seconds of the wall clock; the sixth request of a window is
// answered 429 with "Retry-After". A request that a handler behind the limiter fails (an answer of
// 400 or more, set on the context or returned as an error) is not counted; the route table's own
// 404 and 405, when no route takes the request, are (rate_limiter.cc says why). Answers that pass
// carry X-RateLimit-Limit, -Remaining and -Reset.
//
// The bound: the store holds at most its capacity (kMaxClients in the daemon), whatever the
// number of addresses clients send from. Below it nothing changes. A new address that finds it
// full is answered 429 with "Retry-After: 1" and is not stored; but first the entries whose
// window has ended (dead weight: their client's next request would start afresh) are dropped,
// once per second of the clock, so the store is only full when it holds that many clients in
// their current window, and then every one of those windows ends within the second. The clients
// already stored go on being counted exactly. The requests so refused are counted.
//
// Thread model: any number of request tasks call the limiter at once, and the sweep runs beside
// them. A reader/writer lock, `mu_`, guards the entry store: a request takes it shared to find
// its client's entry and exclusive only to store a client not yet there; the sweep takes it
// exclusive. An entry's window and its count are one atomic word, so each counting step (roll the
// window over when it has ended, count) and each take-back of a failed request (only from the
// window it was counted in) is one compare-and-swap, with the clock read just before it: the
// steps are atomic with respect to each other, and no request of a busy client waits for
// another's. The sweep deletes, under the exclusive lock, the entries whose window has ended; an
// entry is never deleted while a request holds it. Nothing else is locked while `mu_` is held,
// and the hooks run outside it.
//
// The counter map is keyed by addresses that clients choose, and a client that holds many of
// them could aim them all at one bucket, lengthening the chain every request walks under the
// limiter's lock. Its hash is therefore SipHash under a secret drawn once, when the limiter is
// built, from the random source it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/context.h"
#include "token/random.h"
#include "utils/mutex.h"
#include "utils/siphash.h"
#include "utils/store_hooks.h"
#include "utils/thread_annotations.h"

namespace qor::server {

inline constexpr int64_t rateLimitMax = 5;
inline constexpr uint32_t rateLimitWindow = 1;  // seconds
inline constexpr bool skipFailedRequests = true;

// The most clients the daemon's rate limit keeps count of at once: about 5 MiB, and a sweep's
// hold of its lock of a few milliseconds. Past it a request from an address not counted in the
// current second is answered 429. No host has that many clients in one second; only a flood of
// addresses reaches it.
inline constexpr size_t kMaxClients = 65536;

// The counter map's hash: SipHash-1-3 of the 16 address bytes under `key`.
class PeerHash {
 public:
  explicit PeerHash(const utils::SipKey& key) noexcept : key_(key) {}
  size_t operator()(const http::PeerAddress& a) const noexcept;

 private:
  utils::SipKey key_;
};

class ClientRateLimit {
 public:
  // `wall_seconds` reads the wall clock in whole seconds since the Unix epoch; tests replace it.
  // `random` yields the hash secret. Should it fail, the secret is made from the clock and the
  // limiter's address: guessable, but the limiter still counts every client exactly.
  // `capacity` is the most clients stored (see the top of this file); tests give a small one.
  explicit ClientRateLimit(std::function<uint32_t()> wall_seconds = {},
                           const token::RandomSource& random = token::OsRandom,
                           size_t capacity = kMaxClients);

  // The handler.
  http::StatusError operator()(http::Context& ctx) EXCLUDES(mu_);

  // Forgets the entries whose lifetime has passed; true while entries remain, which a later sweep
  // will have to look at. Meant to run once a second while it returns true. After a sweep that
  // forgot many, the store is rehashed to fit what is left (when little is) and the freed memory
  // goes back to the system (utils/memory.h).
  bool Sweep() EXCLUDES(mu_);
  // What the limiter calls, outside its lock: `sweep_due` whenever an entry for a client not in
  // the store is stored (the moment a sweep has work again), `bound_reached` whenever a request
  // is refused because the store is full (RefusedAtBound() has grown). Set once, from any
  // thread, also while requests run; false when set before (utils/store_hooks.h).
  [[nodiscard]] bool SetHooks(utils::StoreHooks::Calls calls) {
    return hooks_.Set(std::move(calls));
  }

  // The seconds clock: whole seconds of the wall clock, read when needed rather than ticked, so
  // that an idle limiter needs no timer.
  uint32_t Now() const { return wall_seconds_(); }
  size_t Size() const EXCLUDES(mu_);
  // The store's bucket count: what its index costs (8 bytes a bucket) besides the entries.
  size_t Buckets() const EXCLUDES(mu_);
  // The most clients stored.
  size_t Capacity() const noexcept { return capacity_; }
  // The requests answered 429 since the limiter was made, those refused at the bound included.
  // A relaxed count: exact once the requests have returned, and never ahead of them.
  uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // The requests answered 429 because the store was full, since the limiter was made.
  uint64_t RefusedAtBound() const noexcept {
    return refused_at_bound_.load(std::memory_order_relaxed);
  }
  // The hash the counter map uses; exposed for tests.
  PeerHash Hash() const EXCLUDES(mu_) {
    utils::ReaderLock lock(mu_);
    return store_.hash_function();
  }

 private:
  // A client's window and count in one word: the window's end (a seconds-clock value; 0, no
  // window yet) in the high half, the requests counted in it in the low half.
  struct Stored {
    mutable std::atomic<uint64_t> state{0};
  };
  struct Counted {
    uint32_t window_end = 0;
    uint32_t hits = 0;
    uint32_t now = 0;       // the clock as read for the count
    bool inserted = false;  // the key was new to the store
    bool full = false;      // the key was new and the store full: nothing was counted
  };
  // One counting step on an entry's word.
  static Counted countIn(std::atomic<uint64_t>& state, uint32_t now) noexcept;
  // Counts one request of `key`, storing the key if it is new and there is room.
  Counted count(const http::PeerAddress& key) EXCLUDES(mu_);
  // Whether a new key may be stored at `now`: below the capacity, or once the entries whose
  // window has ended are dropped, which is tried once per value of the clock (until it moves on,
  // none can end).
  bool makeRoom(uint32_t now) REQUIRES(mu_);
  // Takes back one request of `key` counted in the window that ends at `window_end`, if that
  // window is still the entry's.
  void takeBack(const http::PeerAddress& key, uint32_t window_end) EXCLUDES(mu_);

  std::function<uint32_t()> wall_seconds_;
  utils::StoreHooks hooks_;
  const std::string limit_text_;
  const size_t capacity_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> refused_at_bound_{0};

  mutable utils::SharedMutex mu_;
  std::unordered_map<http::PeerAddress, Stored, PeerHash> store_ GUARDED_BY(mu_);
  // The clock's value when makeRoom last dropped the ended windows; 0: never.
  uint32_t room_made_at_ GUARDED_BY(mu_) = 0;
};

// The process-wide rate limit, built during static initialisation: start-up hands it to Start,
// which installs it in front of every route. Nothing else reaches it by this name.
extern ClientRateLimit rateLimiter;

}  // namespace qor::server
