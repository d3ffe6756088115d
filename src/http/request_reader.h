// RequestReader: frames the requests of one connection out of its input buffer.
//
// The connection reads into ReadSpace() and reports the bytes with Commit(); Read() then frames
// the next request: its head, and its body (Content-Length or chunked) decoded in place right
// after the head. Pipelined requests wait in the buffer until the one before is consumed. No I/O,
// no clock: the same bytes give the same requests however they are split between reads.
//
// Limits: a head must fit in kMaxHeadSize bytes (else 431), a body in kMaxBodySize (else 413).
// The reader holds a buffer of one head; only a request that announces a body takes a larger one
// (a full head, a full body and room for the framing around them: kBodyCapacity) until Reset().
// Its head's field list grows with the fields of the head being read.
//
// What a client that leaves a request unfinished pins, for as long as it keeps the connection
// open (there are no time-outs), once Trim() has run between reads: the head buffer (4 KiB,
// part of the reader) and a field list of at most kKeptFields (32 bytes a field); once a head
// that announces a body is complete, one body buffer of about 12 KiB besides. A longer field
// list is given back while the reader waits and made again from the head, which stays put in
// the buffer, when more input comes: a head of a thousand empty fields, the most that fits,
// would otherwise pin 32 KiB of them.
//
// Views returned by Head() and Body() are valid until Consume() or the next Commit(). Not
// thread-safe; a connection owns its reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "http/chunked_decoder.h"
#include "http/request_parser.h"

namespace qor::http {

class RequestReader {
 public:
  static constexpr size_t kHeadCapacity = kMaxHeadSize;
  static constexpr size_t kBodyCapacity = kMaxHeadSize + kMaxBodySize + 4096;
  // Fields a waiting reader keeps room for: more than most heads carry.
  static constexpr size_t kKeptFields = 32;

  RequestReader() = default;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  enum class Status {
    kRequest,    // Head() and Body() describe a complete request
    kNeedInput,  // read more, then call Read() again
    kError,      // the input cannot be read as a request; answer `error` and close
  };
  struct Result {
    Status status;
    ParseError error = ParseError::kNone;
    // The head just completed and asks for "100 Continue" before its body is sent.
    bool send_continue = false;
  };

  // Forgets all input and the last request, and gives back the larger buffer and a field list
  // grown past kKeptFields.
  void Reset() noexcept;
  // Between reads: gives back a field list grown past kKeptFields. An incomplete head is parsed
  // again from its start anyway; a complete one waiting for its body is parsed again by the next
  // Read() (trailer fields join the list only once the whole trailer is there).
  void Trim() noexcept;
  // True when no byte of a next request has arrived.
  bool Empty() const noexcept { return phase_ == Phase::kHead && start_ == end_; }

  // Where the next read goes; never empty while Read() asks for input.
  std::span<char> ReadSpace() noexcept { return {data_ + end_, capacity_ - end_}; }
  void Commit(size_t n) noexcept { end_ += n; }

  Result Read();
  // The request Read() returned. On kError its method is that of the failed request if its
  // request line could be read, else empty.
  const RequestHead& Head() const noexcept { return head_; }
  std::string_view Body() const noexcept { return {data_ + body_begin_, body_end_ - body_begin_}; }
  // Drops the request that Read() returned; the next one may already be buffered.
  void Consume() noexcept;

 private:
  // Moves the unread input to the front of the buffer, so a head can use all of it.
  void compact() noexcept;
  // Moves the unread input to the front of the larger buffer, for a body to grow into.
  void takeBodyBuffer();

  enum class Phase { kHead, kBody };

  char head_buffer_[kHeadCapacity];
  std::unique_ptr<char[]> body_buffer_;
  char* data_ = head_buffer_;  // one of the two
  size_t capacity_ = kHeadCapacity;
  size_t start_ = 0;  // the first byte of the current request
  size_t end_ = 0;    // one past the last byte read
  Phase phase_ = Phase::kHead;
  RequestHead head_;
  size_t body_begin_ = 0;
  size_t body_end_ = 0;
  size_t request_end_ = 0;
  size_t raw_pos_ = 0;            // chunked bodies: the first byte of framing not yet decoded
  bool fields_released_ = false;  // the complete head's field list was given back by Trim()
  ChunkedDecoder decoder_;
};

}  // namespace qor::http
