#include "server/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"

namespace qor::server {
namespace {

http::PeerAddress v4(uint8_t last) {
  return http::PeerAddress::FromV4(127, 0, 0, last);
}

std::string header(const http::Context& ctx, std::string_view name) {
  for (size_t i = 0; i < ctx.ResponseHeaderCount(); ++i) {
    if (ctx.ResponseHeaders()[i].name == name) return ctx.ResponseHeaders()[i].value;
  }
  return "<none>";
}

// The limiter in front of a route that answers with whatever status the test asks for, and
// "/missing", which ends in the no-route error.
class ClientRateLimitTest : public ::testing::Test {
 protected:
  explicit ClientRateLimitTest(size_t capacity = kMaxClients)
      : limiter_([this] { return wall_.load(); }, token::OsRandom, capacity) {
    router_.Use("/", [this](http::Context& ctx) { return limiter_(ctx); });
    router_.Add(http::Method::kGet, "/status", [this](http::Context& ctx) {
      if (while_answering_) while_answering_();
      ctx.SetStatus(status_);
      return http::StatusError();
    });
    // The same answer, given as an error rather than set.
    router_.Add(http::Method::kGet, "/returned", [this](http::Context&) {
      return status_ == 200 ? http::StatusError() : http::StatusError(status_, "returned");
    });
    // Middlewares behind the limit, like the token check: one passes back what the rest of the
    // table returns, one answers a failure of the rest with an error of its own.
    router_.Use("/passed", [](http::Context& ctx) { return ctx.Next(); });
    router_.Use("/replaced", [](http::Context& ctx) {
      const http::StatusError err = ctx.Next();
      return err ? http::StatusError(401, "replaced") : err;
    });
    router_.Finalize();
  }

  // Runs one request and returns its final status, as the HTTP layer would write it.
  int request(http::Context& ctx, std::string_view path, http::PeerAddress peer = v4(1),
              http::Method method = http::Method::kGet) {
    ctx.Reset(method, path, &headers_, {}, peer);
    ctx.SetCounts(counts_);
    if (http::StatusError err = router_.Dispatch(ctx)) ctx.SetStatus(err.Status());
    return ctx.Status();
  }

  void advance(uint32_t seconds) { wall_ += seconds; }

