// Clamp: the one integer clamp that the token store and the token handler share.
#pragma once

#include <cstdint>

namespace qor::utils {

// Returns `low` when `value` is below it, `high` when above it, else `value`. The range is
// inclusive; callers guarantee low <= high.
constexpr int64_t Clamp(int64_t value, int64_t low, int64_t high) noexcept {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

}  // namespace qor::utils
