#include "server/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qor::server {
namespace {

TEST(WatchdogPingPeriodTest, HalfTheTimeoutForThisProcessOnly) {
  using std::chrono::milliseconds;
  struct Case {
    const char* label;
    const char* usec;
    const char* pid;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"no watchdog", "", "", std::nullopt},
      {"ten seconds, for this process", "10000000", "42", milliseconds(5000)},
      {"no pid: meant for whoever reads it", "10000000", "", milliseconds(5000)},
      {"meant for another process (a child inherited it)", "10000000", "43", std::nullopt},
      {"zero", "0", "42", std::nullopt},
      {"not decimal", "10s", "42", std::nullopt},
      {"negative", "-1", "42", std::nullopt},
      {"pid not decimal", "10000000", "42x", std::nullopt},
      {"under two milliseconds: one", "1500", "42", milliseconds(1)},
      {"past 64 bits", "99999999999999999999", "42", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WatchdogPingPeriod(c.usec, c.pid, 42), c.want);
  }
}

}  // namespace
}  // namespace qor::server
