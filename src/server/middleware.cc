#include "server/middleware.h"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

namespace qor::server {
namespace {

std::string_view decimal(char (&buf)[24], int64_t n) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  return {buf, size_t(end - buf)};
}

// The coarse clock is a memory read; it lags by a few milliseconds at most, well inside a second.
uint32_t systemSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return uint32_t(now.tv_sec);
}

constexpr std::string_view kInvalidToken = "Invalid or expired token";

utils::SipKey hashSecret(const token::RandomSource& random, const void* self) {
  std::array<unsigned char, 16> bytes{};
  if (random && random(bytes)) return utils::SipKeyFromBytes(bytes);
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return {uint64_t(ticks),
          uint64_t(reinterpret_cast<uintptr_t>(self)) ^ uint64_t(std::time(nullptr))};
}

}  // namespace

RateLimiter rateLimiter;

const exclusiveheaders::Config tokenHeaders =
    exclusiveheaders::Config::Make("X-aws-ec2-metadata-token", "X-token");

size_t PeerHash::operator()(const http::PeerAddress& a) const noexcept {
  return size_t(utils::SipHash<1, 3>(key_, a.bytes));
}

RateLimiter::RateLimiter(std::function<uint32_t()> wall_seconds, const token::RandomSource& random)
    : wall_seconds_(wall_seconds ? std::move(wall_seconds) : systemSeconds),
      limit_text_(std::to_string(rateLimitMax)),
      store_(0, PeerHash(hashSecret(random, this))) {}

size_t RateLimiter::Size() const {
  utils::ReaderLock lock(store_mu_);
  return store_.size();
}

template <typename Change>
std::pair<RateLimiter::Entry, bool> RateLimiter::update(const http::PeerAddress& key, uint32_t now,
                                                        Change change) {
  utils::WriterLock lock(store_mu_);
  auto [it, inserted] = store_.try_emplace(key);
  Stored& stored = it->second;
  if (!inserted && stored.expires_at != 0 && stored.expires_at <= now) stored.entry = Entry{};
  change(stored.entry);
  stored.expires_at = now + rateLimitWindow;
  return {stored.entry, inserted};
}

bool RateLimiter::Sweep() {
  const uint32_t now = Now();
  auto expired = [now](const Stored& s) { return s.expires_at != 0 && s.expires_at <= now; };
  std::vector<http::PeerAddress> stale;
  {
    utils::ReaderLock lock(store_mu_);
    for (const auto& [key, stored] : store_) {
      if (expired(stored)) stale.push_back(key);
    }
  }
  utils::WriterLock lock(store_mu_);
  for (const auto& key : stale) {
    auto it = store_.find(key);
    // An entry stored again since the scan is alive and stays.
    if (it != store_.end() && expired(it->second)) store_.erase(it);
  }
  return !store_.empty();
}

http::Error RateLimiter::operator()(http::Context& ctx) {
  const http::PeerAddress& key = ctx.Peer();
  uint64_t reset = 0;
  int64_t remaining = 0;
  bool new_client = false;
  {
    utils::MutexLock lock(mu_);
    const uint32_t now = Now();
    auto [e, inserted] = update(key, now, [now](Entry& entry) {
      if (entry.window_end == 0) {
        entry.window_end = now + rateLimitWindow;
      } else if (now >= entry.window_end) {
        entry.hits = 0;
        entry.window_end = now + rateLimitWindow;
      }
      ++entry.hits;
    });
    reset = e.window_end - now;
    remaining = rateLimitMax - e.hits;
    new_client = inserted;
  }
  if (new_client && new_client_hook_) new_client_hook_();

  char buf[24];
  if (remaining < 0) {
    ctx.SetHeader("Retry-After", decimal(buf, int64_t(reset)));
    ctx.Status(429);
    ctx.SetBody("Too Many Requests");
    return {};
  }

  http::Error err = ctx.Next();

  if (skipFailedRequests && ctx.StatusCode() >= 400) {
    utils::MutexLock lock(mu_);
    update(key, Now(), [](Entry& entry) { --entry.hits; });
    ++remaining;
  }
  ctx.SetHeader("X-RateLimit-Limit", limit_text_);
  ctx.SetHeader("X-RateLimit-Remaining", decimal(buf, remaining));
  ctx.SetHeader("X-RateLimit-Reset", decimal(buf, int64_t(reset)));
  return err;
}

http::Handler composeRequireTokenMiddleware(token::Manager& manager) {
  return [&manager](http::Context& ctx) -> http::Error {
    auto [value, err] = tokenHeaders.Check(ctx.Headers());
    if (err != nullptr) {
      ctx.Status(400);
      ctx.SetBody(err->Message());
      return {};
    }
    if (!manager.Validate(value)) {
      ctx.Status(401);
      ctx.SetBody(kInvalidToken);
      return {};
    }
    return ctx.Next();
  };
}

}  // namespace qor::server
