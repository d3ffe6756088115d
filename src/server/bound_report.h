// The log lines that say what the bounds of the token store and of the rate limit's store turned
// away: tokens never presented let go, token requests refused with 503, requests of new
// addresses refused with 429 (token/manager.h and server/rate_limiter.h say when each happens).
//
// A flood does this by the million, so it is logged as counts, at most one set of lines per
// kBoundReportPeriod: each count that grew since the last lines gets one line with what it grew
// by and its total since start, for example
//
//   token store full (1000000 tokens): let go 52140 never presented, refused 0 requests with 503;
//   since start 52140 and 0
//
// (one line; the rate limit's likewise). The stores only count; Run() reads the counts, and Start
// runs it on the housekeeping thread, woken by the stores' bound hooks, so that it runs only
// while there is something to report: a daemon whose bounds are never reached never runs it.
//
// Thread-safety: Run() must not be called from two threads at once (the housekeeping thread runs a
// task one at a time); the stores must outlive the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/rate_limiter.h"
#include "token/manager.h"

namespace qor::server {

// At most one set of lines per period: an operator needs the scale of a flood, not each request.
inline constexpr std::chrono::seconds kBoundReportPeriod{60};

class BoundReport {
 public:
  // Writes one log line.
  using Sink = std::function<void(std::string_view)>;
  // The monotonic clock; tests replace it.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // By default the lines go to the log at the priority of an error: clients are being refused.
  BoundReport(const token::Manager& manager, const ClientRateLimit& limiter, Sink sink = {},
              Clock clock = {});

  // Writes the lines for the counts that grew since the last lines, unless those went out less
  // than kBoundReportPeriod ago. True while a count is left to report: call again later.
  bool Run();

 private:
  struct Counts {
    uint64_t let_go = 0, refused_tokens = 0, refused_clients = 0;
  };
  Counts read() const;

  const token::Manager& manager_;
  const ClientRateLimit& limiter_;
  const Sink sink_;
  const Clock clock_;
  Counts reported_;
  bool written_ = false;  // some lines have gone out, at `written_at_`
  std::chrono::steady_clock::time_point written_at_{};
};

}  // namespace qor::server
