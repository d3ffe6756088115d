// ServingCounts: what one serving thread counts of the requests it serves, on lines of its own.
//
// Each Worker of the metadata listeners owns one (the HTTP layer's part in `http`, the handlers'
// in `handlers`, which the layer hands them through their request context without knowing what
// they count) and adds to it on its own thread alone (counter.h: one writer, any reader). A
// scrape adds every thread's into one DaemonCounts with AddTo(); what no thread counts (the
// stores' sizes and bounds, the listeners' refusals, the open connections) the scrape reads from
// where it is kept.
//
// The object is aligned to 128 bytes, two cache lines, so that no other thread's data shares a
// line with it, nor the line the processor fetches beside it: a count is a store to a line only
// its owner writes.
#pragma once

#include <array>

#include "metrics/counter.h"
#include "metrics/durations.h"
#include "metrics/families.h"

namespace qor::metrics {

// What the HTTP layer sees of a request and its connection.
struct HttpCounts {
  // Answers written into a connection's output, by StatusSlot of their status.
  std::array<Counter, kAnsweredStatuses.size()> requests;
  Counter connections_accepted;
  Counter lingering_closes;
  DurationCounter request_durations;

  // Counts one answer of `status`; one the families do not name is left out.
  void Answered(int status) noexcept {
    if (const std::optional<size_t> slot = StatusSlot(status)) requests[*slot].Add();
  }
};

// What the handlers behind the route table count.
struct HandlerCounts {
  Counter requests_without_token;
  Counter forwarded_refused;
  Counter rate_limited;
  Counter tokens_issued;
};

struct alignas(128) ServingCounts {
  HttpCounts http;
  HandlerCounts handlers;

  // Any thread: adds this thread's counts into `total`.
  void AddTo(DaemonCounts& total) const noexcept {
    for (size_t i = 0; i < http.requests.size(); ++i) total.requests[i] += http.requests[i].Value();
    total.connections_accepted += http.connections_accepted.Value();
    total.lingering_closes += http.lingering_closes.Value();
    http.request_durations.AddTo(total.request_durations);
    total.requests_without_token += handlers.requests_without_token.Value();
    total.forwarded_refused += handlers.forwarded_refused.Value();
    total.rate_limited += handlers.rate_limited.Value();
    total.tokens_issued += handlers.tokens_issued.Value();
  }
};

}  // namespace qor::metrics
