#include "server/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qor::server {
namespace {

TEST(WatchdogPingPeriodTest, HalfTheTimeoutForThisProcessOnly) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* label;
    const char* usec;
    const char* pid;
    std::optional<nanoseconds> want;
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
      // Half the timeout however short: a ping of a millisecond came no sooner than a timeout of
      // one, and missed every shorter one.
      {"under two milliseconds", "1500", "42", microseconds(750)},
      {"one millisecond", "1000", "42", microseconds(500)},
      {"one microsecond", "1", "42", nanoseconds(500)},
      {"an odd number of microseconds", "10000001", "42", nanoseconds(5'000'000'500)},
      {"past 64 bits", "99999999999999999999", "42", std::nullopt},
      {"longer than decades: as long as the longest", "18446744073709551615", "42",
       nanoseconds(int64_t(kLongestWatchdogUsec * 500))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WatchdogPingPeriod(c.usec, c.pid, 42), c.want);
  }
}

}  // namespace
}  // namespace qor::server
