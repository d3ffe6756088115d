#include "server/watchdog.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qor::server {
namespace {

// A whole decimal number and nothing else, as systemd writes it.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::nanoseconds> WatchdogPingPeriod(std::string_view watchdog_usec,
                                                           std::string_view watchdog_pid,
                                                           pid_t self) {
  const std::optional<uint64_t> usec = parseDecimal(watchdog_usec);
  if (!usec || *usec == 0) return std::nullopt;
  if (!watchdog_pid.empty()) {
    const std::optional<uint64_t> pid = parseDecimal(watchdog_pid);
    if (!pid || *pid != uint64_t(self)) return std::nullopt;
  }
  const uint64_t timeout = std::min(*usec, kLongestWatchdogUsec);
  return std::chrono::nanoseconds(int64_t(timeout * 500));
}

}  // namespace qor::server
