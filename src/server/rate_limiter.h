// The per-client rate limit that runs in front of every route.
//
// RateLimiter counts each client (its IP address, port ignored) against rateLimitMax requests per
// window of rateLimitWindow seconds of the wall clock; the sixth request of a window is answered
// 429 with "Retry-After". A request whose answer has status 400 or more when the handlers behind
// the limiter return is not counted. Answers that pass carry X-RateLimit-Limit, -Remaining and
// -Reset.
//
// Thread model: any number of request tasks call the limiter at once, and the sweep runs beside
// them. One mutex, `mu_`, guards the entry store and nothing else. Each counting step (look the
// client up, roll its window over, count, store it with its new lifetime) and each take-back of a
// failed request is one hold of it, with the clock read inside that hold; so those steps are
// atomic with respect to each other and see the clock in the order they run. The sweep reads the
// clock and deletes the expired entries in one hold as well, so it never deletes an entry stored
// again after it judged it expired. The lock is a plain mutex rather than a reader/writer one
// because every request writes. Nothing else is locked while it is held, and the new-client hook
// runs outside it.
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
#include "token/manager.h"
#include "utils/mutex.h"
#include "utils/siphash.h"
#include "utils/thread_annotations.h"

namespace qor::server {

inline constexpr int64_t rateLimitMax = 5;
inline constexpr uint32_t rateLimitWindow = 1;  // seconds
inline constexpr bool skipFailedRequests = true;

// The counter map's hash: SipHash-1-3 of the 16 address bytes under `key`.
class PeerHash {
 public:
  explicit PeerHash(const utils::SipKey& key) noexcept : key_(key) {}
  size_t operator()(const http::PeerAddress& a) const noexcept;

 private:
  utils::SipKey key_;
};

class RateLimiter {
 public:
  // `wall_seconds` reads the wall clock in whole seconds since the Unix epoch; tests replace it.
  // `random` yields the hash secret. Should it fail, the secret is made from the clock and the
  // limiter's address: guessable, but the limiter still counts every client exactly.
  explicit RateLimiter(std::function<uint32_t()> wall_seconds = {},
                       const token::RandomSource& random = token::OsRandom);

  // The handler.
  http::StatusError operator()(http::Context& ctx) EXCLUDES(mu_);

  // Forgets the entries whose lifetime has passed; true while entries remain, which a later sweep
  // will have to look at. Meant to run once a second while it returns true. After a sweep that
  // forgot many, the store is rehashed to fit what is left (when little is) and the freed memory
  // goes back to the system (utils/memory.h).
  bool Sweep() EXCLUDES(mu_);
  // Called, outside the limiter's lock, whenever an entry for a client not in the store is
  // stored: the moment a sweep becomes due again. Set before the first request.
  void SetNewClientHook(std::function<void()> hook) { new_client_hook_ = std::move(hook); }

  // The seconds clock: whole seconds of the wall clock, read when needed rather than ticked, so
  // that an idle limiter needs no timer.
  uint32_t Now() const { return wall_seconds_(); }
  size_t Size() const EXCLUDES(mu_);
  // The store's bucket count: what its index costs (8 bytes a bucket) besides the entries.
  size_t Buckets() const EXCLUDES(mu_);
  // The requests answered 429 since the limiter was made. A relaxed count: exact once the
  // requests have returned, and never ahead of them.
  uint64_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
  // The hash the counter map uses; exposed for tests.
  PeerHash Hash() const EXCLUDES(mu_) {
    utils::MutexLock lock(mu_);
    return store_.hash_function();
  }

 private:
  struct Entry {
    int64_t hits = 0;
    uint64_t window_end = 0;  // 0: no window yet
  };
  struct Stored {
    Entry entry;
    uint32_t expires_at = 0;  // a seconds-clock value; 0 would mean never
  };
  struct Updated {
    Entry entry;
    uint32_t now = 0;       // the clock as read under the lock
    bool inserted = false;  // the key was new to the store
  };
  // In one hold of mu_: reads the clock, looks the key up (an absent or expired entry reads as a
  // fresh one), lets `change` modify the entry and stores it with a new lifetime from then.
  template <typename Change>
  Updated update(const http::PeerAddress& key, Change change) EXCLUDES(mu_);

  std::function<uint32_t()> wall_seconds_;
  std::function<void()> new_client_hook_;
  const std::string limit_text_;
  std::atomic<uint64_t> refused_{0};

  mutable utils::Mutex mu_;
  std::unordered_map<http::PeerAddress, Stored, PeerHash> store_ GUARDED_BY(mu_);
};

// The process-wide rate limit that Start installs in front of every route.
extern RateLimiter rateLimiter;

}  // namespace qor::server
