// Decimal text of integers without allocating, for the numbers written into answers.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace qor::utils {

// Room for any 64-bit integer in decimal, its sign included.
using DecimalBuffer = std::array<char, 20>;

// `n` in decimal, written into `buf`; the view lives as long as `buf` does.
inline std::string_view Decimal(DecimalBuffer& buf, int64_t n) noexcept {
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return {buf.data(), size_t(result.ptr - buf.data())};
}

}  // namespace qor::utils
