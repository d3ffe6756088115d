/*
 * Runs tables of argument lists through ParseCheckOptions and of time texts through ParseTimeout.
 * A parse result is read by its kind first: the rows compare the options after kOk and the error
 * text after kError.
 */
#include "check/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor::check {
namespace {

using std::chrono::milliseconds;

CheckParse parse(const std::vector<std::string_view>& args) {
  return ParseCheckOptions(args);
}

TEST(CheckOptionsTest, ReadsTheOptions) {
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    std::string address;
    milliseconds timeout;
    // Rows that leave this out expect false, among them the one that sets the option and then
    // takes it back with =false.
    bool alive_if_refused = false;
  } cases[] = {
      {"the defaults", {}, "169.254.169.254:80", milliseconds(2000)},
      {"a refusal counted as alive",
       {"-alive-if-refused", "-timeout", "1s"},
       "169.254.169.254:80",
       milliseconds(1000),
       true},
      {"a boolean takes no argument after it, only after =",
       {"--alive-if-refused=true", "-alive-if-refused=0", "-alive-if-refused=T"},
       "169.254.169.254:80",
       milliseconds(2000),
       true},
      {"set off again",
       {"-alive-if-refused", "-alive-if-refused=false"},
       "169.254.169.254:80",
       milliseconds(2000)},
      {"both, one dash, values apart",
       {"-address", "[::1]:8080", "-timeout", "500ms"},
       "[::1]:8080",
       milliseconds(500)},
      {"two dashes, values after =",
       {"--address=127.0.0.1:1", "--timeout=1.5s"},
       "127.0.0.1:1",
       milliseconds(1500)},
      {"the last one wins",
       {"-timeout", "1s", "-timeout", "3s"},
       "169.254.169.254:80",
       milliseconds(3000)},
      {"-- ends the options", {"-timeout=1s", "--"}, "169.254.169.254:80", milliseconds(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CheckParse p = parse(c.args);
    // ASSERT rather than EXPECT: without kOk the options are not worth comparing, so the test ends
    // at that row with the parser's error printed, and the rows after it do not run.
    ASSERT_EQ(p.kind, CheckParse::Kind::kOk) << p.error;
    EXPECT_EQ(p.options.address, c.address);
    EXPECT_EQ(p.options.timeout, c.timeout);
    EXPECT_EQ(p.options.alive_if_refused, c.alive_if_refused);
  }
}

TEST(CheckOptionsTest, RefusesWhatItDoesNotTake) {
  const struct {
    const char* label;
    std::vector<std::string_view> args;
    std::string error;
  } cases[] = {
      {"the daemon's option", {"-listen", "x"}, "flag provided but not defined: -listen"},
      {"no value", {"-address"}, "flag needs an argument: -address"},
      {"a timeout without a unit",
       {"-timeout", "2"},
       "invalid value \"2\" for -timeout: a time from 1ms to 60s, such as 500ms or 2s"},
      {"an argument",
       {"169.254.169.254:80"},
       "unexpected argument \"169.254.169.254:80\": the check takes none"},
      {"an argument after --", {"--", "-h"}, "unexpected argument \"-h\": the check takes none"},
      {"bad syntax", {"---timeout=1s"}, "bad flag syntax: ---timeout=1s"},
      {"a boolean that is none",
       {"-alive-if-refused=yes"},
       "invalid boolean value \"yes\" for -alive-if-refused: parse error"},
      {"a boolean's value apart is an argument",
       {"-alive-if-refused", "true"},
       "unexpected argument \"true\": the check takes none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CheckParse p = parse(c.args);
    EXPECT_EQ(p.kind, CheckParse::Kind::kError);
    // Compared in full, so a change of wording in the parser needs the same change in the table.
    EXPECT_EQ(p.error, c.error);
  }
  // Help is found although a valid option comes before it. After -- the same -h is a plain
  // argument, as a row above shows.
  EXPECT_EQ(parse({"-timeout=1s", "-help"}).kind, CheckParse::Kind::kHelp);
  EXPECT_EQ(parse({"--h"}).kind, CheckParse::Kind::kHelp);
}

TEST(CheckOptionsTest, ReadsTimeLimits) {
  // 0 can stand for a refusal because the shortest time taken is 1 ms. The edges are tried from
  // both sides: 0.001s is 1 ms and passes, 0.0001s is a tenth of that and does not; 60s passes,
  // 60.001s is 60001 ms and does not. A fraction is taken with s but not with ms. The twenty nines
  // exceed 64 bits and must be refused, not wrapped into the range.
  const struct {
    std::string_view text;
    long long ms;  // 0: refused
  } cases[] = {
      {"1ms", 1},     {"500ms", 500},
      {"2s", 2000},   {"1.5s", 1500},
      {"0.25s", 250}, {"0.001s", 1},
      {"60s", 60000}, {"60000ms", 60000},
      {"0ms", 0},     {"0s", 0},
      {"0.0001s", 0}, {"60.001s", 0},
      {"60001ms", 0}, {"1.5ms", 0},
      {"2", 0},       {"s", 0},
      {".5s", 0},     {"5.s", 0},
      {"2 s", 0},     {" 2s", 0},
      {"-1s", 0},     {"2S", 0},
      {"2m", 0},      {"1e3ms", 0},
      {"", 0},        {"99999999999999999999s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<milliseconds> got = ParseTimeout(c.text);
    if (c.ms == 0) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, milliseconds(c.ms));
    }
  }
}

}  // namespace
}  // namespace qor::check
