#include "server/middleware.h"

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
#include "server/server.h"

namespace qor::server {
namespace {

http::PeerAddress v4(uint8_t last) {
  http::PeerAddress a;
  a.bytes[10] = a.bytes[11] = 0xff;
  a.bytes[12] = 127;
  a.bytes[15] = last;
  return a;
}

std::string header(const http::Context& ctx, std::string_view name) {
  for (size_t i = 0; i < ctx.ResponseHeaderCount(); ++i) {
    if (ctx.ResponseHeaders()[i].name == name) return ctx.ResponseHeaders()[i].value;
  }
  return "<none>";
}

// The limiter in front of a route that answers with whatever status the test asks for, and
// "/missing", which ends in the no-route error.
class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiterTest() : limiter_([this] { return wall_.load(); }) {
    router_.Use("/", [this](http::Context& ctx) { return limiter_(ctx); });
    router_.Add(http::Method::kGet, "/status", [this](http::Context& ctx) {
      ctx.Status(status_);
      return http::Error();
    });
    router_.Finalize();
  }

  // Runs one request and returns its final status, as the HTTP layer would write it.
  int request(http::Context& ctx, std::string_view path, http::PeerAddress peer = v4(1)) {
    ctx.Reset(http::Method::kGet, path, &headers_, {}, peer);
    if (http::Error err = router_.Dispatch(ctx)) ctx.Status(err.status());
    return ctx.StatusCode();
  }

  void advance(uint32_t seconds) { wall_ += seconds; }

  std::atomic<uint32_t> wall_{1'700'000'000};
  RateLimiter limiter_;
  http::Router router_;
  http::HeaderMap headers_;
  int status_ = 200;
};

TEST_F(RateLimiterTest, CountsFiveThenRefusesUntilTheClockMoves) {
  http::Context ctx;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request(ctx, "/status"), 200);
    EXPECT_EQ(header(ctx, "X-Ratelimit-Limit"), "5");
    EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), std::to_string(4 - i));
    EXPECT_EQ(header(ctx, "X-Ratelimit-Reset"), "1");
  }
  EXPECT_EQ(request(ctx, "/status"), 429);
  EXPECT_EQ(ctx.ResponseBody(), "Too Many Requests");
  EXPECT_EQ(header(ctx, "Retry-After"), "1");
  EXPECT_EQ(ctx.ResponseHeaderCount(), 1u);

  advance(1);
  EXPECT_EQ(request(ctx, "/status"), 200);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "4");
}

TEST_F(RateLimiterTest, FailedAnswersAreTakenBackButNoRouteAnswersCount) {
  http::Context ctx;
  status_ = 401;
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(request(ctx, "/status"), 401);
    EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "5");
  }
  // The no-route error is written after the limiter has looked at the status: it counts.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request(ctx, "/missing"), 404);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "0");
  EXPECT_EQ(request(ctx, "/missing"), 429);
}

TEST_F(RateLimiterTest, ClientsAreKeyedByAddressAndForgottenAfterTheWindow) {
  http::Context ctx;
  for (int i = 0; i < 5; ++i) request(ctx, "/status", v4(1));
  EXPECT_EQ(request(ctx, "/status", v4(1)), 429);
  EXPECT_EQ(request(ctx, "/status", v4(2)), 200);
  EXPECT_EQ(limiter_.Size(), 2u);

  EXPECT_TRUE(limiter_.Sweep());  // nothing has expired yet
  EXPECT_EQ(limiter_.Size(), 2u);
  advance(1);
  EXPECT_FALSE(limiter_.Sweep());
  EXPECT_EQ(limiter_.Size(), 0u);
  EXPECT_EQ(request(ctx, "/status", v4(1)), 200);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "4");
}

