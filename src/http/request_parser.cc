// Invariants: the parsers look at no byte past the limits they are given, never read a byte twice
// into two different meanings, and leave the buffer's bytes unchanged except for header-name
// letter case and (in the chunked decoder) chunk data moved down over consumed framing.
#include "http/request_parser.h"

#include <array>
#include <cstring>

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
    // Field values hold anything but control characters, horizontal tab excepted.
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) k |= kFieldValue;
    classes[size_t(c)] = k;
  }
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

constexpr bool is(uint8_t cls, char c) noexcept { return kClasses[uint8_t(c)] & cls; }

constexpr char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char upperAscii(char c) noexcept { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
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

// The error for a byte that no rule accepts: a stray CR is a broken line end.
ParseError rejected(char c, ParseError otherwise) noexcept {
  return c == '\r' ? ParseError::kBadLineEnding : otherwise;
}

// Parses one "name: value" line, canonicalising the name in place as it is checked.
ParseError parseFieldLine(char* buf, std::string_view line, HeaderMap& headers) {
  if (line.front() == ' ' || line.front() == '\t') return ParseError::kObsoleteFolding;
  char* name = buf + (line.data() - buf);
  const size_t size = line.size();
  size_t colon = 0;
  bool upper = true;
  for (; colon < size; ++colon) {
    char c = name[colon];
    if (!is(kToken, c)) break;
    c = upper ? upperAscii(c) : lowerAscii(c);
    name[colon] = c;
    upper = c == '-';
  }
  if (colon == size) return ParseError::kBadHeader;
  if (colon == 0 || name[colon] != ':') return rejected(name[colon], ParseError::kBadHeader);

  size_t first = colon + 1;
  while (first < size && name[first] == ' ') ++first;
  size_t last = first;  // one past the last byte that is not a space
  for (size_t i = first; i < size; ++i) {
    char c = name[i];
    if (!is(kFieldValue, c)) return rejected(c, ParseError::kBadHeader);
    if (c != ' ') last = i + 1;
  }
  headers.Add(std::string_view(name, colon), std::string_view(name + first, last - first));
  return ParseError::kNone;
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
  head->path = target.substr(0, target.find_first_of("?#"));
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
    if (f.name == "Content-Length") {
      uint64_t n = 0;
      if (!parseContentLength(f.value, &n)) return ParseError::kBadContentLength;
      if (head->has_content_length && n != head->content_length) {
        return ParseError::kBadContentLength;
      }
      head->has_content_length = true;
      head->content_length = n;
    } else if (f.name == "Transfer-Encoding") {
      ++transfer_encodings;
      transfer_encoding = f.value;
    } else if (f.name == "Connection") {
      std::string_view rest = f.value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) {
          option.remove_prefix(1);
        }
        while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) {
          option.remove_suffix(1);
        }
        if (equalsIgnoreCase(option, "close")) close = true;
        if (equalsIgnoreCase(option, "keep-alive")) keep_alive = true;
      }
    } else if (f.name == "Expect") {
      if (equalsIgnoreCase(f.value, "100-continue")) head->expect_continue = true;
    }
  }
  if (transfer_encodings > 0) {
    if (head->has_content_length) return ParseError::kLengthAndTransferEncoding;
    // HTTP/1.0 has no chunked coding: its framing would be read differently by older peers.
    if (head->minor_version == 0 || transfer_encodings > 1 ||
        !equalsIgnoreCase(transfer_encoding, "chunked")) {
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

ParseResult fail(ParseError e) { return {ParseStatus::kError, e}; }

}  // namespace

ErrorAnswer AnswerFor(ParseError error) noexcept {
  switch (error) {
    case ParseError::kNone: break;
    case ParseError::kHeadTooLarge:
    case ParseError::kTrailerTooLarge: return {431, "Request Header Fields Too Large"};
    case ParseError::kBodyTooLarge: return {413, "Request Entity Too Large"};
    case ParseError::kBadRequestLine: return {400, "malformed request line"};
    case ParseError::kBadVersion: return {400, "unsupported HTTP version"};
    case ParseError::kBadHeader: return {400, "malformed header field"};
    case ParseError::kObsoleteFolding: return {400, "obsolete line folding is not allowed"};
    case ParseError::kBadLineEnding: return {400, "lines must end with CRLF"};
    case ParseError::kBadContentLength: return {400, "invalid Content-Length"};
    case ParseError::kLengthAndTransferEncoding:
      return {400, "both Content-Length and Transfer-Encoding given"};
    case ParseError::kUnsupportedTransferCoding: return {400, "unsupported transfer coding"};
    case ParseError::kBadChunk: return {400, "malformed chunked body"};
  }
  return {400, "malformed request"};
}

ParseResult ParseRequestHead(char* buf, size_t len, RequestHead* head) {
  const size_t end = len < kMaxHeadSize ? len : kMaxHeadSize;
  auto incomplete = [&]() -> ParseResult {
    if (len >= kMaxHeadSize) return fail(ParseError::kHeadTooLarge);
    return {ParseStatus::kIncomplete};
  };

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
      case LineStatus::kIncomplete: return incomplete();
      case LineStatus::kBadEnding: return fail(ParseError::kBadLineEnding);
      case LineStatus::kLine: break;
    }
    if (!line.empty()) break;
    pos = next;
  }
  if (ParseError e = parseRequestLine(line, head); e != ParseError::kNone) return fail(e);
  pos = next;

  for (;;) {
    switch (nextLine(buf, pos, end, &line, &next)) {
      case LineStatus::kIncomplete: return incomplete();
      case LineStatus::kBadEnding: return fail(ParseError::kBadLineEnding);
      case LineStatus::kLine: break;
    }
    pos = next;
    if (line.empty()) break;
    if (ParseError e = parseFieldLine(buf, line, head->headers); e != ParseError::kNone) {
      return fail(e);
    }
  }
  head->head_size = pos;
  if (ParseError e = applyFraming(head); e != ParseError::kNone) return fail(e);
  return {ParseStatus::kComplete};
}

ParseResult ChunkedDecoder::Decode(char* buf, size_t body_begin, size_t& body_end,
                                   size_t& raw_pos, size_t raw_end, HeaderMap& trailers) {
  std::string_view line;
  size_t next = 0;
  for (;;) {
    switch (state_) {
      case State::kSize: {
        switch (nextLine(buf, raw_pos, raw_end, &line, &next)) {
          case LineStatus::kIncomplete: return {ParseStatus::kIncomplete};
          case LineStatus::kBadEnding: return fail(ParseError::kBadChunk);
          case LineStatus::kLine: break;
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
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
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
            case LineStatus::kIncomplete: return {ParseStatus::kIncomplete};
            case LineStatus::kBadEnding: return fail(ParseError::kBadChunk);
            case LineStatus::kLine: break;
          }
          pos = next;
          if (line.empty()) break;
        }
        pos = raw_pos;
        for (;;) {
          nextLine(buf, pos, raw_end, &line, &next);
          pos = next;
          if (line.empty()) break;
          if (ParseError e = parseFieldLine(buf, line, trailers); e != ParseError::kNone) {
            return fail(e);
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
