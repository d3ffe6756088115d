// The daemon's own families: every name, type and help text that its metrics listener serves
// but the process_* ones (process.h), in one place, and the counts they are written from.
//
// The serving threads count into counters of their own (counter.h, durations.h); a scrape adds
// them up into a DaemonCounts, reads the stores' sizes and bounds, and writes it here. Every
// family is written at every scrape, and every series of a counter family from the start, at 0
// before anything was counted: a series that first appears at 1 has that first increase lost to
// rate() and increase(), and an alert on it would miss the first refusals. The alert rules
// (deploy/prometheus/qor-imds-rules.yml) name these families, and `make test-prometheus` checks
// that every name they use is one written here.
//
// Pure and thread-safe (the counts are the caller's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/durations.h"
#include "metrics/exposition.h"

namespace qor::metrics {

// Every status the daemon answers a request with, each a series of qor_imds_requests_total.
// 502 is the answer to a request whose connection failed while it was read.
inline constexpr std::array<int, 12> kAnsweredStatuses = {200, 400, 401, 403, 404, 405,
                                                          413, 429, 431, 500, 502, 503};

// The slot of `status` in DaemonCounts::requests; none for a status not in kAnsweredStatuses.
// Inline: the request path looks it up for every answer.
constexpr std::optional<size_t> StatusSlot(int status) noexcept {
  for (size_t i = 0; i < kAnsweredStatuses.size(); ++i) {
    if (kAnsweredStatuses[i] == status) return i;
  }
  return std::nullopt;
}

struct DaemonCounts {
  // Requests answered, by final status: the slot of each status is StatusSlot's.
  std::array<uint64_t, kAnsweredStatuses.size()> requests{};
  // Requests under /latest that carried neither token header (the token check's 400).
  uint64_t requests_without_token = 0;
  // Token requests refused 403 because they carried X-Forwarded-For.
  uint64_t forwarded_refused = 0;
  // Requests the rate limit answered 429.
  uint64_t rate_limited = 0;

  uint64_t tokens_issued = 0;
  uint64_t tokens_live = 0;
  uint64_t tokens_capacity = 0;
  // At the store's bound: tokens never presented that were let go for new ones, and token
  // requests refused 503 because every stored token had been presented.
  uint64_t tokens_let_go = 0;
  uint64_t tokens_refused = 0;

  uint64_t rate_limit_clients = 0;
  uint64_t rate_limit_clients_capacity = 0;
  // Requests of new addresses refused 429 because the rate limit held its bound in their second.
  uint64_t rate_limit_full_refused = 0;

  uint64_t connections_accepted = 0;
  uint64_t connections_open = 0;
  // Connections answered 503 and closed at accept: at a listener's cap, and at the bound of
  // connections per client address.
  uint64_t connections_refused_cap = 0;
  uint64_t connections_refused_address = 0;
  uint64_t lingering_closes = 0;

  DurationCounts request_durations;
};

// Writes qor_imds_build_info and every family of `counts`, in a fixed order.
void WriteDaemonFamilies(Exposition& out, const DaemonCounts& counts);

// The version qor_imds_build_info names: the daemon's, from debian/changelog.
std::string_view BuildVersion() noexcept;

}  // namespace qor::metrics
