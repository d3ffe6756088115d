// LoopbackPeer: the client end of a TCP connection over loopback, for tests that serve the
// other end in-process. Every wait is bounded; nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::testing {

class LoopbackPeer {
 public:
  // Connects from `source` (a 127.x.y.z address, so that each test has its own rate-limit key)
  // to 127.0.0.1:`port`. Check connected().
  LoopbackPeer(uint16_t port, const std::string& source);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `bytes` in writes of at most `piece` bytes, with Nagle off so that each write
  // leaves as a segment of its own. False when the connection failed or a write timed out.
  bool Send(std::string_view bytes, size_t piece = SIZE_MAX);

  // How the byte stream from the server ended.
  enum class End { kOpen, kClosed, kReset };

  // Reads until `count` whole answers have arrived and returns their bytes, exactly. An answer
  // whose index is in `head_answers` has no body. Empty when they did not arrive in time.
  std::string ReadAnswers(size_t count, const std::vector<size_t>& head_answers = {});
  // Reads until the server ends the stream or `limit` passes; the bytes go to `bytes`.
  End ReadToEnd(std::string* bytes, std::chrono::milliseconds limit);

  // Ends the connection with a reset instead of an orderly close.
  void Reset();

 private:
  int fd_ = -1;
  std::string buffered_;
};

// The byte length of the answer at the start of `stream` (a 1xx or `head` answer has no body),
// or 0 while it is incomplete.
size_t AnswerLength(std::string_view stream, bool head);

}  // namespace qor::testing
