// Invariants: data_[start_, end_) is unconsumed input, in the head buffer or, once a request
// with a body has come, in the body buffer. In the head phase it begins with the next
// request's first byte and the head is parsed again from there whenever input arrives. In the
// body phase the head is fixed at start_ and the body is decoded in place at
// data_[body_begin_, body_end_); only bytes after body_end_ ever move, so views into the head stay
// put until Consume().
#include "http/request_reader.h"

#include <cstring>

namespace qor::http {

void RequestReader::Reset() noexcept {
  start_ = end_ = 0;
  phase_ = Phase::kHead;
  fields_released_ = false;
  // Views into the old input go; the header list keeps room for a usual head.
  head_.method = head_.target = head_.path = {};
  head_.headers.Release(kKeptFields);
  body_buffer_.reset();
  data_ = head_buffer_;
  capacity_ = kHeadCapacity;
}

void RequestReader::Trim() noexcept {
  if (head_.headers.Capacity() <= kKeptFields) return;
  head_.headers.Release(kKeptFields);
  fields_released_ = phase_ == Phase::kBody;
}

void RequestReader::takeBodyBuffer() {
  body_buffer_ = std::make_unique_for_overwrite<char[]>(kBodyCapacity);
  std::memcpy(body_buffer_.get(), data_ + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  data_ = body_buffer_.get();
  capacity_ = kBodyCapacity;
}

void RequestReader::compact() noexcept {
  if (start_ == 0) return;
  std::memmove(data_, data_ + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

void RequestReader::Consume() noexcept {
  start_ = request_end_;
  phase_ = Phase::kHead;
  fields_released_ = false;
  if (start_ == end_) start_ = end_ = 0;
}

RequestReader::Result RequestReader::Read() {
  bool send_continue = false;
  if (phase_ == Phase::kHead) {
    for (;;) {
      ParseResult r = ParseRequestHead(data_ + start_, end_ - start_, &head_);
      if (r.status == ParseStatus::kIncomplete) {
        compact();
        return {Status::kNeedInput};
      }
      if (r.status == ParseStatus::kError) return {Status::kError, r.error};
      // A body that will be refused is not asked for.
      if (head_.content_length > kMaxBodySize) return {Status::kError, ParseError::kBodyTooLarge};
      send_continue = head_.expect_continue;
      // A body grows in place after its head: unless it is all here already, give it the large
      // buffer, from its start. The head moves with it, so it is parsed again there.
      const bool body_here =
          !head_.chunked && start_ + head_.head_size + head_.content_length <= end_;
      if (!body_here) {
        if (data_ == head_buffer_) {
          takeBodyBuffer();
          continue;
        }
        if (start_ > 0) {
          compact();
          continue;
        }
      }
      break;
    }
    body_begin_ = body_end_ = raw_pos_ = request_end_ = start_ + head_.head_size;
    decoder_ = ChunkedDecoder();
    phase_ = Phase::kBody;
  }

  if (fields_released_) {
    // The same bytes give the same head; only its field list had gone.
    fields_released_ = false;
    if (ParseRequestHead(data_ + start_, end_ - start_, &head_).status != ParseStatus::kComplete) {
      return {Status::kError, ParseError::kBadHeader};
    }
  }
  if (head_.chunked) {
    ParseResult r = decoder_.Decode(data_, body_begin_, body_end_, raw_pos_, end_, head_.headers);
    if (r.status == ParseStatus::kError) return {Status::kError, r.error, send_continue};
    if (r.status == ParseStatus::kIncomplete) {
      // Chunk framing already consumed makes room for what is still to come.
      std::memmove(data_ + body_end_, data_ + raw_pos_, end_ - raw_pos_);
      end_ -= raw_pos_ - body_end_;
      raw_pos_ = body_end_;
      if (end_ == capacity_) {
        return {Status::kError, decoder_.OverflowError(), send_continue};
      }
      return {Status::kNeedInput, ParseError::kNone, send_continue};
    }
    request_end_ = raw_pos_;
  } else if (head_.content_length > 0) {
    body_end_ = body_begin_ + size_t(head_.content_length);
    if (end_ < body_end_) return {Status::kNeedInput, ParseError::kNone, send_continue};
    request_end_ = body_end_;
  }
  return {Status::kRequest, ParseError::kNone, send_continue};
}

}  // namespace qor::http
