#include "utils/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor::utils {
namespace {

TEST(QuoteTest, BackslashEscapesForQuotesBackslashesAndControlCharacters) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "yes", R"("yes")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 controls", std::string_view("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"C1 control", "\xC2\x85", R"("\u0085")"},
      {"two-byte letter kept", "\xC3\xA9", "\"\xC3\xA9\""},
      {"three-byte kept", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
      {"four-byte kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"highest code point kept", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"lone byte", "a\xFF", R"("a\xff")"},
      {"truncated sequence", "\xE2\x82z", R"("\xe2\x82z")"},
      {"overlong", "\xC0\xAF", R"("\xc0\xaf")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lone continuation then valid", "\x80\xC3\xA9", "\"\\x80\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace qor::utils
