// ScanTTL: reads a token lifetime header value as a signed decimal integer.
//
// Accepted form: optional white space, at most one "+" or "-", then one or more ASCII digits.
// The number ends at the first byte that is not a digit; that byte and everything after it are
// ignored, so "60abc", "60.9" and "1e3" read as 60, 60 and 1, and "0x10" as 0. White space is
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000, decoded from UTF-8.
//
// Fails (nullopt) when a line feed comes before the first character that is not white space,
// when nothing but white space is left, when no digit follows the optional sign, or when the
// number does not fit int64_t. The range of an acceptable lifetime is not checked here; the
// caller does that. A pure function over bytes: no allocation, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::api {

std::optional<int64_t> ScanTTL(std::string_view value);

}  // namespace qor::api
