// The handlers that run in front of the routes: the per-client rate limit and the token check.
//
// RateLimiter counts each client (its IP address, port ignored) against rateLimitMax requests per
// window of rateLimitWindow seconds of the wall clock; the sixth request of a window is answered
// 429 with "Retry-After". A request whose answer
// has status 400 or more when the handlers behind the limiter return is not counted. Answers that
// pass carry X-RateLimit-Limit, -Remaining and -Reset.
//
// Thread model: any number of request tasks call the limiter at once. The limiter's own mutex
// makes each read-modify-store of an entry atomic; the entry store has its own reader/writer lock,
// always taken after the limiter's mutex (declared below, where clang's thread-safety analysis
// checks it). The sweep takes only the store's lock.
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

#include "exclusiveheaders/exclusiveheaders.h"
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
  http::Error operator()(http::Context& ctx) EXCLUDES(mu_, store_mu_);

  // Forgets the entries whose lifetime has passed; true while entries remain, which a later sweep
  // will have to look at. Meant to run once a second while it returns true.
  bool Sweep() EXCLUDES(store_mu_);
  // Called, outside the limiter's locks, whenever an entry for a client not in the store is
  // stored: the moment a sweep becomes due again. Set before the first request.
  void SetNewClientHook(std::function<void()> hook) { new_client_hook_ = std::move(hook); }

  // The seconds clock: whole seconds of the wall clock, read when needed rather than ticked, so
  // that an idle limiter needs no timer.
  uint32_t Now() const { return wall_seconds_(); }
  size_t Size() const EXCLUDES(store_mu_);
  // The hash the counter map uses; exposed for tests.
  PeerHash Hash() const EXCLUDES(store_mu_) {
    utils::ReaderLock lock(store_mu_);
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
  // Looks the key up (an absent or expired entry reads as a fresh one), lets `change` modify the
  // entry and stores it with a new lifetime from `now`, all under one hold of store_mu_. Runs
  // under mu_. Returns the entry and whether the key was new to the store.
  template <typename Change>
  std::pair<Entry, bool> update(const http::PeerAddress& key, uint32_t now, Change change)
      REQUIRES(mu_) EXCLUDES(store_mu_);

  std::function<uint32_t()> wall_seconds_;
  std::function<void()> new_client_hook_;
  const std::string limit_text_;

  // The limiter lock. It guards no member of its own: it makes each read-modify-store of an
  // entry (update) atomic, which the store's lock alone, released in between, would not.
  utils::Mutex mu_;
  mutable utils::SharedMutex store_mu_ ACQUIRED_AFTER(mu_);
  std::unordered_map<http::PeerAddress, Stored, PeerHash> store_ GUARDED_BY(store_mu_);
};

// The process-wide rate limit that Start installs in front of every route.
extern RateLimiter rateLimiter;

// The token header pair: "X-aws-ec2-metadata-token" or "X-token".
extern const exclusiveheaders::Config tokenHeaders;

// The token check for every request under "/latest" but the token request: 400 for a missing or
// ambiguous token header, 401 "Invalid or expired token" for a token `manager` does not accept,
// else the request goes on. Holds a reference to `manager`, which must outlive it.
http::Handler composeRequireTokenMiddleware(token::Manager& manager);

}  // namespace qor::server
