#include "http/heartbeat.h"

#include <algorithm>

namespace qor::http {

bool Heartbeat::Beat() noexcept {
  const bool all = std::all_of(workers_.begin(), workers_.end(),
                               [this](const Worker* w) { return w->CameRound(round_); });
  ++round_;
  for (Worker* w : workers_) w->Ask(round_);
  return all;
}

}  // namespace qor::http
