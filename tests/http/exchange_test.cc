#include "http/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "testing/requests.h"
#include "testing/test_router.h"

namespace qor::http {
namespace {

using qor::fakes::kRootBody;
using Step = Exchange::Step;

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An answer as the layer writes it, spelt out here rather than built by the layer's own writer:
// Date, Content-Type for a body, Content-Length, then `headers` (each ending in CRLF), then the
// body unless the request was HEAD.
std::string answer(std::string_view status_line, std::string_view body,
                   std::string_view headers = "", bool head = false) {
  std::string a =
      "HTTP/1.1 " + std::string(status_line) + "\r\nDate: " + std::string(kDate) + "\r\n";
  if (!body.empty()) a += "Content-Type: text/plain; charset=utf-8\r\n";
  a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a += headers;
  a += "\r\n";
  if (!head) a += body;
  return a;
}

// The header lines in `headers`, each ending in CRLF.
std::vector<std::string> linesOf(std::string_view headers) {
  std::vector<std::string> lines;
  for (size_t end; (end = headers.find("\r\n")) != std::string_view::npos;) {
    lines.emplace_back(headers.substr(0, end));
    headers.remove_prefix(end + 2);
  }
  return lines;
}

std::string get(std::string_view target, std::string_view headers = "") {
  return qor::fakes::Request("GET", target, linesOf(headers));
}

std::string post(std::string_view target, std::string_view body, std::string_view headers = "") {
  return qor::fakes::Request("POST", target, linesOf(headers), body);
}

// A request without its body.
std::string headOf(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

std::string withoutLast(const std::string& request, size_t n) {
  return request.substr(0, request.size() - n);
}

struct Outcome {
  std::string out;
  Step step = Step::kDrained;
  metrics::DaemonCounts counted;  // what the thread's counts hold afterwards
  size_t answers_unwritten = 0;
};

// Feeds `input` as a connection would, in pieces that end at `cuts` (ascending) and at the end,
// calling Advance after every read, and stops at kClose. A piece larger than the read space
// arrives in several reads.
Outcome serve(Exchange& x, const Router& router, std::string_view input,
              const std::vector<size_t>& cuts = {}) {
  Outcome o;
  metrics::ServingCounts counts;
  const auto done = [&] {
    o.out = x.out;
    counts.AddTo(o.counted);
    o.answers_unwritten = x.answers_unwritten;
    return o;
  };
  size_t fed = 0;
  for (size_t k = 0; k <= cuts.size() && fed < input.size(); ++k) {
    const size_t piece_end = k < cuts.size() ? cuts[k] : input.size();
    while (fed < piece_end) {
      const std::span<char> space = x.reader.ReadSpace();
      if (space.empty()) {
        ADD_FAILURE() << "no read space while input is wanted";
        return o;
      }
      const size_t n = std::min(space.size(), piece_end - fed);
      std::memcpy(space.data(), input.data() + fed, n);
      x.reader.Commit(n);
      fed += n;
      do {
        o.step = x.Advance(router, PeerAddress{}, counts);
      } while (o.step == Step::kMore);
      if (o.step == Step::kClose) return done();
    }
  }
  return done();
}

// The counts of requests by status that `answers` make: each answer's status line, "100
// Continue" left out.
metrics::DaemonCounts countsOf(const std::vector<std::string>& answers) {
  metrics::DaemonCounts counts;
  for (const std::string& a : answers) {
    const int status = std::stoi(a.substr(std::strlen("HTTP/1.1 "), 3));
    if (status == 100) continue;
    const std::optional<size_t> slot = metrics::StatusSlot(status);
    EXPECT_TRUE(slot.has_value()) << status;
    if (slot) ++counts.requests[*slot];
  }
  return counts;
}

Outcome serveFresh(const Router& router, std::string_view input,
                   const std::vector<size_t>& cuts = {}) {
  auto x = std::make_unique<Exchange>();
  return serve(*x, router, input, cuts);
}

// Holds the Date text still, so that no expectation races a second boundary.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    DateCache::Set(784111777);
    qor::fakes::UseTestRoutes(router_);
  }
  ~ExchangeTest() override { DateCache::Set(0); }

