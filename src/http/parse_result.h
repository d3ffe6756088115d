// The outcome of the HTTP layer's parsers (request_parser.h, chunked_decoder.h, field_lines.h):
// complete, incomplete, or a specific error, and the answer each error gets.
#pragma once

#include <string_view>

namespace qor::http {

enum class ParseStatus {
  kComplete,
  kIncomplete,  // a valid prefix; more bytes are needed
  kError,
};

// Why a request could not be read; AnswerFor maps each to its answer in one place.
enum class ParseError {
  kNone,
  kHeadTooLarge,    // 431
  kBodyTooLarge,    // 413
  kBadRequestLine,  // 400 from here on
  kBadVersion,
  kBadHeader,
  kObsoleteFolding,
  kBadLineEnding,
  kBadContentLength,
  kLengthAndTransferEncoding,
  kUnsupportedTransferCoding,
  kBadChunk,
  kTrailerTooLarge,
};

// The status and the one-line body of the answer to a request that failed while being read.
struct ErrorAnswer {
  int status;
  std::string_view body;
};
ErrorAnswer AnswerFor(ParseError error) noexcept;

struct ParseResult {
  ParseStatus status;
  ParseError error = ParseError::kNone;
};

}  // namespace qor::http
