#include "utils/quote.h"

#include "utils/utf8.h"

namespace qor::utils {

std::string_view CommonEscape(unsigned char c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

void AppendHexEscape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const size_t length = DecodeRune(s).length;
    if (length == 0) {
      AppendHexEscape(out, "\\x", c, 2);
      s.remove_prefix(1);
      continue;
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      AppendHexEscape(out, "\\u", static_cast<unsigned char>(s[1]), 4);
    } else if (length > 1) {
      out.append(s.substr(0, length));
    } else if (std::string_view escape = CommonEscape(c); !escape.empty()) {
      out.append(escape);
    } else if (c == '\a') {
      out.append("\\a");
    } else if (c == '\v') {
      out.append("\\v");
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, "\\x", c, 2);
    } else {
      out.push_back(static_cast<char>(c));
    }
    s.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace qor::utils
