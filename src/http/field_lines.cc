#include "http/field_lines.h"

#include <cstring>

#include "utils/ascii.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qor::http {
namespace {

// The offset of the first byte of p[0, n) that may not stand in a field value (NUL, CR or LF),
// or n. Field values make up most of a request head, so they are scanned sixteen bytes at a time
// where the CPU allows.
size_t findFieldValueEnd(const char* p, size_t n) noexcept {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, nul),
                                _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
    if (int mask = _mm_movemask_epi8(stop)) return i + size_t(__builtin_ctz(unsigned(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (!Is(kFieldValue, p[i])) return i;
  }
  return n;
}

}  // namespace

std::string_view TrimOWS(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

ParseResult NextLine(const char* buf, size_t pos, size_t end, ParseError bad_ending,
                     std::string_view* line, size_t* next) {
  // An empty range may come with no buffer at all, which memchr must not be given.
  if (pos >= end) return {ParseStatus::kIncomplete};
  const void* lf = std::memchr(buf + pos, '\n', end - pos);
  if (lf == nullptr) return {ParseStatus::kIncomplete};
  size_t stop = size_t(static_cast<const char*>(lf) - buf);
  if (stop == pos || buf[stop - 1] != '\r') return {ParseStatus::kError, bad_ending};
  *line = std::string_view(buf + pos, stop - 1 - pos);
  *next = stop + 1;
  return {ParseStatus::kComplete};
}

ParseError Rejected(char c, ParseError otherwise) noexcept {
  return (c == '\r' || c == '\n') ? ParseError::kBadLineEnding : otherwise;
}

FieldStatus ParseField(char* buf, size_t& pos, size_t end, HeaderMap& headers, ParseError& error) {
  size_t i = pos;
  if (i == end) return FieldStatus::kIncomplete;
  if (buf[i] == '\r' || buf[i] == '\n') {
    if (buf[i] == '\n') return error = ParseError::kBadLineEnding, FieldStatus::kError;
    if (i + 1 == end) return FieldStatus::kIncomplete;
    if (buf[i + 1] != '\n') return error = ParseError::kBadLineEnding, FieldStatus::kError;
    pos = i + 2;
    return FieldStatus::kEnd;
  }
  if (buf[i] == ' ' || buf[i] == '\t')
    return error = ParseError::kObsoleteFolding, FieldStatus::kError;

  bool upper = true;
  for (; i < end && Is(kToken, buf[i]); ++i) {
    char c = upper ? utils::UpperAscii(buf[i]) : utils::LowerAscii(buf[i]);
    buf[i] = c;
    upper = c == '-';
  }
  if (i == end) return FieldStatus::kIncomplete;
  if (i == pos || buf[i] != ':') {
    // A line that ends properly but has no colon is a bad field, not a bad line end.
    if (buf[i] == '\r' && i + 1 == end) return FieldStatus::kIncomplete;
    bool line_ends = buf[i] == '\r' && buf[i + 1] == '\n';
    error = line_ends ? ParseError::kBadHeader : Rejected(buf[i], ParseError::kBadHeader);
    return FieldStatus::kError;
  }
  std::string_view name(buf + pos, i - pos);

  size_t first = i + 1;
  while (first < end && buf[first] == ' ') ++first;
  size_t stop = first + findFieldValueEnd(buf + first, end - first);
  if (stop == end) return FieldStatus::kIncomplete;
  if (buf[stop] != '\r')
    return error = Rejected(buf[stop], ParseError::kBadHeader), FieldStatus::kError;
  if (stop + 1 == end) return FieldStatus::kIncomplete;
  if (buf[stop + 1] != '\n') return error = ParseError::kBadLineEnding, FieldStatus::kError;

  size_t last = stop;  // one past the last byte that is not a space
  while (last > first && buf[last - 1] == ' ') --last;
  headers.Add(name, std::string_view(buf + first, last - first));
  pos = stop + 2;
  return FieldStatus::kField;
}

}  // namespace qor::http
