#include "http/json.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::http::json {
namespace {

// The version list is the only JSON the daemon writes today and needs no escape; these rows
// hold the escaping to RFC 8259 for the strings that will: every byte a JSON parser would reject
// or misread is escaped, and nothing else is touched.
TEST(JsonTest, AppendStringEscapesExactlyWhatRfc8259Requires) {
  struct Case {
    const char* label;
    std::string text, json;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "2025-09-08", R"("2025-09-08")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes as \\u00XX, lower-case hex", std::string("\x00\x01\x1f\x08\x0c", 5),
       R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"slash, DEL and space kept", "/ \x7f", "\"/ \x7f\""},
      {"UTF-8 kept byte for byte", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "[";
    AppendString(out, c.text);
    EXPECT_EQ(out, "[" + c.json) << "appends to what is there";
  }
}

}  // namespace
}  // namespace qor::http::json
