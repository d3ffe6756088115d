// Invariants: a connection's State::end is set once, when its lingering close begins, to the
// same time after it for every connection; `dropped` only grows, and stops the draining at
// kLingeringBytes.
#include "http/lingering_close.h"

#include <sys/socket.h>

#include <cerrno>

namespace qor::http {

bool LingeringClose::Begin(int fd, State& state, SystemCalls& calls) const noexcept {
  ::shutdown(fd, SHUT_WR);
  state.end = Clock::now() + time_;
  state.dropped = 0;
  return Drain(fd, state, calls);
}

bool LingeringClose::Drain(int fd, State& state, SystemCalls& calls) noexcept {
  char sink[4096];
  while (state.dropped < kLingeringBytes) {
    const ssize_t n = calls.Recv(fd, sink, sizeof sink, 0);
    if (n > 0) {
      state.dropped += uint32_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // On EAGAIN the client may still send or close; its end or a failure ends the lingering.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return false;
}

}  // namespace qor::http
