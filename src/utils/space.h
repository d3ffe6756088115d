// White space as Unicode defines it (the White_Space property), in UTF-8 text: the ASCII tab,
// line feed, vertical tab, form feed, carriage return and blank, and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Only valid, shortest encodings count;
// a malformed byte is never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::utils {

// The byte length of the white-space character that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) noexcept;
// The byte length of the white-space character that `s` ends with, or 0.
size_t TrailingSpace(std::string_view s) noexcept;

}  // namespace qor::utils
