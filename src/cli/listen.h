// The listen list: the `listen` option's comma-separated host:port texts, turned into the
// address list (what the listeners bind to) and the host list (what the link set-up adds).
//
// parseListenAddresses splits at every ",", trims each element (ASCII and Unicode white space),
// and requires each to split into a non-empty host and a non-empty port. Neither part is validated
// further: a host name or a word for a port passes unchanged. The first bad element ends the
// parse. Error texts are part of the console interface ("Error parsing listen addresses: %v").
//
// All functions are pure and thread-safe; TrimSpace's string_view points into the caller's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/result.h"

namespace qor::cli {

// Two lists of equal length: each trimmed element as written, and its host without brackets.
struct ListenList {
  std::vector<std::string> addresses;
  std::vector<std::string> hosts;
};

// The lists, with at least one element each; or a failure whose message is one of: "listen address
// cannot be empty", "empty address found in the list", "invalid address '<element>': <split
// error>", "empty host in address '<element>'", "empty port in address '<element>'".
utils::Result<ListenList> parseListenAddresses(std::string_view text);

// `s` without leading and trailing white space: ASCII \t \n \v \f \r and blank, and the other
// Unicode White_Space characters in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace qor::cli