  std::atomic<uint32_t> wall_{1'700'000'000};
  ClientRateLimit limiter_;
  http::Router router_;
  http::HeaderMap headers_;
  metrics::HandlerCounts counts_;  // the serving thread's, as the requests count them
  int status_ = 200;
  std::function<void()> while_answering_;  // runs inside the "/status" handler
};

TEST_F(ClientRateLimitTest, CountsFiveThenRefusesUntilTheClockMoves) {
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

TEST_F(ClientRateLimitTest, FailedAnswersAreTakenBackButNoRouteAnswersCount) {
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

// What is taken back is decided by the answer the client gets and by who made it, not by how a
// handler gave it: a handler's failure returned as an error used to stay counted (the limiter
// looked at the status set, which the error replaces only after it), one set was taken back.
// The table's own 404 and 405, when no route takes the request, stay counted, also when a
// middleware passes them back.
TEST_F(ClientRateLimitTest, HandlerFailuresAreTakenBackWhetherSetOrReturned) {
  const struct {
    const char* label;
    http::Method method;
    const char* path;
    int status;  // the handler's, where it answers
    bool taken_back;
  } cases[] = {
      {"200 set", http::Method::kGet, "/status", 200, false},
      {"200, no error returned", http::Method::kGet, "/returned", 200, false},
      {"400 set", http::Method::kGet, "/status", 400, true},
      {"400 returned", http::Method::kGet, "/returned", 400, true},
      {"500 set", http::Method::kGet, "/status", 500, true},
      {"500 returned", http::Method::kGet, "/returned", 500, true},
      {"a handler's own 404, returned", http::Method::kGet, "/returned", 404, true},
      {"the table's 404", http::Method::kGet, "/missing", 404, false},
      {"the table's 405", http::Method::kPost, "/status", 405, false},
      {"the table's 404 passed back", http::Method::kGet, "/passed/x", 404, false},
      {"a middleware's 401 for the table's 404", http::Method::kGet, "/replaced/x", 401, true},
  };
  uint8_t client = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    status_ = c.status;
    http::Context ctx;
    EXPECT_EQ(request(ctx, c.path, v4(client++), c.method), c.status);
    EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), c.taken_back ? "5" : "4");
  }
}

TEST_F(ClientRateLimitTest, ClientsAreKeyedByAddressAndForgottenAfterTheWindow) {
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

// A flood from many addresses left the store with the bucket array of its largest size for good,
// though the sweep had forgotten every one of them.
TEST_F(ClientRateLimitTest, SweepAfterAFloodOfAddressesShrinksTheStore) {
  http::Context ctx;
  for (uint32_t i = 0; i < 20000; ++i) {
    request(ctx, "/status",
            http::PeerAddress::FromV4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)));
  }
  const size_t flood_buckets = limiter_.Buckets();
  ASSERT_GE(flood_buckets, 20000u);
  advance(1);
  EXPECT_FALSE(limiter_.Sweep());
  EXPECT_LT(limiter_.Buckets(), flood_buckets / 8);
  EXPECT_EQ(request(ctx, "/status", v4(1)), 200);
}

// A failed request is taken back from the window it was counted in. One that is answered after
// its window has ended (a slow handler, or another connection of the same client that rolled the
// window over meanwhile) used to be taken back from the next window, or from an entry the sweep
// had dropped and the take-back made anew: either way that window let six requests through.
TEST_F(ClientRateLimitTest, FailedRequestAnsweredInTheNextWindowIsNotTakenBackFromIt) {
  const struct {
    const char* label;
    bool swept;  // the sweep drops the client's entry before the answer is known
  } cases[] = {
      {"the window rolls over while it is answered", false},
      {"the sweep drops the entry while it is answered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    advance(10);
    ASSERT_FALSE(limiter_.Sweep());
    http::Context ctx;
    status_ = 500;
    while_answering_ = [this, swept = c.swept] {
      advance(1);
      if (swept) {
        EXPECT_FALSE(limiter_.Sweep());
      }
    };
    EXPECT_EQ(request(ctx, "/status", v4(7)), 500);
    status_ = 200;
    while_answering_ = nullptr;
    // The window the failed request was answered in lets five through, as any other.
    int passed = 0;
    for (int i = 0; i < 6; ++i) passed += request(ctx, "/status", v4(7)) == 200;
    EXPECT_EQ(passed, 5);
  }
}

// The sweep is due again exactly when a client the store does not hold is stored: an idle limiter
// needs no timer, and a busy one is swept.
TEST_F(ClientRateLimitTest, NewClientsMakeTheSweepDue) {
  int due = 0;
  ASSERT_TRUE(limiter_.SetHooks({.sweep_due = [&due] { ++due; }, .bound_reached = {}}));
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
TEST_F(ClientRateLimitTest, ConcurrentCountsStayExact) {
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

// A store of four clients.
class BoundedClientRateLimitTest : public ClientRateLimitTest {
 protected:
  BoundedClientRateLimitTest() : ClientRateLimitTest(4) {
    EXPECT_TRUE(limiter_.SetHooks({.sweep_due = {}, .bound_reached = [this] { ++bound_hooks_; }}));
  }
  int bound_hooks_ = 0;
};

// A full store refuses a new address with 429 and stores nothing, while the clients it holds go
// on being counted exactly; once the clock moves on, their ended windows are dead weight and make
// room, without waiting for the sweep. Within one second the store is walked for room only once.
TEST_F(BoundedClientRateLimitTest, NewAddressesAreRefusedOnlyWhileEveryStoredWindowRuns) {
  http::Context ctx;
  for (uint8_t a = 1; a <= 4; ++a) ASSERT_EQ(request(ctx, "/status", v4(a)), 200);
  EXPECT_EQ(request(ctx, "/status", v4(5)), 429);
  EXPECT_EQ(ctx.ResponseBody(), "Too Many Requests");
  EXPECT_EQ(header(ctx, "Retry-After"), "1");
  EXPECT_EQ(ctx.ResponseHeaderCount(), 1u);
  EXPECT_EQ(limiter_.Size(), 4u);
  EXPECT_EQ(limiter_.RefusedAtBound(), 1u);
  EXPECT_EQ(limiter_.Refused(), 1u);
  EXPECT_EQ(bound_hooks_, 1);

  // The stored clients keep their exact allowance: four more each, then 429.
  for (uint8_t a = 1; a <= 4; ++a) {
    SCOPED_TRACE(int(a));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(request(ctx, "/status", v4(a)), 200);
    EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "0");
    EXPECT_EQ(request(ctx, "/status", v4(a)), 429);
  }
  EXPECT_EQ(limiter_.RefusedAtBound(), 1u);

  advance(1);
  EXPECT_EQ(request(ctx, "/status", v4(5)), 200);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "4");
  EXPECT_EQ(limiter_.Size(), 1u);
  for (uint8_t a = 6; a <= 8; ++a) ASSERT_EQ(request(ctx, "/status", v4(a)), 200);
  EXPECT_EQ(request(ctx, "/status", v4(9)), 429);
  EXPECT_EQ(limiter_.RefusedAtBound(), 2u);
  EXPECT_EQ(limiter_.Refused(), 6u);
  // Each 429 in the serving thread's count too, those at the bound among them.
  EXPECT_EQ(counts_.rate_limited.Value(), 6u);
  EXPECT_EQ(bound_hooks_, 2);
}

// A refusal at the bound is not a client's request counted: the address gets its whole allowance
// once there is room, and the stored clients' failed requests are still taken back.
TEST_F(BoundedClientRateLimitTest, RefusalAtTheBoundCountsNothing) {
  http::Context ctx;
  for (uint8_t a = 1; a <= 4; ++a) ASSERT_EQ(request(ctx, "/status", v4(a)), 200);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(request(ctx, "/status", v4(5)), 429);
  status_ = 401;
  EXPECT_EQ(request(ctx, "/status", v4(1)), 401);
  EXPECT_EQ(header(ctx, "X-Ratelimit-Remaining"), "4");
  status_ = 200;
  advance(1);
  int passed = 0;
  for (int i = 0; i < 6; ++i) passed += request(ctx, "/status", v4(5)) == 200;
  EXPECT_EQ(passed, 5);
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
    const PeerHash hash = ClientRateLimit({}, constantBytes(fill)).Hash();
    std::set<size_t> values;
    for (const http::PeerAddress& a : set) values.insert(hash(a));
    EXPECT_EQ(values.size(), set.size());
  }
}

// The secret decides the values: limiters with different secrets place the same addresses
// differently, so values learnt from one process say nothing about another.
TEST(PeerHashTest, TheSecretDecidesTheValues) {
  const PeerHash first = ClientRateLimit({}, constantBytes(1)).Hash();
  const PeerHash again = ClientRateLimit({}, constantBytes(1)).Hash();
  const PeerHash other = ClientRateLimit({}, constantBytes(2)).Hash();
  const PeerHash drawn = ClientRateLimit().Hash();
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
  ClientRateLimit limiter([] { return 1'700'000'000u; },
                          [](std::span<unsigned char>) { return false; });
  http::Router router;
  router.Use("/", [&limiter](http::Context& ctx) { return limiter(ctx); });
  router.Add(http::Method::kGet, "/", [](http::Context&) { return http::StatusError(); });
  router.Finalize();
  http::HeaderMap headers;
  http::Context ctx;
  for (uint8_t client : {1, 2}) {
    SCOPED_TRACE(int(client));
    for (int i = 0; i < 6; ++i) {
      ctx.Reset(http::Method::kGet, "/", &headers, {}, v4(client));
      ASSERT_FALSE(router.Dispatch(ctx));
      EXPECT_EQ(ctx.Status(), i < 5 ? 200 : 429) << "request " << i;
    }
  }
}

}  // namespace
}  // namespace qor::server
