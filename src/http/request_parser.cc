// Invariants: the parsers look at no byte past the limits they are given, never read a byte twice
// into two different meanings, and leave the buffer's bytes unchanged except for header-name
// letter case and (in the chunked decoder) chunk data moved down over consumed framing.
#include "http/request_parser.h"

#include <array>
#include <cstring>

#include "utils/ascii.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qor::http {
namespace {

// Byte classes, looked up once per byte on the hot path.
enum : uint8_t { kToken = 1, kTarget = 2, kFieldValue = 4 };

constexpr std::array<uint8_t, 256> makeClasses() {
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
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

constexpr bool is(uint8_t cls, char c) noexcept {
  return kClasses[uint8_t(c)] & cls;
}

using utils::EqualsIgnoreCase;

// Optional white space around a field value's content (RFC 9110 section 5.6.3): blanks and tabs.
std::string_view trimOWS(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

enum class LineStatus { kLine, kIncomplete, kBadEnding };

// Finds the CRLF-terminated line starting at `pos`. On kLine, `line` holds it without the CRLF
// and `next` is the offset after it. An LF without CR is an error; a CR inside the line is left
// to the callers' byte checks, none of which accepts it.
LineStatus nextLine(const char* buf, size_t pos, size_t end, std::string_view* line, size_t* next) {
  const void* lf = std::memchr(buf + pos, '\n', end - pos);
  if (!lf) return LineStatus::kIncomplete;
  size_t stop = size_t(static_cast<const char*>(lf) - buf);
  if (stop == pos || buf[stop - 1] != '\r') return LineStatus::kBadEnding;
  *line = std::string_view(buf + pos, stop - 1 - pos);
  *next = stop + 1;
  return LineStatus::kLine;
}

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
    if (!is(kFieldValue, p[i])) return i;
  }
  return n;
}

// The error for a byte that no rule accepts: a stray CR or LF is a broken line end.
ParseError rejected(char c, ParseError otherwise) noexcept {
  return (c == '\r' || c == '\n') ? ParseError::kBadLineEnding : otherwise;
}

enum class FieldStatus { kField, kEnd, kIncomplete, kError };

// Reads one "name: value" line at `pos`, or the empty line that ends a field section, in a single
// pass: the name is checked and canonicalised in place, the value checked up to its CRLF. On kField
// and kEnd `pos` moves past the line; on kError `error` says why.
FieldStatus parseField(char* buf, size_t& pos, size_t end, HeaderMap& headers, ParseError& error) {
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
  for (; i < end && is(kToken, buf[i]); ++i) {
    char c = upper ? utils::UpperAscii(buf[i]) : utils::LowerAscii(buf[i]);
    buf[i] = c;
    upper = c == '-';
  }
  if (i == end) return FieldStatus::kIncomplete;
  if (i == pos || buf[i] != ':') {
    // A line that ends properly but has no colon is a bad field, not a bad line end.
    if (buf[i] == '\r' && i + 1 == end) return FieldStatus::kIncomplete;
    bool line_ends = buf[i] == '\r' && buf[i + 1] == '\n';
    error = line_ends ? ParseError::kBadHeader : rejected(buf[i], ParseError::kBadHeader);
    return FieldStatus::kError;
  }
  std::string_view name(buf + pos, i - pos);

  size_t first = i + 1;
  while (first < end && buf[first] == ' ') ++first;
  size_t stop = first + findFieldValueEnd(buf + first, end - first);
  if (stop == end) return FieldStatus::kIncomplete;
  if (buf[stop] != '\r')
    return error = rejected(buf[stop], ParseError::kBadHeader), FieldStatus::kError;
  if (stop + 1 == end) return FieldStatus::kIncomplete;
  if (buf[stop + 1] != '\n') return error = ParseError::kBadLineEnding, FieldStatus::kError;

  size_t last = stop;  // one past the last byte that is not a space
  while (last > first && buf[last - 1] == ' ') --last;
  headers.Add(name, std::string_view(buf + first, last - first));
  pos = stop + 2;
  return FieldStatus::kField;
}

// The path of a request target: the origin form up to its query ("#" is an ordinary byte here:
// a fragment is never sent, so one that is sent belongs to the path); for the absolute form
// ("http://host/path?query", which a server must accept, RFC 9112 section 3.2.2) the path after
// the authority, "/" when there is none. Other forms ("*", "host:port") are their own path.
std::string_view pathOf(std::string_view target) noexcept {
  static constexpr std::string_view kRoot = "/";
  std::string_view path = target.substr(0, target.find('?'));
  size_t scheme_end = path.find("://");
  if (path.empty() || path.front() == '/' || scheme_end == std::string_view::npos) return path;
  std::string_view scheme = path.substr(0, scheme_end);
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return path;
  size_t slash = path.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? kRoot : path.substr(slash);
}

ParseError parseRequestLine(std::string_view line, RequestHead* head) {
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return ParseError::kBadRequestLine;
  std::string_view method = line.substr(0, sp1);
  for (char c : method) {
    if (!is(kToken, c)) return rejected(c, ParseError::kBadRequestLine);
  }
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ParseError::kBadRequestLine;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : target) {
    if (!is(kTarget, c)) return rejected(c, ParseError::kBadRequestLine);
  }
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    head->minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head->minor_version = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.') {
    return ParseError::kBadVersion;
  } else {
    return ParseError::kBadRequestLine;
  }
  head->method = method;
  head->target = target;
  head->path = pathOf(target);
  return ParseError::kNone;
}

