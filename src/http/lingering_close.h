// LingeringClose: how a connection ends when its client may still be sending.
//
// Closing a socket with unread input makes the kernel reset the connection, and a reset can
// destroy the answer before the client has read it. So after a closing answer where more of the
// client's input may follow (a refused request, bytes after the last request, a read that filled
// its buffer, an answer that had to wait for room), the connection lingers: its sending side is
// shut, so the client sees the answer end, and what the client still sends is read and dropped,
// for at most the lingering time and kLingeringBytes, before the descriptor is closed. A client
// that closes its side, or a failed read, ends it sooner. Where the request was read whole and
// nothing follows it, the connection closes at once and never lingers.
//
// Begin() starts one connection's lingering close and Drain() is its handler for every readiness
// after; each says false once it is over, and the caller then closes the connection. Neither
// closes anything, and neither waits: the lingering time ends at State::end, and the caller
// times it (a Worker keeps its lingering connections in the order they began, which is the order
// they end in, and one timer for the first: worker.h).
//
// Threading: none of its own; the connection's thread calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/system_calls.h"

namespace qor::http {

// How long a connection lingers in the daemon, and the most it reads meanwhile.
inline constexpr std::chrono::milliseconds kLingeringTime{2000};
inline constexpr size_t kLingeringBytes = size_t{64} * 1024;

class LingeringClose {
 public:
  using Clock = std::chrono::steady_clock;

  // One lingering connection's own: when its lingering ends, and how much has been dropped.
  struct State {
    Clock::time_point end;
    uint32_t dropped = 0;
  };

  explicit LingeringClose(std::chrono::milliseconds time = kLingeringTime) noexcept : time_(time) {}

  // Begins the lingering close of `fd`, whose last answer is written, into `state`. Input
  // already in the socket raises no new edge, so it is drained now. False: it is over already
  // (the client has gone, or the read failed).
  bool Begin(int fd, State& state, SystemCalls& calls) const noexcept;
  // Reads and drops what the client sent since; false once the lingering close is over.
  static bool Drain(int fd, State& state, SystemCalls& calls) noexcept;

 private:
  std::chrono::milliseconds time_;
};

}  // namespace qor::http
