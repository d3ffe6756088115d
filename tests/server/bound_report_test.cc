#include "server/bound_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/router.h"

namespace qor::server {
namespace {

using std::chrono::seconds;

// Stores of one token and one client, each made to turn requests away on demand, and a report
// whose clock moves only when the test says so and whose lines are kept.
class BoundReportTest : public ::testing::Test {
 protected:
  BoundReportTest()
      : manager_(token::OsRandom, token::SteadyNow, 1),
        limiter_([] { return uint32_t{1'700'000'000}; }, token::OsRandom, 1),
        report_(
            manager_, limiter_, [this](std::string_view line) { lines_.emplace_back(line); },
            [this] { return now_; }) {
    router_.Use("/", [this](http::Context& ctx) { return limiter_(ctx); });
    router_.Finalize();
    request(0);  // the one client the limiter holds
    EXPECT_EQ(limiter_.Size(), 1u);
  }

  http::Context& request(uint8_t client) {
    ctx_.Reset(http::Method::kGet, "/", &headers_, {}, http::PeerAddress::FromV4(10, 0, 0, client));
    (void)router_.Dispatch(ctx_);
    return ctx_;
  }
  void letGo(int n) {
    for (int i = 0; i < n; ++i) (void)manager_.Create(60);
  }
  void refuseClients(int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(request(uint8_t(1 + i)).Status(), 429);
  }

  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  token::Manager manager_;
  ClientRateLimit limiter_;
  std::vector<std::string> lines_;
  BoundReport report_;
  http::Router router_;
  http::HeaderMap headers_;
  http::Context ctx_;
};

// The first growth is told at once; later growth waits until a period has passed since the last
// lines, and is then told as one sum; nothing new, nothing told, and no more runs asked for.
TEST_F(BoundReportTest, CountsAtMostOncePerPeriod) {
  (void)manager_.Create(60);  // fills the store: nothing let go yet
  struct Step {
    const char* label;
    seconds later;
    int let_go, refused_clients;
    bool more;  // what Run returns
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"nothing turned away", seconds(0), 0, 0, false, {}},
      {"the first tokens let go are told at once",
       seconds(5),
       3,
       0,
       false,
       {"token store full (1 tokens): let go 3 never presented, refused 0 requests with 503; "
        "since start 3 and 0"}},
      {"more within the period wait", seconds(10), 2, 4, true, {}},
      {"and still wait just before its end", seconds(49), 1, 0, true, {}},
      {"told as sums once it has passed",
       seconds(1),
       0,
       0,
       false,
       {"token store full (1 tokens): let go 3 never presented, refused 0 requests with 503; "
        "since start 6 and 0",
        "rate limit full (1 addresses in their second): refused 4 requests of new addresses with "
        "429; since start 4"}},
      {"quiet for an hour", seconds(3600), 0, 0, false, {}},
      {"then only what grew",
       seconds(1),
       0,
       1,
       false,
       {"rate limit full (1 addresses in their second): refused 1 requests of new addresses with "
        "429; since start 5"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    now_ += s.later;
    letGo(s.let_go);
    refuseClients(s.refused_clients);
    lines_.clear();
    EXPECT_EQ(report_.Run(), s.more);
    EXPECT_EQ(lines_, s.lines);
  }
}

// A store full of presented tokens refuses, and the report says so.
TEST_F(BoundReportTest, TellsRefusedTokenRequests) {
  ASSERT_TRUE(manager_.Validate(manager_.Create(60)->text));
  ASSERT_TRUE(manager_.Create(60)->full);
  ASSERT_TRUE(manager_.Create(60)->full);
  EXPECT_FALSE(report_.Run());
  EXPECT_EQ(lines_, std::vector<std::string>{"token store full (1 tokens): let go 0 never "
                                             "presented, refused 2 requests with 503; since start "
                                             "0 and 2"});
}

}  // namespace
}  // namespace qor::server