// Reads "1*DIGIT" into a saturating count; false for anything else.
bool parseContentLength(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  constexpr uint64_t kSaturated = uint64_t(1) << 62;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n >= kSaturated / 10 ? kSaturated : n * 10 + uint64_t(c - '0');
  }
  *value = n;
  return true;
}

// Derives body framing and connection handling from the parsed headers.
ParseError applyFraming(RequestHead* head) {
  size_t transfer_encodings = 0;
  std::string_view transfer_encoding;
  bool close = false;
  bool keep_alive = false;
  for (const HeaderMap::Field& f : head->headers.Fields()) {
    const std::string_view value = trimOWS(f.value);
    if (f.name == "Content-Length") {
      uint64_t n = 0;
      if (!parseContentLength(value, &n)) return ParseError::kBadContentLength;
      if (head->has_content_length && n != head->content_length) {
        return ParseError::kBadContentLength;
      }
      head->has_content_length = true;
      head->content_length = n;
    } else if (f.name == "Transfer-Encoding") {
      ++transfer_encodings;
      transfer_encoding = value;
    } else if (f.name == "Connection") {
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        option = trimOWS(option);
        if (EqualsIgnoreCase(option, "close")) close = true;
        if (EqualsIgnoreCase(option, "keep-alive")) keep_alive = true;
      }
    } else if (f.name == "Expect") {
      // HTTP/1.0 has no interim answers; a 1.0 client could take one for the final answer.
      if (head->minor_version == 1 && EqualsIgnoreCase(value, "100-continue")) {
        head->expect_continue = true;
      }
    }
  }
  if (transfer_encodings > 0) {
    if (head->has_content_length) return ParseError::kLengthAndTransferEncoding;
    // HTTP/1.0 has no chunked coding: its framing would be read differently by older peers.
    if (head->minor_version == 0 || transfer_encodings > 1 ||
        !EqualsIgnoreCase(transfer_encoding, "chunked")) {
      return ParseError::kUnsupportedTransferCoding;
    }
    head->chunked = true;
  }
  if (head->minor_version == 1) {
    head->keep_alive = !close;
  } else {
    head->keep_alive = keep_alive && !close;
    head->keep_alive_requested = head->keep_alive;
  }
  return ParseError::kNone;
}

ParseResult fail(ParseError e) {
  return {ParseStatus::kError, e};
}

// Where a head ends when it is judged as malformed: after the first empty line, with or without
// its CR, past any empty lines before the request line. npos when none lies in buf[0, end).
size_t lenientHeadEnd(const char* buf, size_t end) noexcept {
  size_t pos = 0;
  while (pos + 1 < end && buf[pos] == '\r' && buf[pos + 1] == '\n') pos += 2;
  for (;;) {
    const void* lf = std::memchr(buf + pos, '\n', end - pos);
    if (!lf) return std::string_view::npos;
    const size_t after = size_t(static_cast<const char*>(lf) - buf) + 1;
    if (after < end && buf[after] == '\n') return after + 1;
    if (after + 1 < end && buf[after] == '\r' && buf[after + 1] == '\n') return after + 2;
    pos = after;
  }
}

