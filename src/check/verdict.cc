// Invariants: a verdict quotes at most kExcerpt bytes of anything the peer sent, with every
// byte that could upset a terminal escaped; the first fault found decides, in the order a reader
// would ask (is it HTTP, is it the status wanted, is it this daemon's body, its fields).
#include "check/verdict.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "check/answer.h"
#include "utils/decimal.h"
#include "utils/quote.h"

namespace qor::check {
namespace {

constexpr std::string_view kStranger = "not qor-imds's answer: ";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMissingPrefix = "Cannot GET ";
constexpr size_t kExcerpt = 48;
// The daemon's refusals under load, as it words them.
constexpr std::string_view kTooManyRequests = "Too Many Requests";
constexpr std::string_view kTokenStoreFull = "too many tokens in use, try again later";
constexpr std::string_view kConnectionsFull =
    "The connection cannot be served because Server.Concurrency limit exceeded";
// Every window of the rate limit is a second, and a refusal of its own says so; the token
// store's says when the sweep next makes room.
constexpr std::string_view kRateLimitRetry = "1";
constexpr std::string_view kTokenStoreRetry = "60";
constexpr std::string_view kAllowanceFields[] = {"X-Ratelimit-Limit", "X-Ratelimit-Remaining",
                                                 "X-Ratelimit-Reset"};

// At most kExcerpt bytes of what the peer sent, in double quotes with escapes.
std::string excerpt(std::string_view text) {
  if (text.size() <= kExcerpt) return utils::Quote(text);
  return utils::Quote(text.substr(0, kExcerpt)) + "...";
}

// "404 Not Found", the reason quoted only where it holds more than plain ASCII.
std::string statusText(const Answer& answer) {
  std::string text = std::to_string(answer.status);
  if (answer.reason.empty()) return text;
  const bool plain = std::all_of(answer.reason.begin(), answer.reason.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7f; });
  text += ' ';
  text += plain && answer.reason.size() <= kExcerpt ? std::string(answer.reason)
                                                    : excerpt(answer.reason);
  return text;
}

// "answered STATUS REASON", appended to a string of its own: g++ 12's optimiser takes the
// literal + std::string&& of the plain expression for an overlapping copy (-Wrestrict, a false
// alarm of its release builds).
std::string answered(const Answer& answer) {
  std::string text("answered ");
  text.append(statusText(answer));
  return text;
}

// The daemon never names itself; a server that does is named in every verdict on its answers.
std::string serverSuffix(const Answer& answer) {
  std::optional<std::string_view> server = answer.Field("Server");
  return server ? " (Server: " + excerpt(*server) + ")" : "";
}

Verdict fail(std::string text) {
  return {Verdict::Kind::kFail, std::move(text), {}};
}

bool isToken(std::string_view body) {
  return body.size() == kTokenSize && std::all_of(body.begin(), body.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// Reads the answer at the start of `bytes`: nullopt when it is complete and `answer` holds it,
// else the verdict that settles the step without one (more bytes needed, or why there is no
// answer to judge).
std::optional<Verdict> read(std::string_view bytes, bool closed, Answer* answer) {
  const AnswerParse parse = ParseAnswer(bytes, closed, answer);
  switch (parse.status) {
    case AnswerStatus::kComplete:
      return std::nullopt;
    case AnswerStatus::kIncomplete:
      // The head is complete and only a body delimited by the close could follow: the daemon
      // always says how long its body is.
      if (answer->head_size != 0 && !answer->has_content_length) {
        return fail(std::string(kStranger) + statusText(*answer) +
                    " without Content-Length, which qor-imds always sends" + serverSuffix(*answer));
      }
      return Verdict{};
    case AnswerStatus::kError:
      break;
  }
  switch (parse.error) {
    case AnswerError::kTruncated:
      if (bytes.empty()) return fail("the server closed the connection without an answer");
      return fail("the connection closed after " + std::to_string(bytes.size()) +
                  " bytes, before the answer was complete");
    case AnswerError::kNotHttp:
      return fail("not an HTTP answer: " + excerpt(bytes.substr(0, bytes.find('\n'))));
    default:
      return fail(std::string(kStranger) + std::string(Describe(parse.error)));
  }
}

// What every answer of the daemon shares beyond its status and body, or the fault.
std::optional<Verdict> checkShape(std::string_view bytes, const Answer& answer) {
  if (answer.Field("Server")) {
    return fail(std::string(kStranger) + "it names itself" + serverSuffix(answer));
  }
  const std::optional<std::string_view> type = answer.Field("Content-Type");
  if (type != kPlainText) {
    return fail(std::string(kStranger) + "Content-Type " + (type ? excerpt(*type) : "missing") +
                ", where qor-imds sends " + std::string(kPlainText));
  }
  if (bytes.size() > answer.size) {
    return fail(std::string(kStranger) + std::to_string(bytes.size() - answer.size) +
                " bytes follow it");
  }
  return std::nullopt;
}

bool once(const Answer& answer, std::string_view name, std::string_view value) {
  return answer.Count(name) == 1 && answer.Field(name) == value;
}

// The rate limit's three fields as it adds them to an answer it let through: its limit of 5, the
// requests left of this second (0 to 5: a failed one is taken back) and the second's end, 1.
bool hasAllowance(const Answer& answer) {
  const std::optional<std::string_view> remaining = answer.Field(kAllowanceFields[1]);
  return once(answer, kAllowanceFields[0], "5") && once(answer, kAllowanceFields[2], "1") &&
         answer.Count(kAllowanceFields[1]) == 1 && remaining->size() == 1 &&
         (*remaining)[0] >= '0' && (*remaining)[0] <= '5';
}

bool hasNoAllowance(const Answer& answer) {
  return std::none_of(std::begin(kAllowanceFields), std::end(kAllowanceFields),
                      [&answer](std::string_view name) { return answer.Field(name); });
}

// The daemon's own refusal under load, exactly as it sends it, as a verdict; nullopt for any
// other answer, another server's 429 or 503 among them.
std::optional<Verdict> refusal(std::string_view bytes, const Answer& answer) {
  const auto refused = [](std::string text) {
    return Verdict{Verdict::Kind::kRefused, std::move(text), {}};
  };
  if (answer.status != 429 && answer.status != 503) return std::nullopt;
  if (answer.Count("Date") != 1 || answer.Field("Server") || bytes.size() > answer.size) {
    return std::nullopt;
  }
  // Its connection caps answer before any request is read, and close.
  if (answer.status == 503 && answer.body == kConnectionsFull) {
    if (!answer.closes || answer.Field("Content-Type") != "text/plain" ||
        answer.Field("Retry-After") || !hasNoAllowance(answer)) {
      return std::nullopt;
    }
    return refused(
        "qor-imds refused the connection: 503 Service Unavailable: it holds as many connections "
        "as it may, on this listener or from this client address");
  }
  if (answer.closes || checkShape(bytes, answer)) return std::nullopt;
  // The rate limit refuses before anything behind it runs, and adds no allowance to a refusal.
  if (answer.status == 429 && answer.reason == kTooManyRequests &&
      answer.body == kTooManyRequests && once(answer, "Retry-After", kRateLimitRetry) &&
      hasNoAllowance(answer)) {
    // Both of its refusals read the same; the check's own address has asked for nothing before,
    // so the full store is the likelier.
    return refused(
        "qor-imds refused it: 429 Too Many Requests, Retry-After: 1: its rate limit counts as "
        "many client addresses as it may (as under a flood from many local addresses), or "
        "another process used up this address's requests of this second");
  }
  // The token store's refusal passes back through the rate limit, which takes the request back
  // and adds the allowance.
  if (answer.status == 503 && answer.reason == "Service Unavailable" &&
      answer.body == kTokenStoreFull && once(answer, "Retry-After", kTokenStoreRetry) &&
      hasAllowance(answer)) {
    return refused("qor-imds refused it: 503 Service Unavailable " + utils::Quote(kTokenStoreFull) +
                   ", Retry-After: 60: its token store is full of tokens in use, and takes new "
                   "ones only as those expire");
  }
  return std::nullopt;
}

}  // namespace

Verdict JudgeTokenAnswer(std::string_view bytes, bool closed, int64_t lifetime) {
  Answer answer;
  if (std::optional<Verdict> unread = read(bytes, closed, &answer)) return *std::move(unread);
  if (answer.status != 200) {
    if (std::optional<Verdict> refused = refusal(bytes, answer)) return *std::move(refused);
    std::string text = answered(answer);
    if (!answer.body.empty()) text.append(" ").append(excerpt(answer.body));
    return fail(text + serverSuffix(answer) + ", where a token was asked for");
  }
  if (!isToken(answer.body)) {
    return fail(std::string(kStranger) + "the body " + excerpt(answer.body) + " is no token (" +
                std::to_string(kTokenSize) + " characters of A-Z, a-z, 0-9, - and _)" +
                serverSuffix(answer));
  }
  utils::DecimalBuffer digits;
  const std::string_view asked = utils::Decimal(digits, lifetime);
  const std::optional<std::string_view> echoed = answer.Field(kLifetimeHeader);
  if (!echoed) {
    return fail(std::string(kStranger) + "a token without " + std::string(kLifetimeHeader) +
                ", which qor-imds sends with every token" + serverSuffix(answer));
  }
  if (*echoed != asked || answer.Count(kLifetimeHeader) != 1) {
    return fail(std::string(kStranger) + std::string(kLifetimeHeader) + " " + excerpt(*echoed) +
                (answer.Count(kLifetimeHeader) != 1 ? " given more than once" : "") +
                " for a lifetime of " + std::string(asked) + " s");
  }
  if (std::optional<Verdict> fault = checkShape(bytes, answer)) return *std::move(fault);
  if (answer.closes) {
    return fail(std::string(kStranger) +
                "it closes the connection after a token, which qor-imds does only when asked");
  }
  return {Verdict::Kind::kPass,
          "200, a token of " + std::to_string(kTokenSize) + " characters for " +
              std::string(asked) + " s",
          std::string(answer.body)};
}

Verdict JudgeMissingAnswer(std::string_view bytes, bool closed, std::string_view path) {
  Answer answer;
  if (std::optional<Verdict> unread = read(bytes, closed, &answer)) return *std::move(unread);
  const std::string wanted = std::string(kMissingPrefix) + std::string(path);
  if (std::optional<Verdict> refused = refusal(bytes, answer)) return *std::move(refused);
  if (answer.status == 401) {
    return fail(answered(answer) + " " + excerpt(answer.body) +
                ": the token just issued was refused (the daemon restarted in between, or "
                "another server issued it)" +
                serverSuffix(answer));
  }
  if (answer.status != 404) {
    std::string text = answered(answer);
    if (!answer.body.empty()) text.append(" ").append(excerpt(answer.body));
    text.append(serverSuffix(answer)).append(", where qor-imds answers 404 ");
    text.append(utils::Quote(wanted));
    return fail(std::move(text));
  }
  if (answer.body != wanted) {
    return fail(std::string(kStranger) + "404 with the body " + excerpt(answer.body) +
                ", where qor-imds answers " + utils::Quote(wanted) + serverSuffix(answer));
  }
  if (std::optional<Verdict> fault = checkShape(bytes, answer)) return *std::move(fault);
  return {Verdict::Kind::kPass, "404 " + utils::Quote(wanted) + ": the token was accepted", {}};
}

}  // namespace qor::check