// The sweep is due again exactly when a client the store does not hold is stored: an idle limiter
// needs no timer, and a busy one is swept.
TEST_F(RateLimiterTest, NewClientsMakeTheSweepDue) {
  int due = 0;
  limiter_.SetNewClientHook([&due] { ++due; });
  http::Context ctx;
  request(ctx, "/status", v4(1));
  request(ctx, "/status", v4(1));
  EXPECT_EQ(due, 1);
  request(ctx, "/status", v4(2));
  EXPECT_EQ(due, 2);
  advance(1);
  EXPECT_FALSE(limiter_.Sweep());
  request(ctx, "/status", v4(1));
  EXPECT_EQ(due, 3);
}

// Many threads, one client, a clock that stands still: failed requests are all taken back, so
// the allowance is intact afterwards, and then exactly five requests get through. A failed
// request is counted until its answer is known, so at most four run at once in the first round:
// with more in flight the fifth-and-later could be refused, as the limiter intends.
TEST_F(RateLimiterTest, ConcurrentCountsStayExact) {
  constexpr int kRequestsEach = 200;
  std::atomic<int> passed{0}, refused{0};
  auto hammer = [&](int threads_count, int expected_pass_status) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
      threads.emplace_back([&] {
        http::Context ctx;
        for (int i = 0; i < kRequestsEach; ++i) {
          int status = request(ctx, "/status");
          if (status == expected_pass_status) ++passed;
          if (status == 429) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
  };

  status_ = 400;
  hammer(4, 400);
  EXPECT_EQ(passed.load(), 4 * kRequestsEach);
  EXPECT_EQ(refused.load(), 0);

  passed = refused = 0;
  status_ = 200;
  hammer(8, 200);
  EXPECT_EQ(passed.load(), 5);
  EXPECT_EQ(refused.load(), 8 * kRequestsEach - 5);
}

// A random source that yields `fill` in every byte.
token::RandomSource constantBytes(unsigned char fill) {
  return [fill](std::span<unsigned char> out) {
    std::fill(out.begin(), out.end(), fill);
    return true;
  };
}

// Addresses that an unkeyed multiply-xor of the two address halves, (hi * A) ^ (lo * B) ^ (lo >>
// 29), sends to one value: for each low half, the high half is solved for by multiplying with
// A's inverse. Anyone who can pick addresses can run the same sum against a hash without a secret.
std::vector<http::PeerAddress> oneValueUnderAnUnkeyedHash() {
  constexpr uint64_t kA = 0x9E3779B97F4A7C15ull, kB = 0xC2B2AE3D27D4EB4Full;
  uint64_t inverse = kA;  // Newton's iteration: correct to 64 bits after five steps.
  for (int i = 0; i < 5; ++i) inverse *= 2 - kA * inverse;
  std::vector<http::PeerAddress> set;
  for (uint64_t lo = 1; lo <= 64; ++lo) {
    const uint64_t hi = inverse * (0x5eed ^ (lo * kB) ^ (lo >> 29));
    EXPECT_EQ((hi * kA) ^ (lo * kB) ^ (lo >> 29), 0x5eedu);
    http::PeerAddress a;
    std::memcpy(a.bytes.data(), &hi, 8);
    std::memcpy(a.bytes.data() + 8, &lo, 8);
    set.push_back(a);
  }
  return set;
}

TEST(PeerHashTest, AddressesChosenToCollideWithoutASecretSpreadOut) {
  const std::vector<http::PeerAddress> set = oneValueUnderAnUnkeyedHash();
  for (unsigned char fill : {0x00, 0x5a}) {
    SCOPED_TRACE(int(fill));
    const PeerHash hash = RateLimiter({}, constantBytes(fill)).Hash();
    std::set<size_t> values;
    for (const http::PeerAddress& a : set) values.insert(hash(a));
    EXPECT_EQ(values.size(), set.size());
  }
}

// The secret decides the values: limiters with different secrets place the same addresses
// differently, so values learnt from one process say nothing about another.
TEST(PeerHashTest, TheSecretDecidesTheValues) {
  const PeerHash first = RateLimiter({}, constantBytes(1)).Hash();
  const PeerHash again = RateLimiter({}, constantBytes(1)).Hash();
  const PeerHash other = RateLimiter({}, constantBytes(2)).Hash();
  const PeerHash drawn = RateLimiter().Hash();
  int same_as_other = 0, same_as_drawn = 0;
  for (uint8_t last = 0; last < 64; ++last) {
    const http::PeerAddress a = v4(last);
    EXPECT_EQ(first(a), again(a));
    same_as_other += first(a) == other(a);
    same_as_drawn += first(a) == drawn(a);
  }
  EXPECT_EQ(same_as_other, 0);
  EXPECT_EQ(same_as_drawn, 0);
}

// Without random bytes the limiter still counts every client exactly; only its secret is weaker.
TEST(PeerHashTest, AFailingRandomSourceLeavesCountingIntact) {
  RateLimiter limiter([] { return 1'700'000'000u; },
                      [](std::span<unsigned char>) { return false; });
  http::Router router;
  router.Use("/", [&limiter](http::Context& ctx) { return limiter(ctx); });
  router.Add(http::Method::kGet, "/", [](http::Context&) { return http::Error(); });
  router.Finalize();
  http::HeaderMap headers;
  http::Context ctx;
  for (uint8_t client : {1, 2}) {
    SCOPED_TRACE(int(client));
    for (int i = 0; i < 6; ++i) {
      ctx.Reset(http::Method::kGet, "/", &headers, {}, v4(client));
      ASSERT_FALSE(router.Dispatch(ctx));
      EXPECT_EQ(ctx.StatusCode(), i < 5 ? 200 : 429) << "request " << i;
    }
  }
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
  RateLimiter limiter([&] { return wall.load(); });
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
        http::PeerAddress peer;
        peer.bytes[10] = peer.bytes[11] = 0xff;
        peer.bytes[12] = 10;
        peer.bytes[13] = uint8_t(t);
        peer.bytes[15] = uint8_t(next_address++ % kAddressesPerThread);
        headers.Clear();
        headers.Add(name, value);
        ctx.Reset(method, path, &headers, {}, peer);
        if (http::Error err = router.Dispatch(ctx)) {
          ctx.Status(err.status());
          ctx.SetBody(err.text());
        }
        return ctx.StatusCode();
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
          Issued made{std::string(ctx.ResponseBody()), now_ms + ttl * 1000};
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
  elapsed_ms += kMaxTTL * 1000;
  manager.Cleanup();
  EXPECT_EQ(manager.Size(), 0u);
}

// The service's route table with a token store whose random source can be made to fail.
class ServiceRoutesTest : public ::testing::Test {
 protected:
  ServiceRoutesTest()
      : manager_([this](std::span<unsigned char> out) {
          if (random_fails_) return false;
          return token::OsRandom(out);
        }) {
    router_.Add(http::Method::kPut, "/latest/api/token", api::MakeGenerateToken(manager_));
    router_.MakeGroup("/latest").Use(composeRequireTokenMiddleware(manager_));
    router_.Finalize();
  }

  int request(http::Method method, std::string_view path,
              std::vector<std::pair<std::string, std::string>> fields) {
    fields_ = std::move(fields);
    headers_.Clear();
    for (auto& [name, value] : fields_) headers_.Add(name, value);
    ctx_.Reset(method, path, &headers_, {}, http::PeerAddress{});
    if (http::Error err = router_.Dispatch(ctx_)) {
      ctx_.Status(err.status());
      ctx_.SetBody(err.text());
    }
    return ctx_.StatusCode();
  }

  bool random_fails_ = false;
  token::Manager manager_;
  http::Router router_;
  std::vector<std::pair<std::string, std::string>> fields_;
  http::HeaderMap headers_;
  http::Context ctx_;
};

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
