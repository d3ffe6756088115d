// The per-client rate limit of the real binary: the allowance of 5 counted requests per
// one-second window, its headers, the refusal, and which answers use up nothing.
//
// The daemon's window follows its own seconds clock, which a test cannot see. A burst that
// straddles a window change shows it (a remaining count that does not fall, or a counted
// answer after a refusal); such a burst is repeated from a fresh client address.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr char kPlain[] = "text/plain; charset=utf-8";
constexpr const char* kRateHeaders[] = {"X-Ratelimit-Limit", "X-Ratelimit-Remaining",
                                        "X-Ratelimit-Reset"};
constexpr int kAttempts = 3;

bool isHead(const std::string& request) {
  return request.rfind("HEAD ", 0) == 0;
}

bool windowChanged(const std::vector<Response>& burst) {
  bool refused = false;
  int previous = -1;
  for (const Response& r : burst) {
    if (r.status == 429) {
      refused = true;
      continue;
    }
    int remaining = Remaining(r);
    if (refused || (previous >= 0 && remaining >= previous)) return true;
    previous = remaining;
  }
  return false;
}

// Runs `burst` (given a fresh client address) until it fits one window. After a window
// change the next attempt waits out the window, since a shared address such as ::1 may
// already be counted in it.
template <typename Burst>
std::vector<Response> inOneWindow(Burst burst) {
  std::vector<Response> answers;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    answers = burst(NextClientAddress());
    if (!windowChanged(answers)) break;
  }
  return answers;
}

// Five counted answers with the allowance falling from 4 to 0, then the refusal.
void expectFiveThenRefused(const std::vector<Response>& answers,
                           const std::vector<std::string>& requests) {
  ASSERT_EQ(answers.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("answer " + std::to_string(i + 1));
    ExpectAnswerShape(answers[i], isHead(requests[i]));
    EXPECT_NE(answers[i].status, 429);
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Limit"), "5");
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Remaining"), std::to_string(4 - i));
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Reset"), "1");
  }
  const Response& refused = answers[5];
  ExpectAnswerShape(refused, isHead(requests[5]));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.reason, "Too Many Requests");
  if (!isHead(requests[5])) {
    EXPECT_EQ(refused.body, "Too Many Requests");
  }
  EXPECT_EQ(refused.Header("Content-Type"), kPlain);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  for (const char* name : kRateHeaders) EXPECT_EQ(refused.Count(name), 0) << name;
  EXPECT_EQ(refused.Count("Connection"), 0);
}

void expectNoRateHeaders(const Response& r) {
  for (const char* name : kRateHeaders) EXPECT_EQ(r.Count(name), 0) << name;
  EXPECT_EQ(r.Count("Retry-After"), 0);
}

class RateLimitTest : public DaemonTest {
 protected:
  // Sends `requests` in order from `source`, alternating over `connections` connections,
  // and reads each answer before the next request. "{token}" in a request stands for the
  // token that the last answered token request returned.
  static std::vector<Response> Send(const std::vector<std::string>& requests,
                                    const std::string& source, int connections = 1) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(Connect4(source));
    std::vector<Response> answers;
    std::string token;
    for (size_t i = 0; i < requests.size(); ++i) {
      std::string request = requests[i];
      if (size_t at = request.find("{token}"); at != std::string::npos) {
        request.replace(at, 7, token);
      }
      Client& client = *clients[i % clients.size()];
      if (!client.Send(request)) break;
      std::optional<Response> r = client.Read(isHead(request));
      if (!r) break;
      if (r->status == 200 && request.rfind("PUT /latest/api/token", 0) == 0) token = r->body;
      answers.push_back(*r);
    }
    return answers;
  }
};

TEST_F(RateLimitTest, SixthRequestInOneWindowIsRefused) {
  const std::string get = Request("GET", "/");
  const std::string head = Request("HEAD", "/");
  const std::string with_token = "X-aws-ec2-metadata-token: {token}";
  struct Case {
    const char* label;
    std::vector<std::string> requests;
    int connections;
  };
  const std::vector<Case> cases = {
      {"GET /", {get, get, get, get, get, get}, 1},
      {"HEAD counts like GET", {head, get, head, head, get, head}, 1},
      {"token issue and no-route answers count",
       {Request("PUT", "/latest/api/token", {"X-Token-Ttl-Seconds: 60"}),
        Request("GET", "/latest/meta-data", {with_token}),
        Request("GET", "/latest/api/token", {with_token}),
        Request("PUT", "/latest/other", {with_token}), Request("HEAD", "/latest", {with_token}),
        Request("GET", "/latest/meta-data", {with_token})},
       1},
      {"two connections from one address share one allowance", {get, get, get, get, get, get}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Response> answers = inOneWindow(
        [&](const std::string& source) { return Send(c.requests, source, c.connections); });
    expectFiveThenRefused(answers, c.requests);
  }
}

TEST_F(RateLimitTest, AllowanceReturnsInTheNextWindow) {
  const std::string source = NextClientAddress();
  auto client = Connect4(source);
  bool refused = false;
  for (int i = 0; i < 12 && !refused; ++i) {
    ASSERT_TRUE(client->Send(Request("GET", "/")));
    std::optional<Response> r = client->Read();
    ASSERT_TRUE(r);
    refused = r->status == 429;
  }
  ASSERT_TRUE(refused);
  std::optional<Response> next;
  for (int i = 0; i < 25; ++i) {  // about 2.5 s: the window is one second
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(client->Send(Request("GET", "/")));
    next = client->Read();
    ASSERT_TRUE(next);
    if (next->status != 429) break;
  }
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->Header("X-Ratelimit-Remaining"), "4");
  EXPECT_EQ(next->Header("X-Ratelimit-Reset"), "1");
}

