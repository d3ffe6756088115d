#include "server/require_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/token.h"
#include "http/router.h"
#include "server/rate_limiter.h"
#include "server/routes.h"

namespace qor::server {
namespace {

std::string header(const http::Context& ctx, std::string_view name) {
  for (size_t i = 0; i < ctx.ResponseHeaderCount(); ++i) {
    if (ctx.ResponseHeaders()[i].name == name) return ctx.ResponseHeaders()[i].value;
  }
  return "<none>";
}

// A burst of token requests and token checks from many client addresses through the service's
// whole route table (rate limit, token route, token check) on several threads, while another
// thread runs the store's Cleanup and the limiter's Sweep without pause. The clocks move only
// between rounds, while every request thread waits at a barrier, so each check has one right
// answer: a token is accepted exactly while the store's clock is before its expiry. Rounds are
// half a second apart and lifetimes whole seconds, so checks land on the very instant of expiry
// too. Each thread checks the tokens it has just been given and those its neighbour was given in
// earlier rounds, so entries stored on one thread are looked up on another.
TEST(TokenBurstConcurrentTest, CleanupNeverRefusesALiveTokenNorAdmitsAnExpiredOne) {
  using std::chrono::milliseconds;
  constexpr int kThreads = 8;
  constexpr int kRounds = 14;
  constexpr int kIssuedPerRound = 16;
  constexpr int kAddressesPerThread = 64;
  constexpr milliseconds kRoundStep{500};
  constexpr int kMaxTTL = 3;

  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::atomic<int64_t> elapsed_ms{0};
  token::Manager manager(token::OsRandom, [&] { return start + milliseconds(elapsed_ms.load()); });
  std::atomic<uint32_t> wall{1'700'000'000};
  ClientRateLimit limiter([&] { return wall.load(); });
  http::Router router;
  router.Use("/", [&](http::Context& ctx) { return limiter(ctx); });
  useRoutes(router, manager);
  router.Finalize();

  struct Issued {
    std::string token;
    int64_t expires_ms;  // since `start`
  };
  // issued[t][r]: what thread t was given in round r; read by thread t-1 only in later rounds.
  std::vector<std::vector<std::vector<Issued>>> issued(kThreads,
                                                       std::vector<std::vector<Issued>>(kRounds));

  std::atomic<int> refused_live{0}, accepted_expired{0}, unexpected{0}, checked_expired{0};
  std::mutex first_fault_mu;
  std::string first_fault;
  auto fault = [&](std::atomic<int>& counter, std::string what) {
    if (counter.fetch_add(1) == 0) {
      std::lock_guard lock(first_fault_mu);
      if (first_fault.empty()) first_fault = std::move(what);
    }
  };

  // Between rounds: both clocks move on, the store's by half a second, the limiter's by a whole
  // one so that every round starts each client's allowance afresh.
  std::barrier round_end(kThreads, [&]() noexcept {
    elapsed_ms += kRoundStep.count();
    ++wall;
  });

  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    while (!done.load()) {
      manager.Cleanup();
      limiter.Sweep();
      sweeps.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      http::Context ctx;
      http::HeaderMap headers;
      unsigned next_address = 0;
      auto send = [&](http::Method method, std::string_view path, std::string_view name,
                      std::string_view value) {
        const http::PeerAddress peer = http::PeerAddress::FromV4(
            10, uint8_t(t), 0, uint8_t(next_address++ % kAddressesPerThread));
        headers.Clear();
        headers.Add(name, value);
        ctx.Reset(method, path, &headers, {}, peer);
        if (http::StatusError err = router.Dispatch(ctx)) {
          ctx.SetStatus(err.Status());
          ctx.SetBody(err.Text());
        }
        return ctx.Status();
      };
      auto check = [&](const Issued& token, int64_t now_ms) {
        const bool live = now_ms < token.expires_ms;
        const int status =
            send(http::Method::kGet, "/latest/meta-data", "X-Aws-Ec2-Metadata-Token", token.token);
        const std::string at = " at " + std::to_string(now_ms) + " ms, expiry " +
                               std::to_string(token.expires_ms) + " ms";
        if (live && status == 401) {
          fault(refused_live, "live token refused" + at);
        } else if (!live && status == 404) {
          fault(accepted_expired, "expired token accepted" + at);
        } else if (status != (live ? 404 : 401) ||
                   ctx.ResponseBody() !=
                       (live ? "Cannot GET /latest/meta-data" : "Invalid or expired token")) {
          fault(unexpected, "status " + std::to_string(status) + at);
        }
        if (!live) checked_expired.fetch_add(1, std::memory_order_relaxed);
      };

      const int neighbour = (t + 1) % kThreads;
      for (int round = 0; round < kRounds; ++round) {
        const int64_t now_ms = elapsed_ms.load();
        for (int i = 0; i < kIssuedPerRound; ++i) {
          const int ttl = 1 + (t + i) % kMaxTTL;
          const int status = send(http::Method::kPut, "/latest/api/token",
                                  "X-Aws-Ec2-Metadata-Token-Ttl-Seconds", std::to_string(ttl));
          if (status != 200) {
            fault(unexpected, "token request answered " + std::to_string(status));
            continue;
          }
          Issued made{std::string(ctx.ResponseBody()), now_ms + ttl * int64_t{1000}};
          check(made, now_ms);
          issued[t][round].push_back(std::move(made));
        }
        // The neighbour's tokens of earlier rounds: live ones, those expiring now, and those
        // expired a round ago, which Cleanup may or may not have dropped yet.
        const int oldest = std::max(0, round - 2 * kMaxTTL - 1);
        for (int r = oldest; r < round; ++r) {
          for (const Issued& token : issued[neighbour][r]) check(token, now_ms);
        }
        round_end.arrive_and_wait();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done.store(true);
  sweeper.join();

  EXPECT_EQ(refused_live.load(), 0) << first_fault;
  EXPECT_EQ(accepted_expired.load(), 0) << first_fault;
  EXPECT_EQ(unexpected.load(), 0) << first_fault;
  // The rounds reach past the first expiries, so expired tokens were presented too.
  EXPECT_GT(checked_expired.load(), kThreads * kIssuedPerRound);
  EXPECT_GT(sweeps.load(), 0);

  // Once the clock has passed every expiry, a sweep leaves nothing behind.
  elapsed_ms += kMaxTTL * int64_t{1000};
  manager.Cleanup();
  EXPECT_EQ(manager.Size(), 0u);
}

// A token request that came through a proxy (it carries X-Forwarded-For, in any letter case,
// with any value or none) is refused through the service's whole route table before the lifetime
// headers are looked at, whatever they hold, so that no other answer of the token route reaches
// it; it gets no token and, as a refusal, costs the client nothing. Other requests that carry the
// header are served as before.
TEST(ForwardedTokenRequestTest, RefusedBeforeTheHeaderPairAndNotCounted) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  token::Manager manager(token::OsRandom);
  ClientRateLimit limiter([] { return uint32_t{1'700'000'000}; });
  http::Router router;
  router.Use("/", [&](http::Context& ctx) { return limiter(ctx); });
  useRoutes(router, manager);
  router.Finalize();

  http::Context ctx;
  http::HeaderMap headers;
  Fields fields;
  auto send = [&](http::Method method, std::string_view path, Fields sent) {
    fields = std::move(sent);
    headers.Clear();
    for (auto& [name, value] : fields) headers.Add(name, value);
    ctx.Reset(method, path, &headers, {}, http::PeerAddress::FromV4(10, 0, 0, 1));
    if (http::StatusError err = router.Dispatch(ctx)) {
      ctx.SetStatus(err.Status());
      ctx.SetBody(err.Text());
    }
    return ctx.Status();
  };

  const struct {
    const char* label;
    Fields fields;
  } cases[] = {
      {"a valid lifetime", {{"X-Token-Ttl-Seconds", "60"}, {"X-Forwarded-For", "10.77.0.2"}}},
      {"the header before the lifetime",
       {{"X-Forwarded-For", "10.77.0.2"}, {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "60"}}},
      {"an empty value", {{"X-Token-Ttl-Seconds", "60"}, {"X-Forwarded-For", ""}}},
      {"the name in lower case", {{"X-Token-Ttl-Seconds", "60"}, {"x-forwarded-for", "::1"}}},
      {"the header twice",
       {{"X-Token-Ttl-Seconds", "60"}, {"X-Forwarded-For", "a"}, {"X-Forwarded-For", "b"}}},
      {"both lifetime headers",
       {{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "60"},
        {"X-Token-Ttl-Seconds", "60"},
        {"X-Forwarded-For", "10.77.0.2"}}},
      {"no lifetime header", {{"X-Forwarded-For", "10.77.0.2"}}},
      {"one lifetime header twice",
       {{"X-Token-Ttl-Seconds", "60"}, {"X-Token-Ttl-Seconds", "60"}, {"X-Forwarded-For", "x"}}},
      {"a lifetime out of range", {{"X-Token-Ttl-Seconds", "0"}, {"X-Forwarded-For", "x"}}},
  };
  // Twice the allowance of one second from one client: counted, the later ones would be 429.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(send(http::Method::kPut, "/latest/api/token", c.fields), 403);
      EXPECT_EQ(ctx.ResponseBody(), "Forbidden");
      EXPECT_EQ(ctx.ContentType(), "");  // the HTTP layer's plain-text default
      EXPECT_EQ(header(ctx, "X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "<none>");
      EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "5");
      EXPECT_EQ(manager.Size(), 0u);
    }
  }

  ASSERT_EQ(send(http::Method::kPut, "/latest/api/token", {{"X-Token-Ttl-Seconds", "60"}}), 200);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "4");
  const std::string token(ctx.ResponseBody());
  EXPECT_EQ(send(http::Method::kGet, "/latest/meta-data",
                 {{"X-Token", token}, {"X-Forwarded-For", "10.77.0.2"}}),
            404);
  EXPECT_EQ(ctx.ResponseBody(), "Cannot GET /latest/meta-data");
  EXPECT_EQ(send(http::Method::kGet, "/", {{"X-Forwarded-For", "10.77.0.2"}}), 200);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "2");
}

// A token store at its bound, through the service's whole route table: a token request that
// finds a token never presented gets a token (and that one is let go); once every stored token has
// been presented, it is refused with 503 and Retry-After, which, like every answer of 400 or more,
// costs the client nothing of its allowance; the tokens presented go on being accepted.
TEST(TokenStoreBoundTest, FullStoreOfPresentedTokensAnswers503AndKeepsThemAccepted) {
  token::Manager manager(token::OsRandom, token::SteadyNow, 2);
  ClientRateLimit limiter([] { return uint32_t{1'700'000'000}; });
  http::Router router;
  router.Use("/", [&](http::Context& ctx) { return limiter(ctx); });
  useRoutes(router, manager);
  router.Finalize();

  http::Context ctx;
  http::HeaderMap headers;
  std::string token_header;
  auto send = [&](http::Method method, std::string_view path, uint8_t client,
                  std::string_view token = "") {
    headers.Clear();
    if (method == http::Method::kPut) headers.Add("X-Token-Ttl-Seconds", "60");
    token_header.assign(token);
    if (!token.empty()) headers.Add("X-Token", token_header);
    ctx.Reset(method, path, &headers, {}, http::PeerAddress::FromV4(10, 0, 0, client));
    if (http::StatusError err = router.Dispatch(ctx)) {
      ctx.SetStatus(err.Status());
      ctx.SetBody(err.Text());
    }
    return ctx.Status();
  };
  auto take = [&](uint8_t client) {
    EXPECT_EQ(send(http::Method::kPut, "/latest/api/token", client), 200);
    return std::string(ctx.ResponseBody());
  };

  const std::string first = take(1);
  EXPECT_EQ(send(http::Method::kGet, "/latest/meta-data", 1, first), 404);
  take(2);
  const std::string third = take(3);  // lets client 2's go: never presented
  EXPECT_EQ(send(http::Method::kGet, "/latest/meta-data", 3, third), 404);

  ASSERT_EQ(send(http::Method::kPut, "/latest/api/token", 4), 503);
  EXPECT_EQ(ctx.ResponseBody(), "too many tokens in use, try again later");
  EXPECT_EQ(ctx.ContentType(), "");  // the HTTP layer's plain-text default
  EXPECT_EQ(header(ctx, "Retry-After"), "60");
  EXPECT_EQ(header(ctx, "X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "<none>");
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "5");
  EXPECT_EQ(manager.Refused(), 1u);
  EXPECT_EQ(manager.LetGo(), 1u);

  EXPECT_EQ(send(http::Method::kGet, "/latest/meta-data", 1, first), 404);
  EXPECT_EQ(send(http::Method::kGet, "/latest/meta-data", 3, third), 404);
}

// The service's route table with a token store whose random source can be made to fail.
class ServiceRoutesTest : public ::testing::Test {
 protected:
  ServiceRoutesTest()
      : manager_([this](std::span<unsigned char> out) {
          if (random_fails_) return false;
          return token::OsRandom(out);
        }) {
    router_.Add(http::Method::kPut, "/latest/api/token",
                [this](http::Context& ctx) { return api::GenerateToken(manager_, ctx); });
    router_.MakeGroup("/latest").Use(composeRequireTokenMiddleware(manager_));
    router_.Finalize();
  }

  int request(http::Method method, std::string_view path,
              std::vector<std::pair<std::string, std::string>> fields) {
    fields_ = std::move(fields);
    headers_.Clear();
    for (auto& [name, value] : fields_) headers_.Add(name, value);
    ctx_.Reset(method, path, &headers_, {}, http::PeerAddress{});
    ctx_.SetCounts(counts_);
    if (http::StatusError err = router_.Dispatch(ctx_)) {
      ctx_.SetStatus(err.Status());
      ctx_.SetBody(err.Text());
    }
    return ctx_.Status();
  }

  bool random_fails_ = false;
  token::Manager manager_;
  http::Router router_;
  std::vector<std::pair<std::string, std::string>> fields_;
  http::HeaderMap headers_;
  http::Context ctx_;
  metrics::HandlerCounts counts_;
};

// What the handlers count, each request alone: only the token check's answer to a request with
// neither header counts as one without a token (the other 400s are clients that make the
// handshake wrong); only a token issued counts as issued; the 403 of a forwarded token request
// has its own count.
TEST_F(ServiceRoutesTest, CountsWhatAnOperatorWatches) {
  ASSERT_EQ(request(http::Method::kPut, "/latest/api/token", {{"X-Token-Ttl-Seconds", "60"}}), 200);
  const std::string token(ctx_.ResponseBody());
  struct Case {
    const char* label;
    http::Method method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    uint64_t without_token, forwarded, issued;
  };
  const std::vector<Case> cases = {
      {"neither token header", http::Method::kGet, "/latest/meta-data", {}, 400, 1, 0, 0},
      {"both token headers",
       http::Method::kGet,
       "/latest/meta-data",
       {{"X-Token", token}, {"X-Aws-Ec2-Metadata-Token", token}},
       400,
       0,
       0,
       0},
      {"a token header twice",
       http::Method::kGet,
       "/latest/meta-data",
       {{"X-Token", token}, {"X-Token", token}},
       400,
       0,
       0,
       0},
      {"a wrong token", http::Method::kGet, "/latest/meta-data", {{"X-Token", "x"}}, 401, 0, 0, 0},
      {"a good token", http::Method::kGet, "/latest/meta-data", {{"X-Token", token}}, 404, 0, 0, 0},
      {"a token issued",
       http::Method::kPut,
       "/latest/api/token",
       {{"X-Token-Ttl-Seconds", "60"}},
       200,
       0,
       0,
       1},
      {"a token request without a lifetime",
       http::Method::kPut,
       "/latest/api/token",
       {},
       400,
       0,
       0,
       0},
      {"a forwarded token request",
       http::Method::kPut,
       "/latest/api/token",
       {{"X-Token-Ttl-Seconds", "60"}, {"X-Forwarded-For", "192.0.2.1"}},
       403,
       0,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t without_token = counts_.requests_without_token.Value();
    const uint64_t forwarded = counts_.forwarded_refused.Value();
    const uint64_t issued = counts_.tokens_issued.Value();
    EXPECT_EQ(request(c.method, c.path, c.fields), c.status);
    EXPECT_EQ(counts_.requests_without_token.Value() - without_token, c.without_token);
    EXPECT_EQ(counts_.forwarded_refused.Value() - forwarded, c.forwarded);
    EXPECT_EQ(counts_.tokens_issued.Value() - issued, c.issued);
    EXPECT_EQ(counts_.rate_limited.Value(), 0u);
  }
}

TEST_F(ServiceRoutesTest, IssuesATokenThatOpensTheCheck) {
  ASSERT_EQ(request(http::Method::kPut, "/latest/api/token", {{"X-Token-Ttl-Seconds", "60abc"}}),
            200);
  std::string token(ctx_.ResponseBody());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(header(ctx_, "X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "60");

  EXPECT_EQ(request(http::Method::kGet, "/latest/meta-data", {{"X-Token", token}}), 404);
  EXPECT_EQ(ctx_.ResponseBody(), "Cannot GET /latest/meta-data");
  EXPECT_EQ(request(http::Method::kGet, "/latest/meta-data", {{"X-Token", token + "="}}), 401);
  EXPECT_EQ(ctx_.ResponseBody(), "Invalid or expired token");
}

TEST_F(ServiceRoutesTest, AnswersAFailingRandomSourceWith500AndStoresNothing) {
  random_fails_ = true;
  EXPECT_EQ(request(http::Method::kPut, "/latest/api/token", {{"X-Token-Ttl-Seconds", "60"}}), 500);
  EXPECT_EQ(ctx_.ResponseBody(), "failed to generate token");
  EXPECT_EQ(header(ctx_, "X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "<none>");
  EXPECT_EQ(manager_.Size(), 0u);
}

TEST_F(ServiceRoutesTest, RejectsLifetimesOutsideTheRange) {
  for (const char* value : {"0", "21601", "-0", "", "abc", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(request(http::Method::kPut, "/latest/api/token", {{"X-Token-Ttl-Seconds", value}}),
              400);
    EXPECT_EQ(ctx_.ResponseBody(), "invalid TTL: must be between 1 and 21600 seconds");
    EXPECT_EQ(ctx_.ResponseHeaderCount(), 0u);
  }
}

}  // namespace
}  // namespace qor::server