  Router router_;
};

// Every input is served whole, split in two at every byte, and fed byte by byte: the answers, the
// last step and the count of answers by status are the same however the input arrives.
TEST_F(ExchangeTest, AnswersAlikeHoweverTheInputIsCut) {
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> answers;  // all of `out`, in order
    Step step;
  };
  const std::string root = answer("200 OK", kRootBody);
  const std::string close = "Connection: close\r\n";
  const std::vector<Case> cases = {
      {"one request", get("/"), {root}, Step::kDrained},
      {"pipelined: answers in request order, all appended",
       get("/") + post("/echo", "first body") + get("/nope") + post("/echo", "second"),
       {root, answer("200 OK", "first body"), answer("404 Not Found", "Cannot GET /nope"),
        answer("200 OK", "second")},
       Step::kDrained},
      {"pipelined behind a chunked body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" +
           get("/"),
       {answer("200 OK", "abcde"), root},
       Step::kDrained},
      {"HEAD: the length of the body not sent, and the next answer framed after it",
       "HEAD / HTTP/1.1\r\n\r\n" + get("/"),
       {answer("200 OK", kRootBody, "", true), root},
       Step::kDrained},
      {"HEAD of a missing route: the length of the 404 text",
       "HEAD /nope HTTP/1.1\r\n\r\n",
       {answer("404 Not Found", "Cannot HEAD /nope", "", true)},
       Step::kDrained},
      {"another method on a route: 405 with Allow",
       post("/", "x"),
       {answer("405 Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD\r\n")},
       Step::kDrained},
      {"an unknown method is answered and the connection goes on",
       "get / HTTP/1.1\r\n\r\n" + get("/"),
       {answer("400 Bad Request", "Invalid http method"), root},
       Step::kDrained},
      {"Connection: close: its answer closes, nothing after it",
       get("/") + get("/", "Connection: close\r\n") + get("/") + post("/echo", "late"),
       {root, answer("200 OK", kRootBody, close)},
       Step::kClose},
      {"HTTP/1.0: its answer closes, nothing after it",
       "GET / HTTP/1.0\r\n\r\n" + get("/"),
       {answer("200 OK", kRootBody, close)},
       Step::kClose},
      {"HTTP/1.0 with keep-alive stays open",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/"),
       {answer("200 OK", kRootBody, "Connection: keep-alive\r\n"), root},
       Step::kDrained},
      {"a malformed request closes after the answers before it",
       get("/") + "GET / HTTP/1.1\r\nX : y\r\n\r\n" + get("/"),
       {root, answer("400 Bad Request", "malformed header field", close)},
       Step::kClose},
      {"a malformed HEAD request: the length of the error text, no text",
       "HEAD / HTTP/1.1\r\nX : y\r\n\r\n",
       {answer("400 Bad Request", "malformed header field", close, true)},
       Step::kClose},
      {"a body over the limit: 413 before the body is sent",
       post("/echo", std::string(5000, 'b')) + get("/"),
       {answer("413 Request Entity Too Large", "Request Entity Too Large", close)},
       Step::kClose},
      {"a head over the limit: 431",
       "GET / HTTP/1.1\r\nX: " + std::string(5000, 'h') + "\r\n\r\n",
       {answer("431 Request Header Fields Too Large", "Request Header Fields Too Large", close)},
       Step::kClose},
      {"100 Continue comes before the answer",
       post("/echo", "hello", "Expect: 100-continue\r\n") + get("/"),
       {std::string(kContinue), answer("200 OK", "hello"), root},
       Step::kDrained},
      {"100 Continue at once when the head is complete and the body is not",
       headOf(post("/echo", "hello", "Expect: 100-continue\r\n")),
       {std::string(kContinue)},
       Step::kNeedInput},
      {"an incomplete head waits, answering what came before it",
       get("/") + "GET / HTTP/1.1\r\nHo",
       {root},
       Step::kNeedInput},
      {"a chunked body that has not ended waits",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       {},
       Step::kNeedInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string expected;
    for (const std::string& a : c.answers) expected += a;
    const metrics::DaemonCounts expected_counts = countsOf(c.answers);
    size_t answers = 0;
    for (const uint64_t n : expected_counts.requests) answers += n;
    const Outcome whole = serveFresh(router_, c.input);
    EXPECT_EQ(whole.out, expected);
    EXPECT_EQ(whole.step, c.step);
    EXPECT_EQ(whole.counted.requests, expected_counts.requests);
    EXPECT_EQ(whole.answers_unwritten, answers);
    for (size_t i = 1; i < c.input.size(); ++i) {
      const Outcome cut = serveFresh(router_, c.input, {i});
      ASSERT_EQ(cut.out, expected) << "split at " << i;
      ASSERT_EQ(cut.step, c.step) << "split at " << i;
      ASSERT_EQ(cut.counted.requests, expected_counts.requests) << "split at " << i;
    }
    std::vector<size_t> every_byte(c.input.size());
    for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i + 1;
    const Outcome bytes = serveFresh(router_, c.input, every_byte);
    EXPECT_EQ(bytes.out, expected) << "byte by byte";
    EXPECT_EQ(bytes.step, c.step) << "byte by byte";
    EXPECT_EQ(bytes.counted.requests, expected_counts.requests) << "byte by byte";
  }
}

// A read that fails in the middle of a request earns a closing 502 after the answers already
// made; an answer to HEAD has the length of its text and no text.
TEST_F(ExchangeTest, ReadFailureAnswer) {
  struct Case {
    const char* label;
    std::string input;   // ends in an unfinished request
    std::string before;  // answers made before the failure
    bool head;
  };
  const std::vector<Case> cases = {
      {"request line unfinished", "GE", "", false},
      {"GET head unfinished", "GET / HTTP/1.1\r\nHost: h\r\n", "", false},
      {"HEAD head unfinished", "HEAD / HTTP/1.1\r\nHost: h\r\n", "", true},
      {"HEAD body unfinished", "HEAD / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "", true},
      {"POST body unfinished after a HEAD was answered",
       "HEAD / HTTP/1.1\r\n\r\n" + withoutLast(post("/echo", "hello"), 2),
       answer("200 OK", kRootBody, "", true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = std::make_unique<Exchange>();
    ASSERT_EQ(serve(*x, router_, c.input).step, Step::kNeedInput);
    metrics::ServingCounts counts;
    x->AnswerReadFailure(counts.http);
    EXPECT_EQ(x->out,
              c.before + answer("502 Bad Gateway", "Bad Gateway", "Connection: close\r\n", c.head));
    EXPECT_EQ(counts.http.requests[*metrics::StatusSlot(502)].Value(), 1u);
  }
}

// The fault this guards against: a handler that throws leaves the Exchange holding one client's
// answers, its unread requests and a half-made answer. After Clear() the next client must get
// exactly what a fresh Exchange gives it, however its own bytes arrive.
TEST_F(ExchangeTest, AfterAHandlerThrowsClearLeavesNothingForTheNextClient) {
  const std::string first_client = post("/echo", "secret of the first client") + get("/throw") +
                                   get("/") + post("/echo", "unread", "Expect: 100-continue\r\n");
  struct Case {
    const char* label;
    std::string input;
  };
  const std::vector<Case> next_clients = {
      {"a GET", get("/")},
      {"a HEAD", "HEAD / HTTP/1.1\r\n\r\n"},
      {"an echo", post("/echo", "mine")},
      {"an unfinished head", "GET / HTTP/1.1\r\nHo"},
      {"an unfinished body", withoutLast(post("/echo", "mine"), 2)},
      {"a missing route", get("/nope")},
  };
  auto x = std::make_unique<Exchange>();
  for (const Case& c : next_clients) {
    SCOPED_TRACE(c.label);
    const Outcome fresh = serveFresh(router_, c.input);
    std::vector<size_t> every_byte(c.input.size());
    for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i + 1;
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, every_byte}) {
      SCOPED_TRACE(cuts.empty() ? "whole" : "byte by byte");
      EXPECT_THROW(serve(*x, router_, first_client), qor::fakes::HandlerFailure);
      ASSERT_NE(x->out.find("secret of the first client"), std::string::npos)
          << "the first client's answer should be waiting when the handler throws";
      x->Clear();
      const Outcome reused = serve(*x, router_, c.input, cuts);
      EXPECT_EQ(reused.out, fresh.out);
      EXPECT_EQ(reused.step, fresh.step);
      x->Clear();
    }
  }
}

// A pooled Exchange that once held a long burst of pipelined answers must not keep the burst's
// buffer for every later client of the pool.
TEST_F(ExchangeTest, ClearGivesBackTheBufferOfALongBurst) {
  std::string burst;
  for (int i = 0; i < 80; ++i) burst += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  auto x = std::make_unique<Exchange>();
  serve(*x, router_, burst);
  ASSERT_GT(x->out.capacity(), Exchange::kKeptAnswerCapacity);
  x->Clear();
  EXPECT_LE(x->out.capacity(), Exchange::kKeptAnswerCapacity);
}

// Each request of a pipelined burst may have an answer far larger than itself (the metrics page,
// some 6 KB for a request of 34 bytes): a read space of them answered in one call is a
// megabyte held per connection until the client reads it, and the serving thread held for all
// of them (the housekeeper's sweeps, watchdog pulse and link watch wait behind the scrapes, 120
// of them per read, each a listing of /proc/self/fd on a kernel before 6.2). One call answers a
// bounded amount, and the calls that follow, each after its answers are written, answer the
// rest in order.
TEST_F(ExchangeTest, AnswersABurstOfLargeAnswersABoundedAmountAtATime) {
  const std::string large(size_t{16} * 1024, 'x');
  Router router;
  router.Add(Method::kGet, "/", [&large](Context& ctx) {
    ctx.SetBody(large);
    return StatusError();
  });
  router.Finalize();
  constexpr size_t kRequests = 100;
  std::string burst;
  for (size_t i = 0; i < kRequests; ++i) burst += get("/");
  auto x = std::make_unique<Exchange>();
  const std::span<char> space = x->reader.ReadSpace();
  ASSERT_GE(space.size(), burst.size());
  std::memcpy(space.data(), burst.data(), burst.size());
  x->reader.Commit(burst.size());

  metrics::ServingCounts counts;
  size_t answered = 0;
  Step step = Step::kNeedInput;
  for (int call = 0; call < int(kRequests) + 1 && answered < kRequests; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    step = x->Advance(router, PeerAddress{}, counts);
    // What one call may write: the bound, and the answer that reaches it.
    EXPECT_LE(x->out.size(), Exchange::kTurnAnswers + answer("200 OK", large).size());
    for (size_t at = 0; (at = x->out.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
      ++answered;
    }
    x->out.clear();  // written, as the connection writes it before the next call
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(step, Step::kDrained);
}

// A connection that waits in an unfinished request keeps its Exchange, and kept everything its
// earlier requests, or the head it waits in, had grown in it: a burst's answers, a head's
// thousand fields. Trim(), which the connection runs whenever it waits, gives that back, and the
// unfinished request still comes out whole.
TEST_F(ExchangeTest, TrimKeepsTheUnfinishedRequestAndGivesBackTheRest) {
  std::string burst;
  for (int i = 0; i < 80; ++i) burst += get("/");
  std::string fields;
  for (int i = 0; i < 900; ++i) fields += "a:\r\n";
  const std::string unfinished_head = "GET / HTTP/1.1\r\nHost: h\r\n";
  const std::string with_body = post("/echo", "the body");
  const std::string many_fields_body = post("/echo", "the body", fields);
  const std::string unfinished_body = withoutLast(with_body, 4);
  struct Case {
    const char* label;
    std::string before;  // answered whole before the connection waits
    std::string held;    // the unfinished request it waits in
    std::string rest;    // what completes it
  };
  const std::vector<Case> cases = {
      {"a burst, then half a head", burst, unfinished_head, "\r\n"},
      {"a head of many fields, then half a head", get("/", fields), unfinished_head, "\r\n"},
      {"a burst, then a head waiting for its body", burst, unfinished_body,
       with_body.substr(unfinished_body.size())},
      {"a head of many fields waiting for its body", "", withoutLast(many_fields_body, 4),
       many_fields_body.substr(many_fields_body.size() - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = std::make_unique<Exchange>();
    serve(*x, router_, c.before + c.held);
    x->out.clear();  // written
    x->Trim();
    EXPECT_LE(x->out.capacity(), Exchange::kKeptAnswerCapacity);
    EXPECT_LE(x->reader.Head().headers.Capacity(), RequestReader::kKeptFields);
    // The unfinished request is still whole once the rest arrives.
    const Outcome finished = serve(*x, router_, c.rest);
    const Outcome fresh = serveFresh(router_, c.held + c.rest);
    EXPECT_EQ(finished.out, fresh.out);
  }
}

}  // namespace
}  // namespace qor::http
