// ChunkedDecoder: the chunked transfer coding of a request body, decoded in place.
//
// Chunk sizes are hexadecimal, extensions are checked and ignored, chunk data must end with CRLF,
// and the body may not grow past kMaxBodySize (kBodyTooLarge as soon as a chunk would take it
// there). Trailer fields are checked like header fields and added after the head's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/header_map.h"
#include "http/parse_result.h"

namespace qor::http {

// Decodes a chunked body in place. The caller holds the raw body bytes in buf[raw_pos, raw_end)
// and the decoded body so far in buf[body_begin, body_end), with body_end <= raw_pos. Decode moves
// chunk data down to body_end and advances raw_pos past what it consumed. Trailer fields are added
// to `trailers` (names canonicalised in place) only once the whole trailer section is present, so
// the caller may move the unconsumed bytes buf[raw_pos, raw_end) down to body_end whenever it gets
// kIncomplete.
class ChunkedDecoder {
 public:
  ParseResult Decode(char* buf, size_t body_begin, size_t& body_end, size_t& raw_pos,
                     size_t raw_end, HeaderMap& trailers);

  // On kIncomplete with no room to read: the error that a full buffer means in this state.
  ParseError OverflowError() const noexcept;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;  // data bytes left in the current chunk
};

}  // namespace qor::http
