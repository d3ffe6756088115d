// Lines and field lines of HTTP/1.1 messages: what the request head parser and the chunked
// decoder's trailer share. Pure functions over bytes; see request_parser.h for the framing rules
// they enforce (CRLF line ends only, no folding, no white space before a colon).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/header_map.h"
#include "http/parse_result.h"

namespace qor::http {

// Byte classes, looked up once per byte on the hot path.
enum ByteClass : uint8_t { kToken = 1, kTarget = 2, kFieldValue = 4 };

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    uint8_t k = 0;
    // RFC 9110 token characters: the alphabet of methods and header names.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k |= kToken;
    for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
      if (c == t) k |= kToken;
    }
    // Visible ASCII and obs-text: what a request target may hold.
    if (c > 0x20 && c != 0x7f) k |= kTarget;
    // Field values hold anything but the bytes that break a line or end a C string (RFC 9110
    // section 5.5); other control characters are kept, as a value is kept as it came.
    if (c != '\0' && c != '\r' && c != '\n') k |= kFieldValue;
    classes[size_t(c)] = k;
  }
  return classes;
}
inline constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

constexpr bool Is(ByteClass cls, char c) noexcept {
  return (kByteClasses[uint8_t(c)] & cls) != 0;
}

// Optional white space around a field value's content (RFC 9110 section 5.6.3): blanks and tabs.
std::string_view TrimOWS(std::string_view v) noexcept;

// Finds the CRLF-terminated line starting at `pos`, the one line-ending step of the head parser
// and the chunked decoder. kComplete: `line` holds it without the CRLF and `next` is the offset
// after it. kIncomplete: no LF yet in [pos, end). kError with `bad_ending`: an LF without its CR.
// A CR inside the line is left to the callers' byte checks, none of which accepts it.
ParseResult NextLine(const char* buf, size_t pos, size_t end, ParseError bad_ending,
                     std::string_view* line, size_t* next);

// The error for a byte that no rule accepts: a stray CR or LF is a broken line end.
ParseError Rejected(char c, ParseError otherwise) noexcept;

enum class FieldStatus { kField, kEnd, kIncomplete, kError };

// Reads one "name: value" line at `pos`, or the empty line that ends a field section, in a single
// pass: the name is checked and canonicalised in place, the value checked up to its CRLF and kept
// without the blanks around it (tabs stay). On kField and kEnd `pos` moves past the line; on
// kError `error` says why.
FieldStatus ParseField(char* buf, size_t& pos, size_t end, HeaderMap& headers, ParseError& error);

}  // namespace qor::http
