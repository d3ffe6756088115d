#include "server/status.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <utility>

namespace qor::server {
namespace {

// The coarse clock is a memory read, which is what the request path can afford; its few
// milliseconds of lag do not matter against a period of seconds.
int64_t coarseMonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) {
    if (!text.empty()) text.push_back(' ');
    text.append(a);
  }
  return text;
}

constexpr int64_t kPeriodNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kStatusPeriod).count();

}  // namespace

StatusReporter::StatusReporter(const std::vector<std::string>& addresses,
                               const token::Manager& manager, const RateLimiter& limiter,
                               Notifier notify, Clock clock)
    : addresses_(joined(addresses)),
      manager_(manager),
      limiter_(limiter),
      notify_(std::move(notify)),
      clock_(clock ? std::move(clock) : coarseMonotonicNanos) {}

std::unique_ptr<StatusReporter> StatusReporter::ForServiceManager(
    const std::vector<std::string>& addresses, const token::Manager& manager,
    const RateLimiter& limiter) {
  // Read once, by the thread that starts the service; nothing in the daemon sets the environment.
  const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (socket == nullptr || *socket == '\0') return nullptr;
  return std::make_unique<StatusReporter>(addresses, manager, limiter, [](const std::string& text) {
    (void)sd_notify(0, text.c_str());
  });
}

std::string StatusReporter::Text() const {
  std::string text = "serving ";
  text.append(addresses_)
      .append("; tokens: ")
      .append(std::to_string(manager_.Size()))
      .append(" live, ")
      .append(std::to_string(manager_.Issued()))
      .append(" issued; refused with 429: ")
      .append(std::to_string(limiter_.Refused()));
  return text;
}

std::string StatusReporter::ReadyMessage() {
  next_due_.store(clock_() + kPeriodNanos, std::memory_order_relaxed);
  return "READY=1\nSTATUS=" + Text();
}

void StatusReporter::maybeSend(int64_t now) {
  int64_t due = next_due_.load(std::memory_order_relaxed);
  // Of the requests that find the status due, the one whose exchange succeeds sends it; the
  // others see the new due instant and go on.
  if (now < due ||
      !next_due_.compare_exchange_strong(due, now + kPeriodNanos, std::memory_order_relaxed)) {
    return;
  }
  try {
    notify_("STATUS=" + Text());
  } catch (const std::bad_alloc&) {
    // Out of memory: the status is a courtesy, and the request must not fail for it.
  }
}

http::Handler rateLimitAndReport(RateLimiter& limiter, StatusReporter* status) {
  if (status == nullptr) return [&limiter](http::Context& ctx) { return limiter(ctx); };
  return [&limiter, status](http::Context& ctx) {
    http::Error err = limiter(ctx);
    status->OnRequest();
    return err;
  };
}

}  // namespace qor::server
