// The HTTP/1.1 request head parser (the chunked body decoder is in chunked_decoder.h).
//
// It is a pure function over bytes: no I/O, no clock, no allocation beyond the header list.
// Results are string_views into the caller's buffer, which must stay put while they are used.
// The head parser canonicalises header names in place, so it takes a mutable buffer; running it
// again over the same bytes gives the same result, which is how the connection resumes after a
// partial read.
//
// Framing follows RFC 9112 strictly, so that no request can be read two ways by two readers:
// CRLF line ends only, no obsolete line folding, no white space before a header colon, at most
// one framing header kind, identical Content-Length values, and "chunked" as the only coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/header_map.h"
#include "http/parse_result.h"

namespace qor::http {

// The request line, the header lines and the blank line must fit in this many bytes (else 431).
inline constexpr size_t kMaxHeadSize = 4096;
// A body larger than this is refused with 413.
inline constexpr size_t kMaxBodySize = 4096;

struct RequestHead {
  std::string_view method;
  std::string_view target;  // as received
  std::string_view path;    // the target up to "?"
  int minor_version = 1;    // HTTP/1.minor_version
  HeaderMap headers;

  // Framing and connection handling, derived from the headers.
  bool chunked = false;
  bool has_content_length = false;
  uint64_t content_length = 0;        // saturates; anything over kMaxBodySize is simply "too large"
  bool keep_alive = true;             // false: answer with "Connection: close" and close
  bool keep_alive_requested = false;  // an HTTP/1.0 request that asked for keep-alive
  bool expect_continue = false;

  size_t head_size = 0;  // bytes of the head, the blank line included
};

// Parses the request head at the start of buf[0, len). On kComplete `head` is filled and
// head->head_size says where the body begins. Bytes beyond kMaxHeadSize are never looked at: a
// head that has not ended within them is kHeadTooLarge.
//
// A malformed head is reported only once its end (its first empty line, bare LFs allowed) is
// within the buffer, and then in the order the answers take precedence: kHeadTooLarge when it
// does not end within kMaxHeadSize, kBodyTooLarge when one of its lines announces a
// Content-Length over kMaxBodySize, else the first fault found. Until then it is kIncomplete, so
// the outcome never depends on how the bytes were split. On kError head->method is the request's
// method when the request line could be read, else empty.
ParseResult ParseRequestHead(char* buf, size_t len, RequestHead* head);

}  // namespace qor::http
