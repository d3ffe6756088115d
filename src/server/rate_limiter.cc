#include "server/rate_limiter.h"

#include <array>
#include <chrono>
#include <ctime>
#include <utility>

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

// Whether a request counted against its client stays counted once the handlers behind the limit
// have answered it. The one place that decides, on the answer the client gets: its final
// status, whether a handler set it or returned it as an error (one answer on the wire, so a
// handler that switches between the two changes nothing here), and who made it. A failure that
// a handler made (400 and up: a missing or wrong token, a lifetime out of range, a full store)
// is taken back: the handler refuses what the client sent and says why, and the client is not
// charged for it. The route table's own 404 and 405, when no route takes the request at all,
// stay counted, also when a middleware on the way passes them back: a client looking for paths
// the daemon does not serve uses up its allowance like any other request.
bool staysCounted(const http::Context& ctx, const http::StatusError& err) {
  if (!skipFailedRequests || ctx.IsNoRoute(err)) return true;
  return ctx.FinalStatus(err) < 400;
}

}  // namespace

ClientRateLimit rateLimiter;

size_t PeerHash::operator()(const http::PeerAddress& a) const noexcept {
  return size_t(utils::SipHash<1, 3>(key_, a.bytes));
}

ClientRateLimit::ClientRateLimit(std::function<uint32_t()> wall_seconds,
                                 const token::RandomSource& random, size_t capacity)
    : wall_seconds_(wall_seconds ? std::move(wall_seconds) : systemSeconds),
      limit_text_(std::to_string(rateLimitMax)),
      capacity_(capacity),
      store_(0, PeerHash(hashSecret(random, this))) {}

size_t ClientRateLimit::Size() const {
  utils::ReaderLock lock(mu_);
  return store_.size();
}

size_t ClientRateLimit::Buckets() const {
  utils::ReaderLock lock(mu_);
  return store_.bucket_count();
}

namespace {

constexpr uint64_t pack(uint32_t window_end, uint32_t hits) noexcept {
  return uint64_t(window_end) << 32 | hits;
}
constexpr uint32_t windowEndOf(uint64_t state) noexcept {
  return uint32_t(state >> 32);
}
constexpr uint32_t hitsOf(uint64_t state) noexcept {
  return uint32_t(state);
}

// An entry whose window has ended counts for nothing: the next request of its client would roll
// it over.
template <typename Store>
size_t eraseEndedWindows(Store& store, uint32_t now) {
  return std::erase_if(store, [now](const auto& item) {
    const uint32_t window_end = windowEndOf(item.second.state.load(std::memory_order_relaxed));
    return window_end != 0 && window_end <= now;
  });
}

}  // namespace

// A window that has ended (or none yet) rolls over to one that began now. The count saturates
// rather than wrap; anything past the limit is refused anyway.
ClientRateLimit::Counted ClientRateLimit::countIn(std::atomic<uint64_t>& state,
                                                  uint32_t now) noexcept {
  uint64_t seen = state.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t window_end = windowEndOf(seen), hits = hitsOf(seen);
    if (window_end == 0 || now >= window_end) {
      window_end = now + rateLimitWindow;
      hits = 0;
    }
    if (hits < UINT32_MAX) ++hits;
    if (state.compare_exchange_weak(seen, pack(window_end, hits), std::memory_order_relaxed)) {
      return {window_end, hits, now, false};
    }
  }
}

ClientRateLimit::Counted ClientRateLimit::count(const http::PeerAddress& key) {
  const uint32_t now = Now();
  {
    utils::ReaderLock lock(mu_);
    const auto it = std::as_const(store_).find(key);
    if (it != store_.end()) return countIn(it->second.state, now);
    // Full, and already walked for room this second: a flood's new addresses are refused
    // without taking the lock from everyone else.
    if (store_.size() >= capacity_ && room_made_at_ == now) return {.now = now, .full = true};
  }
  utils::WriterLock lock(mu_);
  auto it = store_.find(key);
  const bool inserted = it == store_.end();
  if (inserted) {
    if (!makeRoom(now)) return {.now = now, .full = true};
    it = store_.try_emplace(key).first;
  }
  Counted counted = countIn(it->second.state, now);
  counted.inserted = inserted;
  return counted;
}

// Every entry is stored with a window that ends a second after the clock read for it, so once
// those that had ended at `now` are gone, the rest end when the clock moves on, and trying again
// before then would walk the whole store for nothing, on every new address of a flood.
bool ClientRateLimit::makeRoom(uint32_t now) {
  if (store_.size() < capacity_) return true;
  if (room_made_at_ == now) return false;
  room_made_at_ = now;
  eraseEndedWindows(store_, now);
  return store_.size() < capacity_;
}

void ClientRateLimit::takeBack(const http::PeerAddress& key, uint32_t window_end) {
  utils::ReaderLock lock(mu_);
  const auto it = std::as_const(store_).find(key);
  // Swept since: that window owes nothing to the one running now.
  if (it == store_.end()) return;
  std::atomic<uint64_t>& state = it->second.state;
  uint64_t seen = state.load(std::memory_order_relaxed);
  while (windowEndOf(seen) == window_end && hitsOf(seen) > 0 &&
         !state.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

// A sweep after a flood of addresses gives back the memory and the buckets the flood took (see
// utils/memory.h): the allocator's share first and outside the lock, so that the rehash's one
// allocation finds the freed entries already merged.
bool ClientRateLimit::Sweep() {
  size_t swept = 0;
  {
    utils::WriterLock lock(mu_);
    swept = eraseEndedWindows(store_, Now());
    if (swept < utils::kReleaseAfterFreed) return !store_.empty();
  }
  utils::ReleaseFreedMemory();
  utils::WriterLock lock(mu_);
  if (utils::WorthShrinking(store_.size(), store_.bucket_count())) store_.rehash(0);
  return !store_.empty();
}

http::StatusError ClientRateLimit::operator()(http::Context& ctx) {
  const http::PeerAddress& key = ctx.Peer();
  const Counted counted = count(key);
  const uint64_t reset = counted.window_end - counted.now;
  int64_t remaining = rateLimitMax - int64_t(counted.hits);
  if (counted.inserted) hooks_.SweepDue();

  utils::DecimalBuffer digits;
  if (counted.full) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    ctx.Counts().rate_limited.Add();
    refused_at_bound_.fetch_add(1, std::memory_order_relaxed);
    hooks_.BoundReached();
    // Every client stored is in its current window, which ends within the second.
    ctx.SetHeader("Retry-After", utils::Decimal(digits, int64_t{rateLimitWindow}));
    ctx.SetStatus(429);
    ctx.SetBody("Too Many Requests");
    return {};
  }
  if (remaining < 0) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    ctx.Counts().rate_limited.Add();
    ctx.SetHeader("Retry-After", utils::Decimal(digits, int64_t(reset)));
    ctx.SetStatus(429);
    ctx.SetBody("Too Many Requests");
    return {};
  }

  http::StatusError err = ctx.Next();

  if (!staysCounted(ctx, err)) {
    // Only from the window it was counted in: one that has ended since (or was swept) owes
    // nothing to the window now running.
    takeBack(key, counted.window_end);
    ++remaining;
  }
  ctx.SetHeader("X-RateLimit-Limit", limit_text_);
  ctx.SetHeader("X-RateLimit-Remaining", utils::Decimal(digits, remaining));
  ctx.SetHeader("X-RateLimit-Reset", utils::Decimal(digits, int64_t(reset)));
  return err;
}

}  // namespace qor::server
