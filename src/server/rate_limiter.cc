#include "server/rate_limiter.h"

#include <array>
#include <chrono>
#include <ctime>

#include "utils/decimal.h"
#include "utils/memory.h"

namespace qor::server {
namespace {

// The coarse clock is a memory read; it lags by a few milliseconds at most, well inside a second.
uint32_t systemSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return uint32_t(now.tv_sec);
}

utils::SipKey hashSecret(const token::RandomSource& random, const void* self) {
  std::array<unsigned char, 16> bytes{};
  if (random && random(bytes)) return utils::SipKeyFromBytes(bytes);
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return {uint64_t(ticks),
          uint64_t(reinterpret_cast<uintptr_t>(self)) ^ uint64_t(std::time(nullptr))};
}

}  // namespace

RateLimiter rateLimiter;

size_t PeerHash::operator()(const http::PeerAddress& a) const noexcept {
  return size_t(utils::SipHash<1, 3>(key_, a.bytes));
}

RateLimiter::RateLimiter(std::function<uint32_t()> wall_seconds, const token::RandomSource& random)
    : wall_seconds_(wall_seconds ? std::move(wall_seconds) : systemSeconds),
      limit_text_(std::to_string(rateLimitMax)),
      store_(0, PeerHash(hashSecret(random, this))) {}

size_t RateLimiter::Size() const {
  utils::MutexLock lock(mu_);
  return store_.size();
}

size_t RateLimiter::Buckets() const {
  utils::MutexLock lock(mu_);
  return store_.bucket_count();
}

template <typename Change>
RateLimiter::Updated RateLimiter::update(const http::PeerAddress& key, Change change) {
  utils::MutexLock lock(mu_);
  const uint32_t now = Now();
  auto [it, inserted] = store_.try_emplace(key);
  Stored& stored = it->second;
  if (!inserted && stored.expires_at != 0 && stored.expires_at <= now) stored.entry = Entry{};
  change(stored.entry, now);
  stored.expires_at = now + rateLimitWindow;
  return {stored.entry, now, inserted};
}

// A sweep after a flood of addresses gives back the memory and the buckets the flood took (see
// utils/memory.h): the allocator's share first and outside the lock, so that the rehash's one
// allocation finds the freed entries already merged.
bool RateLimiter::Sweep() {
  size_t swept = 0;
  {
    utils::MutexLock lock(mu_);
    const uint32_t now = Now();
    swept = std::erase_if(store_, [now](const auto& item) {
      const Stored& s = item.second;
      return s.expires_at != 0 && s.expires_at <= now;
    });
    if (swept < utils::kReleaseAfterFreed) return !store_.empty();
  }
  utils::ReleaseFreedMemory();
  utils::MutexLock lock(mu_);
  if (utils::WorthShrinking(store_.size(), store_.bucket_count())) store_.rehash(0);
  return !store_.empty();
}

http::StatusError RateLimiter::operator()(http::Context& ctx) {
  const http::PeerAddress& key = ctx.Peer();
  const Updated counted = update(key, [](Entry& entry, uint32_t now) {
    if (entry.window_end == 0) {
      entry.window_end = now + rateLimitWindow;
    } else if (now >= entry.window_end) {
      entry.hits = 0;
      entry.window_end = now + rateLimitWindow;
    }
    ++entry.hits;
  });
  const uint64_t reset = counted.entry.window_end - counted.now;
  int64_t remaining = rateLimitMax - counted.entry.hits;
  if (counted.inserted && new_client_hook_) new_client_hook_();

  utils::DecimalBuffer digits;
  if (remaining < 0) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    ctx.SetHeader("Retry-After", utils::Decimal(digits, int64_t(reset)));
    ctx.SetStatus(429);
    ctx.SetBody("Too Many Requests");
    return {};
  }

  http::StatusError err = ctx.Next();

  if (skipFailedRequests && ctx.Status() >= 400) {
    // Only from the window it was counted in: one that has ended since (or was swept) owes
    // nothing to the window now running.
    update(key, [window_end = counted.entry.window_end](Entry& entry, uint32_t) {
      if (entry.window_end == window_end) --entry.hits;
    });
    ++remaining;
  }
  ctx.SetHeader("X-RateLimit-Limit", limit_text_);
  ctx.SetHeader("X-RateLimit-Remaining", utils::Decimal(digits, remaining));
  ctx.SetHeader("X-RateLimit-Reset", utils::Decimal(digits, int64_t(reset)));
  return err;
}

}  // namespace qor::server
