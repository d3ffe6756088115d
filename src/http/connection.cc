// Invariants:
// - A connection holds an Exchange only while a request or an answer is unfinished. One given
//   back to the pool has been cleared in every part, so nothing of one client reaches another.
// - Nothing is read while `out` holds an answer: every pass writes before it reads again, so a
//   batch of pipelined answers goes out in one write, "100 Continue" is never held back, and a
//   client that does not read its answers stops being read (the kernel then slows it down).
// - Every call ends with the socket drained of what it may give (the last read took less than
//   it could, or nothing), with a write the socket did not take whole, or with kYield. The
//   edge-triggered registration then reports the next byte or the room to write, and after
//   kYield the Worker serves it again unasked; nothing is waited for twice, and nothing left in
//   the socket waits for an edge that has already been raised.
// - While the connection waits, its Exchange holds only the request not yet read whole.
// - A failed write ends the connection with nothing more written; a failed read in the middle
//   of a request is answered 502 with one write, should the client still read.
#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/exchange.h"
#include "http/listener.h"

namespace qor::http {

using Step = Exchange::Step;

Connection::Connection(int fd, const PeerAddress& peer, const Router& router,
                       Listener& listener) noexcept
    : fd_(fd), router_(router), listener_(listener), peer_(peer) {}

Connection::~Connection() {
  giveBack();
  ::close(fd_);
  listener_.Release(peer_);
}

Connection::Next Connection::Serve(SystemCalls& calls, bool peer_closed) {
  peer_closed_ = peer_closed_ || peer_closed;
  if (x_ && !x_->out.empty()) {
    const Write w = write(calls);
    if (w == Write::kFailed) return Next::kClose;
    if (w == Write::kPending) return Next::kWait;
    if (closing_) return closeOrLinger();
  }
  if (!x_) x_ = TakeExchange();
  const Read r = read(calls);
  if (r == Read::kAll) return wait();
  // A peer that closes in the middle of a request gets no answer; one whose connection failed
  // gets one, should it still read.
  if (r == Read::kEnd) return Next::kClose;
  if (r == Read::kFailed) {
    if (!x_->reader.Empty()) {
      x_->AnswerReadFailure();
      (void)write(calls);
    }
    return Next::kClose;
  }
  const Step step = x_->Advance(router_, peer_);
  const Write w = write(calls);
  if (w == Write::kFailed) return Next::kClose;
  if (step == Step::kClose) {
    closing_ = true;
    return w == Write::kPending ? Next::kWait : closeOrLinger();
  }
  if (w == Write::kPending) return Next::kWait;
  if (!input_drained_) return Next::kYield;
  return wait();
}

// Between turns nothing of a finished request is worth keeping: the Exchange goes back to the
// pool when no byte of a next request has come, and is trimmed to its documented size when one
// has.
Connection::Next Connection::wait() noexcept {
  if (x_->reader.Empty()) {
    giveBack();
  } else {
    x_->Trim();
  }
  return Next::kWait;
}

// The lingering close is needed only where the client may still be sending: after a refused
// request, bytes past the last request, a read that may have left bytes in the socket, or an
// answer that had to wait for room (the client may have sent more meanwhile, unread).
Connection::Next Connection::closeOrLinger() noexcept {
  const bool unread = x_->refused || !x_->reader.Empty() || !input_drained_;
  giveBack();
  return unread ? Next::kLinger : Next::kClose;
}

// Reads once into the reader. A read that fills less than the space given has taken all the
// socket held (the kernel copies every queued byte up to the length asked); one that fills it
// may have left more. A peer that has shut its side is read until its end of stream, which no
// further readiness would report.
Connection::Read Connection::read(SystemCalls& calls) {
  RequestReader& reader = x_->reader;
  const std::span<char> space = reader.ReadSpace();
  for (;;) {
    const ssize_t n = calls.Recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      reader.Commit(size_t(n));
      input_drained_ = size_t(n) < space.size() && !peer_closed_;
      return Read::kData;
    }
    if (n == 0) return Read::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      input_drained_ = true;
      return Read::kAll;
    }
    return Read::kFailed;
  }
}

Connection::Write Connection::write(SystemCalls& calls) noexcept {
  std::string& out = x_->out;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = calls.Send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.erase(0, done);
      // The client may send more while this answer waits for room, and it is not read meanwhile.
      input_drained_ = false;
      return Write::kPending;
    } else if (errno != EINTR) {
      out.clear();
      return Write::kFailed;
    }
  }
  out.clear();
  return Write::kDone;
}

bool Connection::WritePending() const noexcept {
  return x_ && !x_->out.empty();
}

void Connection::giveBack() noexcept {
  if (x_) GiveExchange(std::move(x_));
}

void ConnectionList::PushBack(Connection* c) noexcept {
  c->prev = tail;
  c->next = nullptr;
  (tail != nullptr ? tail->next : head) = c;
  tail = c;
  ++size;
}

void ConnectionList::Remove(Connection* c) noexcept {
  (c->prev != nullptr ? c->prev->next : head) = c->next;
  (c->next != nullptr ? c->next->prev : tail) = c->prev;
  c->prev = c->next = nullptr;
  --size;
}

void ConnectionList::DestroyAll() noexcept {
  Connection* c = head;
  head = tail = nullptr;
  size = 0;
  while (c != nullptr) {
    Connection* const after = c->next;
    delete c;
    c = after;
  }
}

}  // namespace qor::http
