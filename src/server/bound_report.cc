#include "server/bound_report.h"

#include <string>
#include <utility>

#include "log/log.h"

namespace qor::server {

BoundReport::BoundReport(const token::Manager& manager, const ClientRateLimit& limiter, Sink sink,
                         Clock clock)
    : manager_(manager),
      limiter_(limiter),
      sink_(sink ? std::move(sink) : Sink(log::PrintError)),
      clock_(clock ? std::move(clock) : Clock(token::SteadyNow)) {}

BoundReport::Counts BoundReport::read() const {
  return {manager_.LetGo(), manager_.Refused(), limiter_.RefusedAtBound()};
}

bool BoundReport::Run() {
  const Counts now = read();
  const bool tokens =
      now.let_go != reported_.let_go || now.refused_tokens != reported_.refused_tokens;
  const bool clients = now.refused_clients != reported_.refused_clients;
  if (!tokens && !clients) return false;
  const auto at = clock_();
  if (written_ && at - written_at_ < kBoundReportPeriod) return true;
  if (tokens) {
    sink_("token store full (" + std::to_string(manager_.Capacity()) + " tokens): let go " +
          std::to_string(now.let_go - reported_.let_go) + " never presented, refused " +
          std::to_string(now.refused_tokens - reported_.refused_tokens) +
          " requests with 503; since start " + std::to_string(now.let_go) + " and " +
          std::to_string(now.refused_tokens));
  }
  if (clients) {
    sink_("rate limit full (" + std::to_string(limiter_.Capacity()) +
          " addresses in their second): refused " +
          std::to_string(now.refused_clients - reported_.refused_clients) +
          " requests of new addresses with 429; since start " +
          std::to_string(now.refused_clients));
  }
  reported_ = now;
  written_ = true;
  written_at_ = at;
  return false;
}

}  // namespace qor::server
