// Writing answers: the status line, the header order of the answers, and the Date text.
//
// The bytes are a contract with clients, exactly as follows. An answer to a request
// (AppendResponse, AppendPlainResponse) reads: status line ("HTTP/1.1", code, reason), Date,
// Content-Type (the one set, else "text/plain; charset=utf-8" for a non-empty body),
// Content-Length, the other headers in the order they were first set, "Connection: close" (or
// "keep-alive" for an HTTP/1.0 request that asked for it), a blank line and, but for HEAD, the
// body. The one other answer, to a connection beyond a listener's cap (AppendOverloadResponse), is
// fixed to the byte in another order: status line, "Connection: close", Date, "Content-Type:
// text/plain", Content-Length, a blank line and its text. No Server header is ever written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/context.h"

namespace qor::http {

inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// The standard reason phrase of a status code; empty for codes without one.
std::string_view ReasonPhrase(int status) noexcept;

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a Unix time; always 29 bytes.
std::string FormatHTTPDate(int64_t unix_seconds);

// The Date text of every answer: the current second of the wall clock. Each thread formats it at
// most once a second, so reading it costs a clock reading (the coarse one, a memory read) and a
// compare; no timer runs for it, so an idle daemon does not wake up. Thread-safe.
class DateCache {
 public:
  static std::string_view Now() noexcept;
  // Holds the text at `unix_seconds` until called again with 0, which returns to the clock. For
  // tests, which must not race a second boundary.
  static void Set(int64_t unix_seconds) noexcept;
};

enum class ConnectionHeader { kNone, kClose, kKeepAlive };

// Appends the whole answer in `ctx` to `out`.
void AppendResponse(std::string& out, const Context& ctx, bool head_request,
                    ConnectionHeader connection);

// Appends an answer of the HTTP layer's own (status, plain-text body, no other header). The
// answer to a HEAD request gives the body's length but not the body.
void AppendPlainResponse(std::string& out, int status, std::string_view body,
                         ConnectionHeader connection, bool head_request = false);

// The answer written straight onto a connection that a full listener cannot take.
void AppendOverloadResponse(std::string& out);

inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace qor::http
