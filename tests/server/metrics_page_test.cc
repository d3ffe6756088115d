#include "server/metrics_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "http/service.h"
#include "testing/take_value.h"

namespace qor::server {
namespace {

TEST(MetricsAddressTest, TakesOneListenElementOrNone) {
  struct Case {
    const char* label;
    const char* value;
    std::optional<std::string> address;  // none: no listener
    std::string error;                   // of a value refused here
  };
  const Case cases[] = {
      {"unset", nullptr, std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"IPv4", "127.0.0.1:9142", "127.0.0.1:9142", ""},
      {"IPv6", "[::1]:9142", "[::1]:9142", ""},
      {"a wildcard written out", "0.0.0.0:9142", "0.0.0.0:9142", ""},
      {"an IPv4 host in brackets, as the DaemonSet writes the node's", "[10.0.0.5]:9142",
       "[10.0.0.5]:9142", ""},
      {"no host", ":9142", std::nullopt, "failed to listen: listen tcp :9142: empty host"},
      {"no host in brackets", "[]:9142", std::nullopt,
       "failed to listen: listen tcp []:9142: empty host"},
      // What else is wrong the listener says, in the words it says it for a listen address.
      {"no port", "127.0.0.1", "127.0.0.1", ""},
      {"blanks kept", " 127.0.0.1:9142", " 127.0.0.1:9142", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const utils::Result<std::optional<std::string>> got = MetricsAddress(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Failure().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Failure().Message();
    EXPECT_EQ(*got, c.address);
  }
}

// Each figure the stores keep lands in its own field: the token store at its bound, letting one
// go and refusing one, and the rate limit at its bound, refusing a new address.
TEST(MetricsPageTest, TakesTheStoresFiguresIntoTheirOwnFields) {
  token::Manager manager(token::OsRandom, token::SteadyNow, 2);
  std::string kept[3];
  for (std::string& text : kept) {  // the third lets the first go
    const utils::Result<token::Manager::Created> created = manager.Create(60);
    ASSERT_TRUE(created.Ok());
    text = created->text;
  }
  ASSERT_TRUE(manager.Validate(kept[1]) && manager.Validate(kept[2]));
  const utils::Result<token::Manager::Created> refused = manager.Create(60);  // every one presented
  ASSERT_TRUE(refused.Ok() && refused->full);
  ClientRateLimit limiter([] { return uint32_t{1'700'000'000}; }, token::OsRandom, 1);
  http::Router router;
  router.Use("/", [&](http::Context& ctx) { return limiter(ctx); });
  router.Add(http::Method::kGet, "/", [](http::Context&) { return http::StatusError(); });
  router.Finalize();
  http::HeaderMap headers;
  http::Context ctx;
  for (uint8_t a : {1, 2}) {
    ctx.Reset(http::Method::kGet, "/", &headers, {}, http::PeerAddress::FromV4(10, 0, 0, a));
    (void)router.Dispatch(ctx);
  }
  ASSERT_EQ(ctx.Status(), 429);

  std::unique_ptr<http::Service> service;
  ASSERT_TRUE(fakes::TakeValue(http::Service::Create(1), service));
  const metrics::DaemonCounts counts = MetricsPage(*service, manager, limiter).Counts();
  EXPECT_EQ(counts.tokens_live, 2u);
  EXPECT_EQ(counts.tokens_capacity, 2u);
  EXPECT_EQ(counts.tokens_let_go, 1u);
  EXPECT_EQ(counts.tokens_refused, 1u);
  EXPECT_EQ(counts.rate_limit_clients, 1u);
  EXPECT_EQ(counts.rate_limit_clients_capacity, 1u);
  EXPECT_EQ(counts.rate_limit_full_refused, 1u);
}

}  // namespace
}  // namespace qor::server
