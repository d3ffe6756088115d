// Invariants: `lingering_` is ordered by linger_end, since every connection lingers `time_` from
// when it began. The timer is set for the first one's end while the list is not empty (or has
// just fired, and EndDue() ends what is due and sets it again), and unset once the list empties.
#include "http/lingering_close.h"

#include <sys/socket.h>

#include <cerrno>

namespace qor::http {

bool LingeringClose::start(Connection* c) noexcept {
  ::shutdown(c->Fd(), SHUT_WR);
  c->linger_end = Clock::now() + time_;
  // The first one sets the timer; the others end after it.
  return lingering_.head != c || timer_.SetAt(c->linger_end);
}

bool LingeringClose::drain(Connection* c, SystemCalls& calls) noexcept {
  char sink[4096];
  while (c->lingered < kLingeringBytes) {
    const ssize_t n = calls.Recv(c->Fd(), sink, sizeof sink, 0);
    if (n > 0) {
      c->lingered += uint32_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // On EAGAIN the client may still send or close; its end or a failure ends the lingering.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return false;
}

void LingeringClose::Read(Connection* c, SystemCalls& calls) noexcept {
  if (!drain(c, calls)) end(c);
}

void LingeringClose::TimerFired() noexcept {
  timer_.Consume();
  due_ = true;
}

void LingeringClose::EndDue() noexcept {
  if (!due_) return;
  due_ = false;
  const Clock::time_point now = Clock::now();
  while (Connection* c = lingering_.head) {
    if (c->linger_end > now) break;
    lingering_.Remove(c);
    delete c;
  }
  Connection* next = lingering_.head;
  // A timer that cannot be set again would leave the rest lingering for ever: they end now.
  if (next != nullptr && !timer_.SetAt(next->linger_end)) lingering_.DestroyAll();
}

// One the client ends early may leave none: the timer then goes, so that it wakes no idle Worker.
void LingeringClose::end(Connection* c) noexcept {
  lingering_.Remove(c);
  delete c;
  if (lingering_.head == nullptr) timer_.Cancel();
}

}  // namespace qor::http
