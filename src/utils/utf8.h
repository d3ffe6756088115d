// UTF-8 decoding and encoding for the few texts the daemon treats as Unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::utils {

struct Rune {
  char32_t code_point;
  size_t length;  // bytes; 0 when the text does not begin with a valid sequence
};

// Decodes the sequence that starts the non-empty `s`. Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are invalid: length 0 and U+FFFD.
Rune DecodeRune(std::string_view s) noexcept;

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t cp);

}  // namespace qor::utils
