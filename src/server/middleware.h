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
// always taken after the limiter's mutex. The sweep takes only the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "exclusiveheaders/exclusiveheaders.h"
#include "http/context.h"
#include "token/manager.h"

namespace qor::server {

inline constexpr int64_t rateLimitMax = 5;
inline constexpr uint32_t rateLimitWindow = 1;  // seconds
inline constexpr bool skipFailedRequests = true;

class RateLimiter {
 public:
  // `wall_seconds` reads the wall clock in whole seconds since the Unix epoch; tests replace it.
  explicit RateLimiter(std::function<uint32_t()> wall_seconds = {});

  // The handler.
  http::Error operator()(http::Context& ctx);

  // Forgets the entries whose lifetime has passed; true while entries remain, which a later sweep
  // will have to look at. Meant to run once a second while it returns true.
  bool Sweep();
  // Called, outside the limiter's locks, whenever an entry for a client not in the store is
  // stored: the moment a sweep becomes due again. Set before the first request.
  void SetNewClientHook(std::function<void()> hook) { new_client_hook_ = std::move(hook); }

  // The seconds clock: whole seconds of the wall clock, read when needed rather than ticked, so
  // that an idle limiter needs no timer.
  uint32_t Now() const { return wall_seconds_(); }
  size_t Size() const;

 private:
  struct Entry {
    int64_t hits = 0;
    uint64_t window_end = 0;  // 0: no window yet
  };
  struct Stored {
    Entry entry;
    uint32_t expires_at = 0;  // a seconds-clock value; 0 would mean never
  };
  struct KeyHash {
    size_t operator()(const http::PeerAddress& a) const noexcept;
  };

  // Looks the key up (an absent or expired entry reads as a fresh one), lets `change` modify the
  // entry and stores it with a new lifetime from `now`, all under one hold of store_mu_. Runs
  // under mu_. Returns the entry and whether the key was new to the store.
  template <typename Change>
  std::pair<Entry, bool> update(const http::PeerAddress& key, uint32_t now, Change change);

  std::function<uint32_t()> wall_seconds_;
  std::function<void()> new_client_hook_;
  const std::string limit_text_;

  std::mutex mu_;  // the limiter lock
  mutable std::shared_mutex store_mu_;
  std::unordered_map<http::PeerAddress, Stored, KeyHash> store_;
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
