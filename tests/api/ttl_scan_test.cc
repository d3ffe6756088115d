#include "api/ttl_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qor::api {
namespace {

using namespace std::string_view_literals;

struct Case {
  const char* label;
  std::string_view value;
  std::optional<int64_t> want;
};

void runCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ScanTTL(c.value), c.want);
  }
}

TEST(ScanTTLTest, ReadsUpToTheFirstNonDigit) {
  runCases({
      {"plain maximum", "21600", 21600},
      {"plain", "60", 60},
      {"plus sign", "+60", 60},
      {"leading zeros", "0060", 60},
      {"blanks before", "   60", 60},
      {"tabs before", "\t\t60", 60},
      {"letters after", "60abc", 60},
      {"comma list on one line", "60, 120", 60},
      {"fraction", "60.9", 60},
      {"exponent is not read", "1e3", 1},
      {"digit separator is not read", "1_000", 1},
      {"hex prefix reads the zero", "0x10", 0},
      {"zero", "0", 0},
      {"negative zero", "-0", 0},
      {"negative", "-60", -60},
      {"above the lifetime range", "21601", 21601},
      {"trailing blank", "60 ", 60},
      {"line feed after the number", "60\n", 60},
      {"NUL after the number",
       "60\0"
       "1"sv,
       60},
      {"many leading zeros", "00000000000000000000000000060", 60},
  });
}

TEST(ScanTTLTest, FailsWithoutASignedNumber) {
  runCases({
      {"empty", "", std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"letters", "abc", std::nullopt},
      {"plus sign alone", "+", std::nullopt},
      {"minus sign alone", "-", std::nullopt},
      {"two signs", "+-5", std::nullopt},
      {"doubled sign", "--5", std::nullopt},
      {"blank between sign and digits", "- 5", std::nullopt},
      {"leading dot", ".5", std::nullopt},
      {"NUL before the number",
       "\0"
       "60"sv,
       std::nullopt},
  });
}

TEST(ScanTTLTest, FailsWhenTheNumberLeavesInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  runCases({
      {"twenty nines", "99999999999999999999", std::nullopt},
      {"int64 max", "9223372036854775807", kMax},
      {"int64 max plus one", "9223372036854775808", std::nullopt},
      {"int64 min", "-9223372036854775808", kMin},
      {"int64 min minus one", "-9223372036854775809", std::nullopt},
      {"overflow followed by letters", "99999999999999999999abc", std::nullopt},
  });
}

TEST(ScanTTLTest, SkipsUnicodeWhiteSpace) {
  runCases({
      {"vertical tab, form feed, carriage return", "\v\f\r60", 60},
      {"U+0085 next line",
       "\u0085"
       "60",
       60},
      {"U+00A0 no-break space",
       "\u00a0"
       "60",
       60},
      {"U+1680 ogham space mark",
       "\u1680"
       "60",
       60},
      {"U+2000 en quad",
       "\u2000"
       "60",
       60},
      {"U+200A hair space",
       "\u200a"
       "60",
       60},
      {"U+2028 line separator",
       "\u2028"
       "60",
       60},
      {"U+2029 paragraph separator",
       "\u2029"
       "60",
       60},
      {"U+202F narrow no-break space",
       "\u202f"
       "60",
       60},
      {"U+205F medium mathematical space",
       "\u205f"
       "60",
       60},
      {"U+3000 ideographic space",
       "\u3000"
       "60",
       60},
      {"mixed run", " \t\u00a0\u2003\u3000-60", -60},
      {"white space alone", "\u00a0\u3000", std::nullopt},
      {"U+200B zero width space is not white space",
       "\u200b"
       "60",
       std::nullopt},
      {"U+FEFF byte order mark is not white space",
       "\ufeff"
       "60",
       std::nullopt},
      {"truncated no-break space",
       "\xc2"
       "60",
       std::nullopt},
      {"overlong blank",
       "\xc0\xa0"
       "60",
       std::nullopt},
      {"fullwidth digits are not digits", "\uff16\uff10", std::nullopt},
      {"white space between sign and digits",
       "+\u00a0"
       "60",
       std::nullopt},
      {"white space ends the number",
       "6\u00a0"
       "0",
       6},
  });
}

TEST(ScanTTLTest, FailsOnLineFeedBeforeTheNumber) {
  runCases({
      {"line feed first", "\n60", std::nullopt},
      {"line feed after blanks", "  \n60", std::nullopt},
      {"carriage return and line feed", "\r\n60", std::nullopt},
      {"line feed alone", "\n", std::nullopt},
  });
}

}  // namespace
}  // namespace qor::api
