// Invariants: nothing at or past kMaxAnswerHeadSize is looked at for the head, nor more than
// kMaxAnswerBodySize bytes after it; every view handed out lies inside `bytes`; a line is read
// only once its CRLF is there, so the outcome for a prefix is a prefix of the outcome for more.
#include "check/answer.h"

#include <algorithm>

namespace qor::check {
namespace {

constexpr std::string_view kVersionPrefix = "HTTP/1.";

char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// RFC 9110's tchar: the letters of a header name.
bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Text of a reason phrase or a field value: visible characters, blanks and tabs, and bytes
// beyond ASCII; no other control character.
bool isTextChar(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "close" among the comma-separated options of a Connection field.
bool namesClose(std::string_view value) noexcept {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (equalsIgnoringCase(trimBlanks(value.substr(0, comma)), "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

AnswerParse failed(AnswerError error) noexcept {
  return {AnswerStatus::kError, error};
}

AnswerParse notYet(bool closed) noexcept {
  return closed ? failed(AnswerError::kTruncated) : AnswerParse{AnswerStatus::kIncomplete};
}

bool parseStatusLine(std::string_view line, Answer* answer) {
  // HTTP/1.D SP DDD [SP reason]; the prefix is checked before any line is read.
  if (line.size() < 12 || !isDigit(line[7]) || line[8] != ' ') return false;
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return false;
  answer->minor_version = line[7] - '0';
  answer->status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() == 12) return true;
  if (line[12] != ' ') return false;
  answer->reason = line.substr(13);
  return std::all_of(answer->reason.begin(), answer->reason.end(), isTextChar);
}

// One header line; the framing it announces goes into `answer`, or an error.
AnswerError parseField(std::string_view line, Answer* answer) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return AnswerError::kBadField;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return AnswerError::kBadField;
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), isTextChar)) return AnswerError::kBadField;
  if (answer->fields.size() == kMaxAnswerFields) return AnswerError::kTooManyFields;
  answer->fields.push_back({name, value});

  if (equalsIgnoringCase(name, "Transfer-Encoding")) return AnswerError::kTransferCoding;
  if (equalsIgnoringCase(name, "Connection") && namesClose(value)) answer->closes = true;
  if (equalsIgnoringCase(name, "Content-Length")) {
    if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit)) {
      return AnswerError::kBadLength;
    }
    // Saturates one past the limit: any more is simply too large.
    size_t length = 0;
    for (char c : value) length = std::min(length * 10 + size_t(c - '0'), kMaxAnswerBodySize + 1);
    if (answer->has_content_length && length != answer->content_length) {
      return AnswerError::kBadLength;
    }
    if (length > kMaxAnswerBodySize) return AnswerError::kBodyTooLarge;
    answer->has_content_length = true;
    answer->content_length = length;
  }
  return AnswerError::kNone;
}

// Statuses whose answers have no body, whatever their fields say.
bool hasNoBody(int status) noexcept {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::optional<std::string_view> Answer::Field(std::string_view name) const {
  for (const AnswerField& field : fields) {
    if (equalsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

size_t Answer::Count(std::string_view name) const {
  return size_t(std::count_if(fields.begin(), fields.end(), [name](const AnswerField& field) {
    return equalsIgnoringCase(field.name, name);
  }));
}

AnswerParse ParseAnswer(std::string_view bytes, bool closed, Answer* answer) {
  *answer = Answer{};
  const size_t prefix = std::min(bytes.size(), kVersionPrefix.size());
  if (bytes.substr(0, prefix) != kVersionPrefix.substr(0, prefix))
    return failed(AnswerError::kNotHttp);

  const std::string_view head = bytes.substr(0, kMaxAnswerHeadSize);
  size_t pos = 0;
  for (bool status_line = true;; status_line = false) {
    const size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) {
      if (bytes.size() >= kMaxAnswerHeadSize) return failed(AnswerError::kHeadTooLarge);
      return notYet(closed);
    }
    if (lf == pos || head[lf - 1] != '\r') {
      return failed(status_line ? AnswerError::kBadStatusLine : AnswerError::kBadField);
    }
    const std::string_view line = head.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (status_line) {
      if (!parseStatusLine(line, answer)) return failed(AnswerError::kBadStatusLine);
      continue;
    }
    if (line.empty()) break;
    // A continuation line (obsolete folding) begins with a blank, which no name does.
    if (AnswerError error = parseField(line, answer); error != AnswerError::kNone) {
      return failed(error);
    }
  }
  answer->head_size = pos;

  const std::string_view rest = bytes.substr(pos);
  size_t body_size = rest.size();
  if (hasNoBody(answer->status)) {
    body_size = 0;
  } else if (answer->has_content_length) {
    if (rest.size() < answer->content_length) return notYet(closed);
    body_size = answer->content_length;
  } else {
    // Delimited by the close alone: everything until then, within the limit.
    if (rest.size() > kMaxAnswerBodySize) return failed(AnswerError::kBodyTooLarge);
    if (!closed) return {AnswerStatus::kIncomplete};
  }
  answer->body = rest.substr(0, body_size);
  answer->size = pos + body_size;
  return {AnswerStatus::kComplete};
}

std::string_view Describe(AnswerError error) noexcept {
  switch (error) {
    case AnswerError::kNone:
      return "no error";
    case AnswerError::kNotHttp:
      return "not HTTP/1.x";
    case AnswerError::kBadStatusLine:
      return "a status line that is not HTTP/1.x, a status code and a reason";
    case AnswerError::kBadField:
      return "a header line that is not name: value";
    case AnswerError::kHeadTooLarge:
      return "a head that does not end within 4096 bytes";
    case AnswerError::kTooManyFields:
      return "more than 64 header fields";
    case AnswerError::kBadLength:
      return "a Content-Length that is not one decimal number";
    case AnswerError::kBodyTooLarge:
      return "a body larger than 4096 bytes";
    case AnswerError::kTransferCoding:
      return "a Transfer-Encoding, which qor-imds never sends";
    case AnswerError::kTruncated:
      return "the connection closed before the answer was complete";
  }
  return "an unknown error";
}

}  // namespace qor::check
