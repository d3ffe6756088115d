#include "api/ttl_scan.h"

#include <limits>

namespace qor::api {
namespace {

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The byte length of the white-space character that starts `s`, or 0 when `s` starts with
// anything else. Only the shortest (valid) UTF-8 encodings match; a malformed sequence is not
// white space and so ends the skip like any other character.
size_t spaceLength(std::string_view s) noexcept {
  const auto byte = [&s](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) {
    const unsigned char b1 = byte(1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    const unsigned char b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace

std::optional<int64_t> scanTTL(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '\n') return std::nullopt;
    const size_t n = spaceLength(value.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == value.size()) return std::nullopt;

  bool negative = false;
  if (value[i] == '+' || value[i] == '-') {
    negative = value[i] == '-';
    ++i;
  }
  if (i == value.size() || !isDigit(value[i])) return std::nullopt;

  // The magnitude of INT64_MIN is one more than INT64_MAX, so the limit depends on the sign.
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (; i < value.size() && isDigit(value[i]); ++i) {
    const unsigned digit = static_cast<unsigned>(value[i] - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Unsigned negation then conversion is exact modulo 2^64, which maps 2^63 to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace qor::api
