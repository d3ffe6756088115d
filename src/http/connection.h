// Connection: one accepted TCP connection, served until the peer or a request ends it.
//
// Requests are answered in order, pipelined answers in one write, and "100 Continue" goes out
// with the first write after the head that asked for it. There are no time-outs: a connection
// may stay open and silent for ever, so an idle one must cost little. Between requests it is only
// its descriptor, registered once in its Worker's epoll set, and this object (under 100 bytes);
// it borrows an Exchange (buffers, request context) while a request or an answer is unfinished.
//
// The Worker calls Serve() when the socket may be readable or writable, or when the last turn
// ended with input left. Serve() is one turn: it writes what is pending, then reads once and
// answers what that read completed, in one write; it never blocks, and it says what the
// connection waits for next: an event, or another turn, since input that has already raised its
// edge raises no other. Bounding the turn by one read bounds it by the read buffer: at most one
// buffer of requests is answered before another connection is served. A request read whole
// that asks to close ends the connection at once; an answer that closes while more of the
// client's input may follow (a refused request, bytes past the last request) ends in a
// lingering close (lingering_close.h).
//
// Failures end the one connection only: a peer that leaves, a failed read or write, and an
// exception (in practice std::bad_alloc) thrown while answering.
//
// Threading: a connection belongs to one Worker and is only touched on its thread, one call at a
// time; so it needs no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/context.h"
#include "http/router.h"
#include "http/system_calls.h"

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

  enum class Next {
    kWait,    // call Serve() at the next readiness
    kYield,   // the turn is over with input left: call Serve() again soon, event or not
    kLinger,  // the last answer is written and the client may still send: close lingering
    kClose,   // destroy the connection
  };
  // `peer_closed`: the readiness says the peer has shut its sending side. Throws only what
  // answering throws (std::bad_alloc, a handler's exception); the connection must then be
  // destroyed.
  Next Serve(SystemCalls& calls, bool peer_closed = false);

  int Fd() const noexcept { return fd_; }
  // An answer, or part of one, waits for room in the socket.
  bool WritePending() const noexcept;

  // The Worker's bookkeeping: where the connection is, the list it is on there, and whether its
  // descriptor is in the Worker's epoll set.
  enum class Place : uint8_t {
    kServing,    // waiting for an event, or being served
    kReady,      // on the ready list since pass `ready_pass`
    kLingering,  // in its lingering close, until `linger_end`; `lingered` bytes dropped so far
  };
  Place place = Place::kServing;
  uint32_t registered = 0;  // the events registered for; 0 while it is not in the set
  uint32_t ready_pass = 0;
  uint32_t lingered = 0;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  std::chrono::steady_clock::time_point linger_end;

 private:
  enum class Read { kData, kAll, kEnd, kFailed };
  enum class Write { kDone, kPending, kFailed };

  Read read(SystemCalls& calls);
  Write write(SystemCalls& calls) noexcept;
  Next closeOrLinger() noexcept;
  Next wait() noexcept;
  void giveBack() noexcept;

  int fd_;
  bool closing_ = false;       // the last answer ends the connection
  bool input_drained_ = true;  // the last read took all the socket held
  bool peer_closed_ = false;   // the peer has shut its sending side
  const Router& router_;
  Listener& listener_;
  PeerAddress peer_;
  std::unique_ptr<Exchange> x_;  // held only while a request or an answer is unfinished
};

// Connections linked through their `prev` and `next`; a connection is on one list at a time.
struct ConnectionList {
  Connection* head = nullptr;
  Connection* tail = nullptr;
  size_t size = 0;
  void PushBack(Connection* c) noexcept;
  void Remove(Connection* c) noexcept;
  // Destroys every connection on the list.
  void DestroyAll() noexcept;
};

}  // namespace qor::http
