// Exchange: the requests and answers of one connection, apart from its socket.
//
// The connection reads into `reader`, calls Advance(), and writes what lands in `out`. Advance()
// frames every complete request in the input, runs it through the route table and appends its
// answer; it reads and writes nothing, so the same bytes give the same answers however they
// arrive, and tests and the fuzz target drive it without a socket.
//
// An Exchange is big (it holds a request head buffer), so connections borrow one only while they
// have work: TakeExchange() lends one from the calling thread's pool, GiveExchange() clears it
// and gives it back. Clear() is what makes a returned one safe to lend to another client. Not
// thread-safe: one connection uses it at a time.
#pragma once

#include <memory>
#include <string>

#include "http/context.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "metrics/serving_counts.h"

namespace qor::http {

struct Exchange {
  RequestReader reader;
  Context ctx;
  std::string out;  // answers not yet written
  // After kClose: the request was refused before it was read whole, so more of it may follow.
  bool refused = false;
  // The answers in `out` whose last byte is not yet written, and the monotonic clock's reading
  // when the input they answer was received: their duration ends when `out` is written whole.
  size_t answers_unwritten = 0;
  uint64_t received_at = 0;

  // What the buffered input allows after answering the requests it holds.
  enum class Step {
    kDrained,    // every byte read is answered; the answers may still be unsent
    kNeedInput,  // a request is incomplete
    kClose,      // the last answer ends the connection
    kMore,       // the answers reached kTurnAnswers with requests left: Advance() again once
                 // they are written
  };

  // What one Advance() answers at most, past the answer that reaches it. A read space of
  // pipelined requests is some 120 small ones, and an answer may be far larger than its request
  // (the metrics page: some 6 KB for 34 bytes): without a bound one turn would hold a megabyte
  // per connection until its client read it, and its thread for every one of them.
  static constexpr size_t kTurnAnswers = size_t{64} * 1024;

  // Answers the complete requests in `reader`, in order, appending the answers to `out`, until
  // none is left or `out` holds kTurnAnswers (kMore). A
  // request whose handler chain returns an error is answered with the error: its status, the
  // default content type and its text, with the headers the handlers set. After kClose nothing
  // more may be read or answered. Throws only what a handler or an allocation
  // throws; the connection then ends without another answer. Each answer is counted in
  // `counts` by its status and in `answers_unwritten`; the handlers count into its handlers'
  // part.
  Step Advance(const Router& router, const PeerAddress& peer, metrics::ServingCounts& counts);

  // The best-effort answer for a request whose input broke off with a network failure, counted
  // as Advance() counts.
  void AnswerReadFailure(metrics::HttpCounts& counts);

  // Forgets every request, answer and byte of input, and trims as Trim() does.
  void Clear() noexcept;
  // Between reads, once the answers are written: gives back what a burst of pipelined answers
  // or a large request grew (answer buffer, field list, texts of the context), so that a
  // connection that waits in an unfinished request pins what request_reader.h says and a few KiB
  // more, whatever it sent before.
  void Trim() noexcept;

  // The answer buffer a trimmed Exchange keeps at most: a few answers' worth.
  static constexpr size_t kKeptAnswerCapacity = 2048;
};

// A cleared Exchange from the calling thread's pool, or a new one (which may throw
// std::bad_alloc).
std::unique_ptr<Exchange> TakeExchange();
// Clears `x` and keeps it for the calling thread's next TakeExchange(), up to a few; frees the
// rest. An Exchange may be given back on another thread than the one it was taken on.
void GiveExchange(std::unique_ptr<Exchange> x) noexcept;

}  // namespace qor::http
