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
// A Worker holds one LingeringClose for all its lingering connections. Every one lingers as
// long, so they end in the order they began: one timer, set for the first one's end while any
// lingers and never otherwise, ends them all. Begin() takes the connection from its caller;
// from then on the LingeringClose alone destroys it.
//
// Threading: the Worker's thread only.
#pragma once

#include <chrono>
#include <cstddef>

#include "http/connection.h"
#include "http/io.h"
#include "http/system_calls.h"
#include "utils/error.h"

namespace qor::http {

// How long a connection lingers in the daemon, and the most it reads meanwhile.
inline constexpr std::chrono::milliseconds kLingeringTime{2000};
inline constexpr size_t kLingeringBytes = size_t{64} * 1024;

class LingeringClose {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LingeringClose(std::chrono::milliseconds time = kLingeringTime) noexcept : time_(time) {}
  // Closes what still lingers.
  ~LingeringClose() { lingering_.DestroyAll(); }
  LingeringClose(const LingeringClose&) = delete;
  LingeringClose& operator=(const LingeringClose&) = delete;

  // Makes the timer.
  utils::Error Open() { return timer_.Open(); }
  int TimerFd() const noexcept { return timer_.Fd(); }

  // Takes `c`, which is on no list, and begins its lingering close; input already in the socket
  // raises no new edge, so it is read now. `reregister` registers `c` for its input in the
  // Worker's set (false when the set refuses). A connection that cannot linger (its client has
  // gone, the set or the timer refuses) is closed at once: the answer has been written all the
  // same.
  template <typename Reregister>
  void Begin(Connection* c, SystemCalls& calls, Reregister reregister) noexcept;
  // `c`, lingering, may be readable.
  void Read(Connection* c, SystemCalls& calls) noexcept;
  // The timer fired: the lingering connections whose time is up end after the batch being
  // served (EndDue()), since the batch may still name them.
  void TimerFired() noexcept;
  void EndDue() noexcept;
  // The connections lingering now.
  size_t Size() const noexcept { return lingering_.size; }

 private:
  // Reads and drops what the client sent; false once the lingering close is over.
  bool drain(Connection* c, SystemCalls& calls) noexcept;
  bool start(Connection* c) noexcept;
  void end(Connection* c) noexcept;

  std::chrono::milliseconds time_;
  Timer timer_;
  bool due_ = false;          // the timer has fired in the batch being served
  ConnectionList lingering_;  // oldest first
};

template <typename Reregister>
void LingeringClose::Begin(Connection* c, SystemCalls& calls, Reregister reregister) noexcept {
  c->place = Connection::Place::kLingering;
  c->lingered = 0;
  lingering_.PushBack(c);
  if (!start(c) || !drain(c, calls) || !reregister(c)) end(c);
}

}  // namespace qor::http
