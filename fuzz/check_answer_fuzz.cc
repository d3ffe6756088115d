// Fuzzes what the health check reads from whatever answers on the daemon's address: the answer
// parser and the two judges. The first byte chooses a split; the rest is the peer's bytes.
// Invariants checked:
// - every view the parser returns lies inside the bytes, and its sizes within the limits;
// - a prefix never errs differently from the whole, and a complete prefix is the whole's answer;
// - once the peer has closed, nothing is incomplete and no judge waits for more;
// - no judge waits for more than one buffer of head and body;
// - a verdict is one line of bounded length, and a pass holds a token of the daemon's form;
// - a refusal is a whole 429 or 503 with one Date and no Server, as the daemon's are.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check/answer.h"
#include "check/verdict.h"

using namespace qor::check;

namespace {

constexpr std::string_view kPath = "/latest/qor-imds-check/0123456789ab";

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkAnswer(std::string_view bytes, const AnswerParse& parse, const Answer& answer) {
  check(inside(answer.reason, bytes) && inside(answer.body, bytes));
  for (const AnswerField& field : answer.fields) {
    check(!field.name.empty() && inside(field.name, bytes) && inside(field.value, bytes));
  }
  check(answer.fields.size() <= kMaxAnswerFields);
  check(answer.head_size <= std::min(bytes.size(), kMaxAnswerHeadSize));
  if (parse.status == AnswerStatus::kComplete) {
    check(answer.head_size != 0 && answer.size <= bytes.size());
    check(answer.body.size() <= kMaxAnswerBodySize);
    check(answer.size == answer.head_size + answer.body.size());
  }
}

void checkVerdict(const Verdict& verdict, bool closed, size_t size) {
  if (closed || size >= kMaxAnswerHeadSize + kMaxAnswerBodySize) {
    check(verdict.kind != Verdict::Kind::kNeedMore);
  }
  check(verdict.text.find_first_of("\r\n") == std::string::npos);
  check(verdict.text.size() < 1024);
  if (verdict.kind != Verdict::Kind::kPass) check(verdict.token.empty());
}

void checkRefusal(const Verdict& verdict, const AnswerParse& parse, const Answer& answer) {
  if (verdict.kind != Verdict::Kind::kRefused) return;
  check(parse.status == AnswerStatus::kComplete && (answer.status == 429 || answer.status == 503));
  check(answer.Count("Date") == 1 && !answer.Field("Server"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string whole(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view prefix = std::string_view(whole).substr(0, data[0] * whole.size() / 255);

  for (bool closed : {false, true}) {
    Answer answer;
    const AnswerParse parse = ParseAnswer(whole, closed, &answer);
    checkAnswer(whole, parse, answer);
    if (closed) check(parse.status != AnswerStatus::kIncomplete);

    Answer part;
    const AnswerParse part_parse = ParseAnswer(prefix, false, &part);
    checkAnswer(prefix, part_parse, part);
    if (!closed && part_parse.status == AnswerStatus::kError) {
      check(parse.status == AnswerStatus::kError && parse.error == part_parse.error);
    }
    if (!closed && part_parse.status == AnswerStatus::kComplete) {
      check(parse.status == AnswerStatus::kComplete && parse.error == AnswerError::kNone &&
            answer.size == part.size);
    }

    const Verdict token = JudgeTokenAnswer(whole, closed, 2);
    checkVerdict(token, closed, whole.size());
    if (token.kind == Verdict::Kind::kPass) {
      check(token.token.size() == kTokenSize && parse.status == AnswerStatus::kComplete &&
            answer.status == 200 && answer.body == token.token);
    }
    checkRefusal(token, parse, answer);
    const Verdict missing = JudgeMissingAnswer(whole, closed, kPath);
    checkVerdict(missing, closed, whole.size());
    checkRefusal(missing, parse, answer);
    if (missing.kind == Verdict::Kind::kPass) {
      check(parse.status == AnswerStatus::kComplete && answer.status == 404 &&
            answer.body == "Cannot GET " + std::string(kPath));
    }
  }
  return 0;
}
