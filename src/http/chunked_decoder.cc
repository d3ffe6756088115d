// Invariants: the decoder reads no byte at or past `raw_end`, moves chunk data only downwards
// over framing it has consumed, and takes no view into the buffer before the trailer section is
// whole (the caller moves unconsumed bytes between calls).
#include "http/chunked_decoder.h"

#include <cstring>

#include "http/field_lines.h"
#include "http/request_parser.h"

namespace qor::http {
namespace {

ParseResult fail(ParseError e) {
  return {ParseStatus::kError, e};
}

}  // namespace

ParseResult ChunkedDecoder::Decode(char* buf, size_t body_begin, size_t& body_end, size_t& raw_pos,
                                   size_t raw_end, HeaderMap& trailers) {
  std::string_view line;
  size_t next = 0;
  for (;;) {
    switch (state_) {
      case State::kSize: {
        if (ParseResult r = NextLine(buf, raw_pos, raw_end, ParseError::kBadChunk, &line, &next);
            r.status != ParseStatus::kComplete) {
          return r;
        }
        size_t i = 0;
        uint64_t size = 0;
        for (; i < line.size(); ++i) {
          char c = line[i];
          int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
          if (digit < 0) break;
          // Anything past the body limit is refused anyway; stop counting before overflow.
          if (size <= kMaxBodySize) size = size * 16 + uint64_t(digit);
        }
        if (i == 0) return fail(ParseError::kBadChunk);
        std::string_view rest = line.substr(i);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
          rest.remove_prefix(1);
        if (!rest.empty()) {
          if (rest.front() != ';') return fail(ParseError::kBadChunk);
          for (char c : rest) {
            if (!Is(kFieldValue, c)) return fail(ParseError::kBadChunk);
          }
        }
        raw_pos = next;
        if (size == 0) {
          state_ = State::kTrailer;
          break;
        }
        if ((body_end - body_begin) + size > kMaxBodySize) return fail(ParseError::kBodyTooLarge);
        remaining_ = size;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        size_t n = raw_end - raw_pos;
        if (n > remaining_) n = size_t(remaining_);
        if (n > 0) std::memmove(buf + body_end, buf + raw_pos, n);
        body_end += n;
        raw_pos += n;
        remaining_ -= n;
        if (remaining_ > 0) return {ParseStatus::kIncomplete};
        state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        size_t have = raw_end - raw_pos;
        if (have >= 1 && buf[raw_pos] != '\r') return fail(ParseError::kBadChunk);
        if (have < 2) return {ParseStatus::kIncomplete};
        if (buf[raw_pos + 1] != '\n') return fail(ParseError::kBadChunk);
        raw_pos += 2;
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        // Wait for the whole section, so that no view into the buffer is taken before the
        // caller is done moving unconsumed bytes.
        size_t pos = raw_pos;
        for (;;) {
          if (ParseResult r = NextLine(buf, pos, raw_end, ParseError::kBadChunk, &line, &next);
              r.status != ParseStatus::kComplete) {
            return r;
          }
          pos = next;
          if (line.empty()) break;
        }
        for (pos = raw_pos;;) {
          ParseError error = ParseError::kNone;
          FieldStatus status = ParseField(buf, pos, raw_end, trailers, error);
          if (status == FieldStatus::kEnd) break;
          // The section is known to be whole, so nothing can be missing here.
          if (status != FieldStatus::kField) {
            return fail(status == FieldStatus::kError ? error : ParseError::kBadChunk);
          }
        }
        raw_pos = pos;
        state_ = State::kDone;
        return {ParseStatus::kComplete};
      }
      case State::kDone:
        return {ParseStatus::kComplete};
    }
  }
}

ParseError ChunkedDecoder::OverflowError() const noexcept {
  return state_ == State::kTrailer ? ParseError::kTrailerTooLarge : ParseError::kBadChunk;
}

}  // namespace qor::http
