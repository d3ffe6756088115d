// Invariants: the parser looks at no byte past the limits it is given, never reads a byte twice
// into two different meanings, and leaves the buffer's bytes unchanged except for header-name
// letter case.
#include "http/request_parser.h"

#include <cstring>

#include "http/field_lines.h"
#include "utils/ascii.h"

namespace qor::http {
namespace {

using utils::EqualsIgnoreCase;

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
    if (!Is(kToken, c)) return Rejected(c, ParseError::kBadRequestLine);
  }
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return ParseError::kBadRequestLine;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : target) {
    if (!Is(kTarget, c)) return Rejected(c, ParseError::kBadRequestLine);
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
    const std::string_view value = TrimOWS(f.value);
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
        option = TrimOWS(option);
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
    if (pos >= end) return std::string_view::npos;
    const void* lf = std::memchr(buf + pos, '\n', end - pos);
    if (lf == nullptr) return std::string_view::npos;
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
    if (parseContentLength(TrimOWS(line.substr(kName.size())), &n) && n > kMaxBodySize) return true;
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
    const ParseResult r = NextLine(buf, pos, end, ParseError::kBadLineEnding, &line, &next);
    if (r.status == ParseStatus::kIncomplete) return incomplete();
    if (r.status == ParseStatus::kError) return r;
    if (!line.empty()) break;
    pos = next;
  }
  if (ParseError e = parseRequestLine(line, head); e != ParseError::kNone) return fail(e);
  pos = next;

  for (;;) {
    ParseError error = ParseError::kNone;
    FieldStatus status = ParseField(buf, pos, end, head->headers, error);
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

}  // namespace qor::http
