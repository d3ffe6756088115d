/*
 * Hands raw HTTP answers, whole, cut short or forged, to JudgeTokenAnswer and JudgeMissingAnswer,
 * and compares the Verdict that comes back. The helpers at the top build the daemon's answers byte
 * for byte, and the rows then spoil one detail at a time. The judges get the bytes received so far
 * and whether the peer has closed, which decides between waiting for more and failing. The last
 * test cuts good answers and refusals at every length to hold that rule in general.
 */
#include "check/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/answer.h"

namespace qor::check {
namespace {

// 43 characters, the exact length a token must have, with both - and _ in it, so that a judge that
// takes letters and digits alone would fail the good answers.
constexpr char kToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
// Stands in the body of the expected 404 as well as in the judge's argument; the two must be the
// same path for the answer to pass.
constexpr char kPath[] = "/latest/qor-imds-check/0123456789ab";

// An answer as the daemon writes it: Date, Content-Type, Content-Length, then `fields`.
std::string daemonAnswer(const std::string& status, const std::vector<std::string>& fields,
                         const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nDate: Thu, 31 Dec 2026 21:47:02 GMT\r\n";
  // An empty body goes without a Content-Type, so the row with an empty token body reaches the
  // judge without that header and must still be failed for its body.
  if (!body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
  // Counted from the body, so an answer built here has a correct length until a row cuts it or
  // adds to it: kToken gives 43.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& field : fields) out += field + "\r\n";
  return out + "\r\n" + body;
}

// Shared by the good answers and by the row that puts the first two of these into a 429, where
// their presence turns a refusal into a failure.
const std::vector<std::string> kRateLimit = {"X-Ratelimit-Limit: 5", "X-Ratelimit-Remaining: 4",
                                             "X-Ratelimit-Reset: 1"};

std::string tokenAnswer(const std::string& lifetime_field, const std::string& body = kToken) {
  std::vector<std::string> fields;
  // An empty argument leaves the header out altogether, which is how the row without a lifetime is
  // made; an empty field would instead end the head early.
  if (!lifetime_field.empty()) fields.push_back(lifetime_field);
  fields.insert(fields.end(), kRateLimit.begin(), kRateLimit.end());
  return daemonAnswer("200 OK", fields, body);
}

// The daemon's refusals under load, as it sends them: its rate limit's (no allowance headers),
// its token store's (taken back by the rate limit, which then adds them), and the connection
// caps', written before any request is read.
const std::string kRateLimited =
    daemonAnswer("429 Too Many Requests", {"Retry-After: 1"}, "Too Many Requests");
// The text alone does not prove a full store: a row below sends the same status, wait and text
// without the X-Ratelimit fields and must fail.
const std::string kStoreFull = daemonAnswer(
    "503 Service Unavailable",
    {"Retry-After: 60", "X-Ratelimit-Limit: 5", "X-Ratelimit-Remaining: 5", "X-Ratelimit-Reset: 1"},
    "too many tokens in use, try again later");
// Written out by hand because daemonAnswer would give another order of fields and another
// Content-Type. Its Connection: close matters: a row below leaves that field out, keeps the text,
// and must fail. The length 73 is the body's, so a change to the text needs a new number.
const std::string kOverloaded =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: Thu, 31 Dec 2026 21:47:02 "
    "GMT\r\nContent-Type: text/plain\r\nContent-Length: 73\r\n\r\nThe connection cannot be "
    "served because Server.Concurrency limit exceeded";

// Well formed, with a true length of 45 (43 visible characters and two newlines), so it is turned
// down for what it says and not as a broken answer. The newlines also test that the verdict shows
// them escaped.
const std::string kStrangersPage =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\nContent-Length: "
    "45\r\nConnection: keep-alive\r\n\r\n<html><body>Welcome to nginx!</body></html>\n\n";

// One row: the bytes received so far and whether the peer has closed, then what the judge must
// make of them. The same kind of cut gives different verdicts by closed: 120 bytes of the token
// answer with the connection open is kNeedMore, 100 bytes with it closed is kFail.
struct Case {
  const char* label;
  std::string bytes;
  bool closed;
  Verdict::Kind kind;
  std::string says;  // a part of the verdict's text
};

// A template over the judge, so that both tests share the checks while each lambda fixes its own
// last argument, the lifetime or the path.
void expectVerdicts(const std::vector<Case>& cases, const auto& judge) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Verdict v = judge(c.bytes, c.closed);
    EXPECT_EQ(v.kind, c.kind) << v.text;
    // An empty says is found in any text, so the kNeedMore rows check the kind alone.
    EXPECT_NE(v.text.find(c.says), std::string::npos) << v.text;
    if (c.kind == Verdict::Kind::kFail || c.kind == Verdict::Kind::kRefused) {
      // A verdict is one line, however the peer's bytes look.
      EXPECT_EQ(v.text.find_first_of("\r\n"), std::string::npos) << v.text;
    }
  }
}

TEST(VerdictTest, TokenAnswers) {
  using Kind = Verdict::Kind;
  // The 2 must agree with the lifetime given to JudgeTokenAnswer below; the row with 21600 shows
  // that a valid number that was not asked for fails.
  const std::string ttl = "X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 2";
  // The rows run from good answers through forged tokens to refusals and broken streams. A token
  // needs the right body, one lifetime header with the asked value, no Server field, and a
  // connection left open. Some answers fail at once although the peer has not closed, since more
  // bytes could not mend them: a head without Content-Length, a chunked one, or one past 4096
  // bytes. Bytes after the body fail too: the added status line is 15 characters and a line break,
  // hence 17. Quoted bytes are escaped, and a body of 200 characters is shown as its first 48 and
  // three dots.
  const std::vector<Case> cases = {
      {"this daemon's answer", tokenAnswer(ttl), false, Kind::kPass,
       "200, a token of 43 characters for 2 s"},
      {"this daemon's answer, the peer closed after it", tokenAnswer(ttl), true, Kind::kPass,
       "200"},
      {"the lifetime header's name in another case",
       tokenAnswer("x-aws-ec2-metadata-token-ttl-seconds: 2"), false, Kind::kPass, "200"},
      {"half of it", tokenAnswer(ttl).substr(0, 120), false, Kind::kNeedMore, ""},
      {"all but the body's last byte", tokenAnswer(ttl).substr(0, tokenAnswer(ttl).size() - 1),
       false, Kind::kNeedMore, ""},
      {"a stranger's 200 with another body", kStrangersPage, false, Kind::kFail,
       "the body \"<html><body>Welcome to nginx!</body></html>\\n\\n\" is no token"},
      {"a stranger's plain 200", daemonAnswer("200 OK", {"Server: pod"}, "hello"), false,
       Kind::kFail, "is no token"},
      {"a stranger names itself", kStrangersPage, false, Kind::kFail, "(Server: \"nginx/1.22.1\")"},
      {"no lifetime header", tokenAnswer(""), false, Kind::kFail,
       "a token without X-Aws-Ec2-Metadata-Token-Ttl-Seconds"},
      {"another lifetime", tokenAnswer("X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 21600"), false,
       Kind::kFail, "\"21600\" for a lifetime of 2 s"},
      {"the lifetime twice", daemonAnswer("200 OK", {ttl, ttl}, kToken), false, Kind::kFail,
       "given more than once"},
      {"a token one character short", tokenAnswer(ttl, std::string(kToken).substr(1)), false,
       Kind::kFail, "is no token (43 characters of A-Z, a-z, 0-9, - and _)"},
      {"a token of standard base64",
       tokenAnswer(ttl, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ+/01234"), false, Kind::kFail,
       "is no token"},
      {"a padded token", tokenAnswer(ttl, std::string(kToken) + "="), false, Kind::kFail,
       "is no token"},
      {"an empty body", tokenAnswer(ttl, ""), false, Kind::kFail, "the body \"\" is no token"},
      {"a token from a server that names itself",
       daemonAnswer("200 OK", {ttl, "Server: imitation"}, kToken), false, Kind::kFail,
       "it names itself (Server: \"imitation\")"},
      {"another content type",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 43\r\n" + ttl +
           "\r\n\r\n" + kToken,
       false, Kind::kFail, "Content-Type \"application/octet-stream\""},
      {"a token that closes the connection",
       daemonAnswer("200 OK", {ttl, "Connection: close"}, kToken), false, Kind::kFail,
       "closes the connection after a token"},
      {"bytes after the answer", tokenAnswer(ttl) + "HTTP/1.1 200 OK\r\n", false, Kind::kFail,
       "17 bytes follow it"},
      // The daemon's own refusals under load, each as it sends it: alive, itself, and busy.
      {"the rate limit's refusal", kRateLimited, false, Kind::kRefused,
       "qor-imds refused it: 429 Too Many Requests, Retry-After: 1: its rate limit counts as many "
       "client addresses as it may (as under a flood from many local addresses), or another "
       "process used up this address's requests of this second"},
      {"a full token store's refusal", kStoreFull, false, Kind::kRefused,
       "qor-imds refused it: 503 Service Unavailable \"too many tokens in use, try again later\", "
       "Retry-After: 60: its token store is full of tokens in use, and takes new ones only as "
       "those expire"},
      {"the connection caps' refusal", kOverloaded, false, Kind::kRefused,
       "qor-imds refused the connection: 503 Service Unavailable: it holds as many connections as "
       "it may, on this listener or from this client address"},
      {"the connection caps' refusal, and the close", kOverloaded, true, Kind::kRefused,
       "qor-imds refused the connection"},
      // Anything else that refuses is no proof of the daemon, and fails.
      {"a 429 that names its server",
       daemonAnswer("429 Too Many Requests", {"Retry-After: 1", "Server: proxy"},
                    "Too Many Requests"),
       false, Kind::kFail,
       "answered 429 Too Many Requests \"Too Many Requests\" (Server: \"proxy\"), where a token "
       "was asked for"},
      {"a 429 with the allowance's headers, which qor-imds never sends with one",
       daemonAnswer("429 Too Many Requests", {"Retry-After: 1", kRateLimit[0], kRateLimit[1]},
                    "Too Many Requests"),
       false, Kind::kFail, "answered 429 Too Many Requests \"Too Many Requests\", where a token"},
      {"a 429 without Retry-After", daemonAnswer("429 Too Many Requests", {}, "Too Many Requests"),
       false, Kind::kFail, "answered 429"},
      {"a 429 that asks for a longer wait",
       daemonAnswer("429 Too Many Requests", {"Retry-After: 30"}, "Too Many Requests"), false,
       Kind::kFail, "answered 429"},
      {"another server's 503", daemonAnswer("503 Service Unavailable", {}, "upstream is down"),
       false, Kind::kFail,
       "answered 503 Service Unavailable \"upstream is down\", where a token was asked for"},
      {"a full store's 503 without the rate limit's headers",
       daemonAnswer("503 Service Unavailable", {"Retry-After: 60"},
                    "too many tokens in use, try again later"),
       false, Kind::kFail, "answered 503"},
      {"the caps' text from a server that keeps the connection",
       "HTTP/1.1 503 Service Unavailable\r\nDate: Thu, 31 Dec 2026 21:47:02 GMT\r\n"
       "Content-Type: text/plain\r\nContent-Length: 73\r\n\r\nThe connection cannot be "
       "served because Server.Concurrency limit exceeded",
       false, Kind::kFail, "answered 503"},
      {"a forwarded request's refusal", daemonAnswer("403 Forbidden", {}, "Forbidden"), false,
       Kind::kFail, "answered 403 Forbidden \"Forbidden\", where a token was asked for"},
      {"a stranger's 404", "HTTP/1.1 404 Not Found\r\nServer: x\r\nContent-Length: 0\r\n\r\n",
       false, Kind::kFail, "answered 404 Not Found (Server: \"x\"), where a token was asked for"},
      {"a truncated answer", tokenAnswer(ttl).substr(0, 100), true, Kind::kFail,
       "the connection closed after 100 bytes, before the answer was complete"},
      {"a close without an answer", "", true, Kind::kFail,
       "the server closed the connection without an answer"},
      {"an endless header", "HTTP/1.1 200 OK\r\nX-A: " + std::string(kMaxAnswerHeadSize, 'a'),
       false, Kind::kFail, "a head that does not end within 4096 bytes"},
      {"a head without a length", "HTTP/1.1 200 OK\r\nServer: y\r\n\r\nhel", false, Kind::kFail,
       "200 OK without Content-Length, which qor-imds always sends (Server: \"y\")"},
      {"a chunked token", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       Kind::kFail, "a Transfer-Encoding, which qor-imds never sends"},
      {"another protocol", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", false, Kind::kFail,
       "not an HTTP answer: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\\r\""},
      {"bytes that would upset a terminal", "\x1b[2J\x1b[31mgotcha", false, Kind::kFail,
       "not an HTTP answer: \"\\x1b[2J\\x1b[31mgotcha\""},
      {"a long body is cut short in the text", daemonAnswer("200 OK", {ttl}, std::string(200, 'x')),
       false, Kind::kFail, "\"" + std::string(48, 'x') + "\"... is no token"},
  };
  expectVerdicts(cases, [](const std::string& bytes, bool closed) {
    return JudgeTokenAnswer(bytes, closed, 2);
  });
  // The token comes back with the pass for use in the next request, while a stranger's page leaves
  // it empty, so its body cannot be taken for one.
  EXPECT_EQ(JudgeTokenAnswer(tokenAnswer(ttl), false, 2).token, kToken);
  EXPECT_EQ(JudgeTokenAnswer(kStrangersPage, false, 2).token, "");
}

TEST(VerdictTest, AnswersToTheTokenCheck) {
  using Kind = Verdict::Kind;
  // The body that proves the daemon: the 404 must repeat the very path that was asked for.
  const std::string missing = std::string("Cannot GET ") + kPath;
  // Here a 404 is the good result, as it shows that the token got past the check and just the path
  // was unknown. The status is not enough, since any web server has one: a 404 with another text
  // fails, and so does one in the right form for /latest/meta-data. A 401 gets its own words
  // because it means that a token just issued was turned down. The daemon's 429 is a refusal here
  // as well, with the same text as for the token request.
  const std::vector<Case> cases = {
      {"this daemon's answer", daemonAnswer("404 Not Found", kRateLimit, missing), false,
       Kind::kPass,
       "404 \"Cannot GET /latest/qor-imds-check/0123456789ab\": the token was accepted"},
      {"the same, cut short", daemonAnswer("404 Not Found", kRateLimit, missing).substr(0, 150),
       false, Kind::kNeedMore, ""},
      {"a 404 with another text", daemonAnswer("404 Not Found", {}, "404 page not found"), false,
       Kind::kFail,
       "404 with the body \"404 page not found\", where qor-imds answers \"Cannot GET "
       "/latest/qor-imds-check/0123456789ab\""},
      {"a 404 for another path", daemonAnswer("404 Not Found", {}, "Cannot GET /latest/meta-data"),
       false, Kind::kFail, "the body \"Cannot GET /latest/meta-data\""},
      {"a 404 from a server that names itself",
       daemonAnswer("404 Not Found", {"Server: imitation"}, missing), false, Kind::kFail,
       "it names itself"},
      {"the token refused", daemonAnswer("401 Unauthorized", {}, "Invalid or expired token"), false,
       Kind::kFail,
       "answered 401 Unauthorized \"Invalid or expired token\": the token just issued was refused"},
      {"a stranger's 200", kStrangersPage, false, Kind::kFail,
       "answered 200 OK \"<html><body>Welcome to nginx!</body></html>\\n\\n\" (Server: "
       "\"nginx/1.22.1\"), where qor-imds answers 404"},
      {"the token header not read",
       daemonAnswer("400 Bad Request", {},
                    "one of X-aws-ec2-metadata-token or X-token headers must be provided"),
       false, Kind::kFail, "answered 400 Bad Request \"one of X-aws-ec2-metadata-token or"},
      {"a truncated answer", daemonAnswer("404 Not Found", {}, missing).substr(0, 60), true,
       Kind::kFail, "closed after 60 bytes"},
      {"an endless header", "HTTP/1.1 404 Not Found\r\n" + std::string(2 * kMaxAnswerHeadSize, 'a'),
       false, Kind::kFail, "a head that does not end within 4096 bytes"},
      // A second that began between the two requests, while the rate limit was full.
      {"the rate limit's refusal", kRateLimited, false, Kind::kRefused,
       "qor-imds refused it: 429 Too Many Requests, Retry-After: 1"},
  };
  // Passes the path that is built into the expected body above; with another one the first row
  // would fail.
  expectVerdicts(cases, [](const std::string& bytes, bool closed) {
    return JudgeMissingAnswer(bytes, closed, kPath);
  });
}

// Once the peer has closed, there is nothing more to wait for: every prefix of the daemon's
// answers is settled then, and only the whole passes.
TEST(VerdictTest, NeverWaitsOnceClosed) {
  const std::string token = tokenAnswer("X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 2");
  const std::string missing =
      daemonAnswer("404 Not Found", kRateLimit, std::string("Cannot GET ") + kPath);
  // Runs from 0, a close without an answer, up to and including the full size, the one length that
  // passes. Cuts fall inside the status line, between \r and \n, within the length's digits and in
  // the body, and kNeedMore at any of them would leave a caller waiting on a closed connection.
  for (size_t n = 0; n <= token.size(); ++n) {
    const Verdict v = JudgeTokenAnswer(token.substr(0, n), true, 2);
    EXPECT_EQ(v.kind, n == token.size() ? Verdict::Kind::kPass : Verdict::Kind::kFail) << n;
  }
  // The same for the second answer, where a cut body such as "Cannot GET /latest" must not pass as
  // the start of the right one.
  for (size_t n = 0; n <= missing.size(); ++n) {
    const Verdict v = JudgeMissingAnswer(missing.substr(0, n), true, kPath);
    EXPECT_EQ(v.kind, n == missing.size() ? Verdict::Kind::kPass : Verdict::Kind::kFail) << n;
  }
  // A refusal counts once it is whole. One byte less and it is a plain failure, even when the
  // status and the headers that mark it have already arrived, so a broken connection is not
  // reported as a busy daemon.
  for (const std::string& refusal : {kRateLimited, kStoreFull, kOverloaded}) {
    for (size_t n = 0; n <= refusal.size(); ++n) {
      const Verdict v = JudgeTokenAnswer(refusal.substr(0, n), true, 2);
      // The message prints the prefix itself rather than its length, as the loop runs over three
      // different answers and a number would not tell which one was cut.
      EXPECT_EQ(v.kind, n == refusal.size() ? Verdict::Kind::kRefused : Verdict::Kind::kFail)
          << refusal.substr(0, n);
    }
  }
}

}  // namespace
}  // namespace qor::check
