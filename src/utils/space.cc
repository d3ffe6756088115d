#include "utils/space.h"

#include <array>

namespace qor::utils {
namespace {

// Each non-ASCII white-space character is a lead byte followed by continuation bytes only, so
// matching its encoding at either end of a text is the same as decoding the character there.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

constexpr bool isAsciiSpace(char c) noexcept {
  return (c >= '\t' && c <= '\r') || c == ' ';
}

}  // namespace

size_t LeadingSpace(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  if (static_cast<unsigned char>(s.front()) < 0x80) return 0;
  for (std::string_view space : kUnicodeSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) noexcept {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  if (static_cast<unsigned char>(s.back()) < 0x80) return 0;
  for (std::string_view space : kUnicodeSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace qor::utils