// True when a line of buf[0, end) is a Content-Length field whose value is a length over the
// body limit, however malformed the rest of the head.
bool announcesBodyOverLimit(const char* buf, size_t end) noexcept {
  static constexpr std::string_view kName = "content-length:";
  std::string_view rest(buf, end);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= kName.size() || !EqualsIgnoreCase(line.substr(0, kName.size()), kName)) {
      continue;
    }
    uint64_t n = 0;
    if (parseContentLength(trimOWS(line.substr(kName.size())), &n) && n > kMaxBodySize) return true;
  }
  return false;
}

// A malformed head is judged as a whole, in the order of the answers' precedence: 431 while it
// does not end within the limit, then 413 when it announces a body over the limit, and only then
// its own 400. Judged any earlier, the answer would depend on how the bytes were split.
ParseResult judgeMalformed(const char* buf, size_t len, ParseError error) noexcept {
  const size_t end = len < kMaxHeadSize ? len : kMaxHeadSize;
  const size_t head_end = lenientHeadEnd(buf, end);
  if (head_end == std::string_view::npos) {
    return len >= kMaxHeadSize ? fail(ParseError::kHeadTooLarge)
                               : ParseResult{ParseStatus::kIncomplete};
  }
  if (announcesBodyOverLimit(buf, head_end)) return fail(ParseError::kBodyTooLarge);
  return fail(error);
}

ParseResult parseHead(char* buf, size_t len, RequestHead* head) {
  const size_t end = len < kMaxHeadSize ? len : kMaxHeadSize;
  auto incomplete = [&]() -> ParseResult {
    if (len >= kMaxHeadSize) return fail(ParseError::kHeadTooLarge);
    return {ParseStatus::kIncomplete};
  };

  head->method = head->target = head->path = {};
  head->headers.Clear();
  head->chunked = head->has_content_length = head->expect_continue = false;
  head->keep_alive_requested = false;
  head->content_length = 0;

  size_t pos = 0;
  std::string_view line;
  size_t next = 0;
  // A server ought to ignore empty lines before a request line (RFC 9112, section 2.2).
  for (;;) {
    switch (nextLine(buf, pos, end, &line, &next)) {
      case LineStatus::kIncomplete:
        return incomplete();
      case LineStatus::kBadEnding:
        return fail(ParseError::kBadLineEnding);
      case LineStatus::kLine:
        break;
    }
    if (!line.empty()) break;
    pos = next;
  }
  if (ParseError e = parseRequestLine(line, head); e != ParseError::kNone) return fail(e);
  pos = next;

  for (;;) {
    ParseError error = ParseError::kNone;
    FieldStatus status = parseField(buf, pos, end, head->headers, error);
    if (status == FieldStatus::kEnd) break;
    if (status == FieldStatus::kIncomplete) return incomplete();
    if (status == FieldStatus::kError) return fail(error);
  }
  head->head_size = pos;
  if (ParseError e = applyFraming(head); e != ParseError::kNone) return fail(e);
  return {ParseStatus::kComplete};
}

}  // namespace

ErrorAnswer AnswerFor(ParseError error) noexcept {
  switch (error) {
    case ParseError::kNone:
      break;
    case ParseError::kHeadTooLarge:
    case ParseError::kTrailerTooLarge:
      return {431, "Request Header Fields Too Large"};
    case ParseError::kBodyTooLarge:
      return {413, "Request Entity Too Large"};
    case ParseError::kBadRequestLine:
      return {400, "malformed request line"};
    case ParseError::kBadVersion:
      return {400, "unsupported HTTP version"};
    case ParseError::kBadHeader:
      return {400, "malformed header field"};
    case ParseError::kObsoleteFolding:
      return {400, "obsolete line folding is not allowed"};
    case ParseError::kBadLineEnding:
      return {400, "lines must end with CRLF"};
    case ParseError::kBadContentLength:
      return {400, "invalid Content-Length"};
    case ParseError::kLengthAndTransferEncoding:
      return {400, "both Content-Length and Transfer-Encoding given"};
    case ParseError::kUnsupportedTransferCoding:
      return {400, "unsupported transfer coding"};
    case ParseError::kBadChunk:
      return {400, "malformed chunked body"};
  }
  return {400, "malformed request"};
}