// Answers of 400 and above set by the handlers are taken back, so a client sending only
// such requests never runs out.
TEST_F(RateLimitTest, RefusalsByHandlersCostNothing) {
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", Request("GET", "/latest/meta-data"), 400},
      {"unknown token", Request("GET", "/latest/meta-data", {"X-token: unknown"}), 401},
      {"token request without lifetime", Request("PUT", "/latest/api/token"), 400},
      {"token request with a bad lifetime",
       Request("PUT", "/latest/api/token", {"X-Token-Ttl-Seconds: 0"}), 400},
      {"token twice", Request("GET", "/latest", {"X-token: a", "X-token: a"}), 400},
      {"forwarded token request",
       Request("PUT", "/latest/api/token", {"X-Token-Ttl-Seconds: 60", "X-Forwarded-For: a"}), 403},
  };
  const std::string source = NextClientAddress();
  auto client = Connect4(source);
  for (int i = 0; i < 12; ++i) {
    const Case& c = cases[i % cases.size()];
    SCOPED_TRACE(std::string(c.label) + ", request " + std::to_string(i + 1));
    ASSERT_TRUE(client->Send(c.request));
    std::optional<Response> r = client->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("X-Ratelimit-Limit"), "5");
    EXPECT_EQ(r->Header("X-Ratelimit-Remaining"), "5");
    EXPECT_EQ(r->Header("X-Ratelimit-Reset"), "1");
  }
  ASSERT_TRUE(client->Send(Request("GET", "/")));
  std::optional<Response> r = client->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Ratelimit-Remaining"), "4");
}

// Client A uses up its allowance; client B, asking in between, still has all of its own.
TEST_F(RateLimitTest, ClientsAreTheirAddresses) {
  struct Case {
    const char* label;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"another IPv4 address", false},
      {"IPv6 loopback beside an IPv4 address", true},
  };
  const std::string get = Request("GET", "/");
  const std::vector<std::string> requests(6, get);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.ipv6 && !HasIPv6Loopback()) {
      std::cout << "skipped: " << c.label << ": no IPv6 loopback address on this host\n";
      continue;
    }
    std::optional<Response> other;
    std::vector<Response> answers = inOneWindow([&](const std::string& source) {
      std::vector<Response> a = Send({get, get, get, get, get}, source);
      auto b = c.ipv6 ? Connect6() : Connect4();
      other = b->Send(get) ? b->Read() : std::nullopt;
      std::vector<Response> last = Send({get}, source);
      a.insert(a.end(), last.begin(), last.end());
      return a;
    });
    expectFiveThenRefused(answers, requests);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->Header("X-Ratelimit-Remaining"), "4");
  }
}

// Answers the HTTP layer gives before any route runs are invisible to the rate limit.
TEST_F(RateLimitTest, AnswersBeforeRoutingCostNothing) {
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  std::string big_head = Request("GET", "/", {"X-Fill: " + std::string(5000, 'f')});
  const std::vector<Case> cases = {
      {"unknown method", Request("get", "/"), 400},
      {"body over the limit", Request("POST", "/", {"Content-Length: 4097"}), 413},
      {"head over the limit", big_head, 431},
      {"malformed request", "GET / HTTP/1.1\nHost: imds\n\n", 400},
  };
  const std::string source = NextClientAddress();
  for (int round = 0; round < 2; ++round) {  // eight refusals: more than one allowance
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      auto client = Connect4(source);
      ASSERT_TRUE(client->Send(c.request));
      std::optional<Response> r = client->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      expectNoRateHeaders(*r);
    }
  }
  std::vector<Response> after = Send({Request("GET", "/")}, source);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Header("X-Ratelimit-Remaining"), "4");
}

}  // namespace
}  // namespace qor::e2e
