// Invariants:
// - A connection holds an Exchange only while a request or an answer is unfinished. One given
//   back to the pool has been cleared in every part, so nothing of one client reaches another.
// - Nothing is received while `out` holds an answer: every turn sends before it receives again,
//   so a batch of pipelined answers goes out in one send, "100 Continue" is never held back, and
//   a client that does not read its answers stops being read (the kernel then slows it down).
// - Every call ends with the socket drained of what it may give (the last recv took less than
//   it could, or nothing), with a send the socket did not take whole, or with kYield. The
//   edge-triggered registration then reports the next byte or the room to send, and after
//   kYield the Worker serves it again unasked; nothing is waited for twice, and nothing left in
//   the socket waits for an edge that has already been raised.
// - While the connection waits, its Exchange holds only the request not yet received whole.
// - A failed send ends the connection with nothing more sent; a failed recv in the middle of a
//   request is answered 502 with one send, should the client still read.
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

Connection::After Connection::Serve(SystemCalls& calls, metrics::ServingCounts& counts,
                                    bool peer_closed) {
  peer_closed_ = peer_closed_ || peer_closed;
  if (x_ && !x_->out.empty()) {
    const Flushed f = flush(calls, counts.http);
    if (f == Flushed::kFailed) return After::kClose;
    if (f == Flushed::kPending) return After::kWait;
    if (closing_) return closeOrLinger();
  }
  if (!x_) x_ = TakeExchange();
  // Requests left unanswered by the last turn's bound are answered before anything more is
  // received: no readiness would report them, and their input is already read.
  if (!answers_owed_) {
    const Received r = receive(calls);
    if (r == Received::kNothing) return wait();
    // A peer that closes in the middle of a request gets no answer; one whose connection failed
    // gets one, should it still read.
    if (r == Received::kEnd) return After::kClose;
    if (r == Received::kFailed) {
      if (!x_->reader.Empty()) {
        x_->AnswerReadFailure(counts.http);
        (void)flush(calls, counts.http);
      }
      return After::kClose;
    }
    x_->received_at = calls.MonotonicNanos();
  }
  const Step step = x_->Advance(router_, peer_, counts);
  answers_owed_ = step == Step::kMore;
  const Flushed f = flush(calls, counts.http);
  if (f == Flushed::kFailed) return After::kClose;
  if (step == Step::kClose) {
    closing_ = true;
    return f == Flushed::kPending ? After::kWait : closeOrLinger();
  }
  if (f == Flushed::kPending) return After::kWait;
  if (answers_owed_ || !input_drained_) return After::kYield;
  return wait();
}

// Between turns nothing of a finished request is worth keeping: the Exchange goes back to the
// pool when no byte of a next request has come, and is trimmed to its documented size when one
// has.
Connection::After Connection::wait() noexcept {
  if (x_->reader.Empty()) {
    giveBack();
  } else {
    x_->Trim();
  }
  return After::kWait;
}

// The lingering close is needed only where the client may still be sending: after a refused
// request, bytes past the last request, a recv that may have left bytes in the socket, or an
// answer that had to wait for room (the client may have sent more meanwhile, unread).
Connection::After Connection::closeOrLinger() noexcept {
  const bool unread = x_->refused || !x_->reader.Empty() || !input_drained_;
  giveBack();
  return unread ? After::kLinger : After::kClose;
}

// One recv into the reader's space. One that fills less than the space given has taken all the
// socket held (the kernel copies every queued byte up to the length asked); one that fills it
// may have left more. A peer that has shut its side is received from until its end of stream,
// which no further readiness would report.
Connection::Received Connection::receive(SystemCalls& calls) {
  RequestReader& reader = x_->reader;
  const std::span<char> space = reader.ReadSpace();
  for (;;) {
    const ssize_t n = calls.Recv(fd_, space.data(), space.size(), 0);
    if (n > 0) {
      reader.Commit(size_t(n));
      input_drained_ = size_t(n) < space.size() && !peer_closed_;
      return Received::kBytes;
    }
    if (n == 0) return Received::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      input_drained_ = true;
      return Received::kNothing;
    }
    return Received::kFailed;
  }
}

// Sends what the answer buffer holds, as much as the socket takes. Once it is written whole, the
// answers in it have their durations.
Connection::Flushed Connection::flush(SystemCalls& calls, metrics::HttpCounts& counts) noexcept {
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
      return Flushed::kPending;
    } else if (errno != EINTR) {
      out.clear();
      return Flushed::kFailed;
    }
  }
  out.clear();
  if (x_->answers_unwritten > 0) {
    const uint64_t written_at = calls.MonotonicNanos();
    const uint64_t duration = written_at > x_->received_at ? written_at - x_->received_at : 0;
    for (; x_->answers_unwritten > 0; --x_->answers_unwritten) {
      counts.request_durations.Observe(duration);
    }
  }
  return Flushed::kDone;
}

bool Connection::WritePending() const noexcept {
  return x_ && !x_->out.empty();
}

void Connection::giveBack() noexcept {
  if (x_) GiveExchange(std::move(x_));
}

}  // namespace qor::http
