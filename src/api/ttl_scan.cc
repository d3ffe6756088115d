#include "api/ttl_scan.h"

#include <limits>

#include "utils/space.h"

namespace qor::api {
namespace {

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<int64_t> ScanTTL(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '\n') return std::nullopt;
    const size_t n = utils::LeadingSpace(value.substr(i));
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
