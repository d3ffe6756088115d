// Connection: one accepted TCP connection, served until the peer or a request ends it.
//
// Requests are answered in order, pipelined answers in one write, and "100 Continue" goes out
// with the first write after the head that asked for it. There are no time-outs: a connection
// may stay open and silent for ever, so an idle one must cost little. Between requests it is only
// its descriptor, registered once in its Worker's epoll set, and this object (48 bytes, in the
// Worker's entry of 88 that keeps where it is: worker.h); it borrows an Exchange (buffers,
// request context) while a request or an answer is unfinished.
//
// The Worker calls Serve() when the socket may be readable or writable, or when the last turn
// ended with input left. Serve() is one turn: it sends what is pending, then receives once
// (one recv) and answers what that completed, in one send; it never blocks, and it says what the
// connection waits for after it: an event, or another turn, since input that has already raised
// its edge raises no other. Bounding the turn by one receive bounds it by the read buffer: at
// most one buffer of requests is answered before another connection is served. A request
// received whole that asks to close ends the connection at once; an answer that closes while
// more of the client's input may follow (a refused request, bytes past the last request) ends in
// a lingering close (lingering_close.h).
//
// Counting: every answer is counted by its status in the serving thread's counts as it is made,
// and its duration (from the recv that completed its request to the send that wrote its last
// byte) when it is written whole; an answer never written whole has no duration. The clock is
// read once after each recv that brings bytes and once after a send that empties the output
// with answers in it.
//
// Failures end the one connection only: a peer that leaves, a failed receive or send, and an
// exception (in practice std::bad_alloc) thrown while answering.
//
// Life and threading: its Worker makes it, serves it on its own thread one call at a time, and
// destroys it (worker.h), so it needs no lock; nothing else holds it.
#pragma once

#include <memory>

#include "http/context.h"
#include "http/router.h"
#include "http/system_calls.h"
#include "metrics/serving_counts.h"

namespace qor::http {

struct Exchange;
class Listener;

class Connection {
 public:
  // Takes `fd` (connected, non-blocking), which `listener` admitted; when it is destroyed it
  // closes the descriptor and gives its counts back to `listener`. `router` and `listener` must
  // outlive it.
  Connection(int fd, const PeerAddress& peer, const Router& router, Listener& listener) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // What the connection waits for after its turn.
  enum class After {
    kWait,    // call Serve() at the next readiness
    kYield,   // the turn is over with input left: call Serve() again soon, event or not
    kLinger,  // the last answer is written and the client may still send: close lingering
    kClose,   // destroy the connection
  };
  // `peer_closed`: the readiness says the peer has shut its sending side. Counts into `counts`,
  // the serving thread's. Throws only what answering throws (std::bad_alloc, a handler's
  // exception); the connection must then be destroyed.
  After Serve(SystemCalls& calls, metrics::ServingCounts& counts, bool peer_closed = false);

  int Fd() const noexcept { return fd_; }
  // An answer, or part of one, waits for room in the socket.
  bool WritePending() const noexcept;

 private:
  enum class Received { kBytes, kNothing, kEnd, kFailed };
  enum class Flushed { kDone, kPending, kFailed };

  Received receive(SystemCalls& calls);
  Flushed flush(SystemCalls& calls, metrics::HttpCounts& counts) noexcept;
  After closeOrLinger() noexcept;
  After wait() noexcept;
  void giveBack() noexcept;

  int fd_;
  bool closing_ = false;       // the last answer ends the connection
  bool input_drained_ = true;  // the last recv took all the socket held
  bool peer_closed_ = false;   // the peer has shut its sending side
  bool answers_owed_ = false;  // the last turn's bound left read requests unanswered
  const Router& router_;
  Listener& listener_;
  PeerAddress peer_;
  std::unique_ptr<Exchange> x_;  // held only while a request or an answer is unfinished
};

}  // namespace qor::http
