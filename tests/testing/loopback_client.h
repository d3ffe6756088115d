// LoopbackClient: the client end of a TCP connection over loopback, the one HTTP test client of
// the in-process connection tests and the end-to-end tests alike.
//
// Contract: it owns one connected socket, with Nagle off so that each write leaves as a segment
// of its own. Every read is bounded by a deadline; a timeout, the peer's end or a framing error
// yields an empty result (std::nullopt, false, "") rather than blocking, and nothing here throws
// on I/O. Bytes received past one read's answer stay buffered for the next read, so pipelined
// answers can be read one by one. Not thread-safe: one thread drives one client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::fakes {

using std::chrono::milliseconds;

inline constexpr milliseconds kIoTimeout{5000};

// One answer, as parsed by LoopbackClient::Read.
struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, names as sent
  std::string body;

  // Exact-name lookups: header names on the wire are part of what is tested.
  std::optional<std::string> Header(std::string_view name) const;
  int Count(std::string_view name) const;
  int IndexOf(std::string_view name) const;  // -1 when absent
};

class LoopbackClient {
 public:
  // Connects to `host` ("127.0.0.1", another 127.x address or "::1") on `port`, after binding the
  // socket to `source` when it is not empty (a 127.x.y.z address gives each test its own
  // rate-limit key). Check connected().
  LoopbackClient(const std::string& host, int port, const std::string& source = "");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The socket, for waiting on many clients at once; the client keeps owning it.
  int fd() const { return fd_; }

  // Sends all of `bytes` in writes of at most `piece` bytes. False when the connection failed or
  // a write timed out.
  bool Send(std::string_view bytes, size_t piece = SIZE_MAX);
  // Sends one byte per write, a millisecond apart, so the peer's reads see partial input.
  bool SendByteByByte(std::string_view bytes);

  // Reads one whole answer. `head_request` suppresses the body as an answer to HEAD does; 1xx
  // answers never have one.
  std::optional<Response> Read(bool head_request = false, milliseconds timeout = kIoTimeout);
  // Reads until `count` whole answers have arrived and returns their bytes, exactly. An answer
  // whose index is in `head_answers` has no body. Empty when they did not arrive in time.
  std::string ReadAnswers(size_t count, const std::vector<size_t>& head_answers = {});
  // The bytes buffered or arriving next, exactly, once at least `n` are there.
  std::optional<std::string> ReadExactly(size_t n, milliseconds timeout = kIoTimeout);

  // How the byte stream from the peer ended.
  enum class End { kOpen, kClosed, kReset };
  // Reads until the peer ends the stream or `limit` passes; every byte not yet read goes to
  // `bytes`.
  End ReadToEnd(std::string* bytes, milliseconds limit);
  // True when the peer ends the connection (EOF or reset) within `timeout`. Bytes that arrive
  // meanwhile are kept in `unread()`.
  bool PeerClosed(milliseconds timeout = kIoTimeout);
  const std::string& unread() const { return buffer_; }

  // Ends the connection with a reset instead of an orderly close.
  void Reset();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on EOF/error/timeout

  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// The byte length of the answer at the start of `stream` (a 1xx or `head` answer has no body),
// or 0 while it is incomplete.
size_t AnswerLength(std::string_view stream, bool head);

}  // namespace qor::fakes