ParseResult ParseRequestHead(char* buf, size_t len, RequestHead* head) {
  ParseResult r = parseHead(buf, len, head);
  if (r.status != ParseStatus::kError || r.error == ParseError::kHeadTooLarge) return r;
  return judgeMalformed(buf, len, r.error);
}

ParseResult ChunkedDecoder::Decode(char* buf, size_t body_begin, size_t& body_end, size_t& raw_pos,
                                   size_t raw_end, HeaderMap& trailers) {
  std::string_view line;
  size_t next = 0;
  for (;;) {
    switch (state_) {
      case State::kSize: {
        switch (nextLine(buf, raw_pos, raw_end, &line, &next)) {
          case LineStatus::kIncomplete:
            return {ParseStatus::kIncomplete};
          case LineStatus::kBadEnding:
            return fail(ParseError::kBadChunk);
          case LineStatus::kLine:
            break;
        }
        size_t i = 0;
        uint64_t size = 0;
        for (; i < line.size(); ++i) {
          char c = line[i];
          int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
          if (digit < 0) break;
          // Anything past the body limit is refused anyway; stop counting before overflow.
          if (size <= kMaxBodySize) size = size * 16 + uint64_t(digit);
        }
        if (i == 0) return fail(ParseError::kBadChunk);
        std::string_view rest = line.substr(i);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
          rest.remove_prefix(1);
        if (!rest.empty()) {
          if (rest.front() != ';') return fail(ParseError::kBadChunk);
          for (char c : rest) {
            if (!is(kFieldValue, c)) return fail(ParseError::kBadChunk);
          }
        }
        raw_pos = next;
        if (size == 0) {
          state_ = State::kTrailer;
          break;
        }
        if ((body_end - body_begin) + size > kMaxBodySize) return fail(ParseError::kBodyTooLarge);
        remaining_ = size;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        size_t n = raw_end - raw_pos;
        if (n > remaining_) n = size_t(remaining_);
        std::memmove(buf + body_end, buf + raw_pos, n);
        body_end += n;
        raw_pos += n;
        remaining_ -= n;
        if (remaining_ > 0) return {ParseStatus::kIncomplete};
        state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        size_t have = raw_end - raw_pos;
        if (have >= 1 && buf[raw_pos] != '\r') return fail(ParseError::kBadChunk);
        if (have < 2) return {ParseStatus::kIncomplete};
        if (buf[raw_pos + 1] != '\n') return fail(ParseError::kBadChunk);
        raw_pos += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        // Wait for the whole section, so that no view into the buffer is taken before the
        // caller is done moving unconsumed bytes.
        size_t pos = raw_pos;
        for (;;) {
          switch (nextLine(buf, pos, raw_end, &line, &next)) {
            case LineStatus::kIncomplete:
              return {ParseStatus::kIncomplete};
            case LineStatus::kBadEnding:
              return fail(ParseError::kBadChunk);
            case LineStatus::kLine:
              break;
          }
          pos = next;
          if (line.empty()) break;
        }
        for (pos = raw_pos;;) {
          ParseError error = ParseError::kNone;
          FieldStatus status = parseField(buf, pos, raw_end, trailers, error);
          if (status == FieldStatus::kEnd) break;
          // The section is known to be whole, so nothing can be missing here.
          if (status != FieldStatus::kField) {
            return fail(status == FieldStatus::kError ? error : ParseError::kBadChunk);
          }
        }
        raw_pos = pos;
        state_ = State::kDone;
        return {ParseStatus::kComplete};
      }
      case State::kDone:
        return {ParseStatus::kComplete};
    }
  }
}

ParseError ChunkedDecoder::OverflowError() const noexcept {
  return state_ == State::kTrailer ? ParseError::kTrailerTooLarge : ParseError::kBadChunk;
}

}  // namespace qor::http
