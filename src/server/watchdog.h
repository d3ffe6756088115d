// The service manager's watchdog. A unit with WatchdogSec= starts the daemon with WATCHDOG_USEC
// (the timeout) and WATCHDOG_PID (the process it is meant for), and ends and restarts it unless it
// hears "WATCHDOG=1" on NOTIFY_SOCKET within that time. Start sends it only when every serving
// thread has come round its loop (http::Service::Pulse), so a stopped, deadlocked or spinning
// daemon is restarted, not only a dead one.
//
// Pure and thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::server {

// How often to ping for the timeout `watchdog_usec` (decimal microseconds), when `watchdog_pid` is
// empty or names `self`: half the timeout, to the nanosecond however short it is, so that a
// ping, which vouches for the round asked one period before, still comes in time when the
// housekeeper is held up for a while (a sweep of a million tokens, a slow host). A timeout
// beyond kLongestWatchdogUsec counts as that long. Nothing when the values are absent, zero or
// not decimal, or meant for another process: then no timer runs at all.
std::optional<std::chrono::nanoseconds> WatchdogPingPeriod(std::string_view watchdog_usec,
                                                           std::string_view watchdog_pid,
                                                           pid_t self);

// About 35 years: half of it in nanoseconds is far inside 64 bits.
inline constexpr uint64_t kLongestWatchdogUsec = uint64_t{1} << 50;

}  // namespace qor::server
