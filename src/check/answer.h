// The check's reader of HTTP/1.x answers: whatever answers on the daemon's address, which may be
// another server, or something that is not HTTP at all.
//
// ParseAnswer is a pure function over bytes: no I/O, no clock. Its results are string_views into
// the caller's bytes, which must stay put while they are used. It reads at most
// kMaxAnswerHeadSize bytes of head and kMaxAnswerBodySize of body and never asks for more than
// that: a head that has not ended within its limit is an error, not an incomplete answer, so a
// peer that sends an endless header cannot keep the check reading. Running it again over the
// same bytes with more appended gives the same result or a more complete one, which is how the
// check reads an answer that arrives in pieces. Thread-safe: it keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::check {

// Every answer of the daemon has a head of a few hundred bytes and a body of at most a few dozen;
// four times that is far beyond anything it sends, and a bound on what a stranger can make the
// check read.
inline constexpr size_t kMaxAnswerHeadSize = 4096;
inline constexpr size_t kMaxAnswerBodySize = 4096;
// The daemon's answers carry at most eight header fields.
inline constexpr size_t kMaxAnswerFields = 64;

struct AnswerField {
  std::string_view name;   // as received
  std::string_view value;  // without the blanks around it
};

struct Answer {
  int minor_version = 1;  // HTTP/1.minor_version
  int status = 0;
  std::string_view reason;
  std::vector<AnswerField> fields;
  // Framing, from the fields.
  bool has_content_length = false;
  size_t content_length = 0;
  bool closes = false;   // "Connection: close"
  size_t head_size = 0;  // 0 until the head has ended; then its bytes, the blank line included
  std::string_view body;
  size_t size = 0;  // the whole answer's bytes, once complete

  // The value of the first field of that name (ASCII letters in either case), if any.
  std::optional<std::string_view> Field(std::string_view name) const;
  // How many fields have that name.
  size_t Count(std::string_view name) const;
};

enum class AnswerStatus {
  kComplete,
  kIncomplete,  // a valid beginning; more bytes may follow
  kError,
};

enum class AnswerError {
  kNone,
  kNotHttp,  // does not begin with "HTTP/1."
  kBadStatusLine,
  kBadField,        // a header line that is not "name: value" ending in CRLF
  kHeadTooLarge,    // no end of the head within kMaxAnswerHeadSize
  kTooManyFields,   // more than kMaxAnswerFields
  kBadLength,       // a Content-Length that is not one decimal number
  kBodyTooLarge,    // a body larger than kMaxAnswerBodySize
  kTransferCoding,  // Transfer-Encoding, which the daemon never sends
  kTruncated,       // the peer closed before the answer was complete
};

struct AnswerParse {
  AnswerStatus status;
  AnswerError error = AnswerError::kNone;
};

// Parses the answer at the start of `bytes`. `closed` says that the peer has closed its side, so
// that `bytes` is all there will be: an answer without Content-Length then ends there, and one
// that has not ended is kTruncated. On kComplete `answer` is filled and answer->size says where
// the answer ends; on kIncomplete with answer->head_size set, the head is complete and filled, and
// only the body is still missing. Errors are reported as soon as the bytes show them.
AnswerParse ParseAnswer(std::string_view bytes, bool closed, Answer* answer);

// A short phrase for each error, as the check's report says it ("a header line that is not
// name: value").
std::string_view Describe(AnswerError error) noexcept;

}  // namespace qor::check
