/*
 * Answers are built as bytes at the end of the caller's string, which is never cleared, so several
 * can be queued in one buffer. AppendResponse and AppendPlainResponse differ only in what they
 * hand to appendAnswer, which fixes the order of the lines; AppendOverloadResponse writes its own
 * order and shares only the date and decimal helpers. The state kept between calls belongs to
 * DateCache: one held time for the whole process and one formatted date per thread, so no lock is
 * taken.
 */
#include "http/response.h"

#include <time.h>

#include <atomic>
#include <ctime>

#include "utils/decimal.h"

namespace qor::http {
namespace {

std::atomic<int64_t> g_held_seconds{0};  // 0: the clock

// The text last formatted by this thread and the second it stands for. The initial -1 differs from
// a present-day clock second, so a thread's first call formats instead of returning the zeroed
// text.
struct ThreadDate {
  int64_t seconds = -1;
  char text[32] = {};
};
thread_local ThreadDate t_date;

void appendDecimal(std::string& out, int64_t n) {
  utils::DecimalBuffer digits;
  out.append(utils::Decimal(digits, n));
}

// Date is written here because it directly follows the status line. A code without a phrase keeps
// the space after it, as in "HTTP/1.1 299 ", which the status line grammar requires.
void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendDecimal(out, status);
  out.push_back(' ');
  out.append(ReasonPhrase(status));
  out.append("\r\nDate: ");
  out.append(DateCache::Now());
  out.append("\r\n");
}

// kNone adds no line, since HTTP/1.1 connections persist by default.
void appendConnection(std::string& out, ConnectionHeader connection) {
  switch (connection) {
    case ConnectionHeader::kNone:
      break;
    case ConnectionHeader::kClose:
      out.append("Connection: close\r\n");
      break;
    case ConnectionHeader::kKeepAlive:
      out.append("Connection: keep-alive\r\n");
      break;
  }
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the process.
std::string_view ReasonPhrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

// Into a buffer of 32 bytes, without allocating: DateCache::Now() runs on every answer, where a
// failed allocation in a noexcept function would end the process.
void formatDate(int64_t unix_seconds, char (&text)[32]) noexcept {
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the text
  // independent of the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm gmt{};
  // gmtime_r fills the local struct; gmtime would share one static result between threads. For
  // 784111777 it gives tm_wday 0, tm_mon 10 and tm_year 94, hence "Sun, 06 Nov 1994 08:49:37 GMT".
  gmtime_r(&t, &gmt);
  (void)std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday],
                      gmt.tm_mday, kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                      gmt.tm_sec);
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_seconds) {
  char text[32];
  formatDate(unix_seconds, text);
  return text;
}

void DateCache::Set(int64_t unix_seconds) noexcept {
  // Relaxed order is enough because the value stands alone and no other data is published with it.
  g_held_seconds.store(unix_seconds, std::memory_order_relaxed);
}

// The view refers to this thread's own buffer, which a later call on the same thread overwrites
// once the second changes. Copy it at once, as the appenders here do, and do not hand it to
// another thread.
std::string_view DateCache::Now() noexcept {
  int64_t seconds = g_held_seconds.load(std::memory_order_relaxed);
  if (seconds == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    seconds = int64_t(now.tv_sec);
  }
  // Comparing by value also covers Set(): a newly held time, or the return to the clock, differs
  // from the cached second and is formatted on the next call, so no thread's cache needs clearing.
  if (seconds != t_date.seconds) {
    formatDate(seconds, t_date.text);
    t_date.seconds = seconds;
  }
  // 29 is the length of the text with a four-digit year, without its terminating NUL.
  return {t_date.text, 29};
}

namespace {

// The one layout every answer follows; see the header.
void appendAnswer(std::string& out, int status, std::string_view type, std::string_view body,
                  const Context::ResponseHeader* headers, size_t header_count,
                  ConnectionHeader connection, bool head_request) {
  appendStatusLine(out, status);
  // The default fills in only for a body without a type. A type that was set is written even when
  // the body is empty; with neither, the line is left out.
  if (type.empty() && !body.empty()) type = kDefaultContentType;
  if (!type.empty()) {
    out.append("Content-Type: ");
    out.append(type);
    out.append("\r\n");
  }
  out.append("Content-Length: ");
  // The length is that of the full body even for HEAD, where the body itself is held back at the
  // end.
  appendDecimal(out, int64_t(body.size()));
  out.append("\r\n");
  for (size_t i = 0; i < header_count; ++i) {
    out.append(headers[i].name);
    out.append(": ");
    out.append(headers[i].value);
    out.append("\r\n");
  }
  appendConnection(out, connection);
  out.append("\r\n");
  if (!head_request) out.append(body);
}

}  // namespace

void AppendResponse(std::string& out, const Context& ctx, bool head_request,
                    ConnectionHeader connection) {
  appendAnswer(out, ctx.Status(), ctx.ContentType(), ctx.ResponseBody(), ctx.ResponseHeaders(),
               ctx.ResponseHeaderCount(), connection, head_request);
}

void AppendPlainResponse(std::string& out, int status, std::string_view body,
                         ConnectionHeader connection, bool head_request) {
  // The empty type makes appendAnswer choose the default one, and the null header list is never
  // read because its count is 0.
  appendAnswer(out, status, {}, body, nullptr, 0, connection, head_request);
}

void AppendOverloadResponse(std::string& out) {
  static constexpr std::string_view kText =
      "The connection cannot be served because Server.Concurrency limit exceeded";
  out.append("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: ");
  out.append(DateCache::Now());
  out.append("\r\nContent-Type: text/plain\r\nContent-Length: ");
  // Taken from the text, here 73 bytes, so the two cannot disagree if the wording changes.
  appendDecimal(out, int64_t(kText.size()));
  out.append("\r\n\r\n");
  out.append(kText);
}

}  // namespace qor::http
