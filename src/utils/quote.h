// Quoted texts: the double-quoted form that error messages use for values and names, and the
// escaping it shares with the JSON string writer. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor::utils {

// `s` in double quotes with backslash escapes for quotes, backslashes and control characters:
// \" \\ \a \b \f \n \r \t \v; other control characters as \x%02x (below 0x20, and 0x7f) or
// \u%04x (U+0080..U+009F); bytes that are not valid UTF-8 as \x%02x, one per byte; every other
// valid UTF-8 sequence unchanged.
std::string Quote(std::string_view s);

// The escape that both quoted texts and JSON strings write for `c`: \" \\ \b \f \n \r \t; empty
// for any other byte.
std::string_view CommonEscape(unsigned char c) noexcept;

// Appends `prefix` and then `value` as `digits` lower-case hexadecimal digits.
void AppendHexEscape(std::string& out, std::string_view prefix, unsigned value, int digits);

}  // namespace qor::utils
