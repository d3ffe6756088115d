#include "utils/clamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qor::utils {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ClampTest, KeepsValuesInsideAndPinsValuesOutside) {
  struct Case {
    const char* label;
    int64_t value, low, high, want;
  };
  const Case cases[] = {
      {"below low", 0, 1, 21600, 1},
      {"negative", -5, 1, 21600, 1},
      {"at low", 1, 1, 21600, 1},
      {"inside", 60, 1, 21600, 60},
      {"at high", 21600, 1, 21600, 21600},
      {"just above high", 21601, 1, 21600, 21600},
      {"far above high", 1000000000, 1, 21600, 21600},
      {"lowest int64", kMin, 1, 21600, 1},
      {"highest int64", kMax, 1, 21600, 21600},
      {"negative range", -3, -10, -5, -5},
      {"single-point range", 7, 4, 4, 4},
      {"whole int64 range", kMin, kMin, kMax, kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Clamp(c.value, c.low, c.high), c.want);
  }
}

}  // namespace
}  // namespace qor::utils
