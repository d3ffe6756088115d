#include "utils/utf8.h"

#include <gtest/gtest.h>

#include "utils/space.h"

namespace qor::utils {
namespace {

TEST(Utf8Test, DecodesValidAndRejectsMalformedSequences) {
  struct Case {
    const char* label;
    std::string_view text;
    char32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"ascii", "a", 'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"overlong", "\xC0\x80", 0xFFFD, 0},
      {"overlong three", "\xE0\x80\x80", 0xFFFD, 0},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 0},
      {"truncated", "\xE2\x80", 0xFFFD, 0},
      {"lone continuation", "\x80", 0xFFFD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rune r = DecodeRune(c.text);
    EXPECT_EQ(r.code_point, c.code_point);
    EXPECT_EQ(r.length, c.length);
    if (r.length > 0) {
      std::string encoded;
      AppendRune(encoded, r.code_point);
      EXPECT_EQ(encoded, c.text.substr(0, r.length));
    }
  }
}

TEST(SpaceTest, FindsUnicodeWhiteSpaceAtEitherEnd) {
  EXPECT_EQ(LeadingSpace("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(TrailingSpace("x\xC2\x85"), 2u);
  EXPECT_EQ(LeadingSpace("\x0B"), 1u);
  EXPECT_EQ(LeadingSpace("\xC2\xA1"), 0u);      // U+00A1 is not white space
  EXPECT_EQ(LeadingSpace("\xE2\x80\x8B"), 0u);  // nor is U+200B
  EXPECT_EQ(TrailingSpace("\xA0"), 0u);         // a stray continuation byte
  EXPECT_EQ(LeadingSpace(""), 0u);
}

}  // namespace
}  // namespace qor::utils
