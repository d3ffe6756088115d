// ASCII letter case, for the protocol texts that ignore it (header names, methods of the
// Connection and Transfer-Encoding values, routing paths). Other bytes, UTF-8 included, are left
// as they are.
#pragma once

#include <string_view>

namespace qor::utils {

constexpr char LowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

constexpr char UpperAscii(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? char(c - ('a' - 'A')) : c;
}

// True when the texts are equal once ASCII letters are folded to one case.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace qor::utils
