// The token handshake through the real binary: issuing a token, presenting it, and the
// answers for every way of getting either step wrong. Each exchange comes from its own client
// address, so the rate limit never interferes.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr char kPlain[] = "text/plain; charset=utf-8";
constexpr char kTtlHeader[] = "X-Aws-Ec2-Metadata-Token-Ttl-Seconds";
constexpr char kTtlBoth[] =
    "cannot specify both X-Aws-Ec2-Metadata-Token-Ttl-Seconds and X-Token-Ttl-Seconds headers";
constexpr char kTtlNone[] =
    "one of X-Aws-Ec2-Metadata-Token-Ttl-Seconds or X-Token-Ttl-Seconds headers must be "
    "provided";
constexpr char kTtlMultiple[] =
    "cannot specify more than one value for X-Aws-Ec2-Metadata-Token-Ttl-Seconds or "
    "X-Token-Ttl-Seconds headers";
constexpr char kInvalidTtl[] = "invalid TTL: must be between 1 and 21600 seconds";
constexpr char kTokenBoth[] = "cannot specify both X-aws-ec2-metadata-token and X-token headers";
constexpr char kTokenNone[] = "one of X-aws-ec2-metadata-token or X-token headers must be provided";
constexpr char kTokenMultiple[] =
    "cannot specify more than one value for X-aws-ec2-metadata-token or X-token headers";
constexpr char kInvalidToken[] = "Invalid or expired token";
constexpr char kForbidden[] = "Forbidden";

class HandshakeTest : public DaemonTest {
 protected:
  // Issues a token through the given lifetime header line; empty on failure.
  static std::string IssueToken(const std::string& ttl_line = "X-Token-Ttl-Seconds: 60") {
    std::optional<Response> r = Exchange(Request("PUT", "/latest/api/token", {ttl_line}));
    return r && r->status == 200 ? r->body : "";
  }

  static std::optional<Response> MetaData(const std::string& token_line) {
    return Exchange(Request("GET", "/latest/meta-data", {token_line}));
  }
};

TEST_F(HandshakeTest, TokenIssued) {
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::string> headers;
    const char* lifetime;  // the number the answer reports
  };
  const std::vector<Case> cases = {
      {"long header", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds: 60"}, "60"},
      {"long header in upper case",
       "/latest/api/token",
       {"X-AWS-EC2-METADATA-TOKEN-TTL-SECONDS: 21600"},
       "21600"},
      {"short header in lower case", "/latest/api/token", {"x-token-ttl-seconds: 1"}, "1"},
      {"digits up to the first non-digit",
       "/latest/api/token",
       {"X-Token-Ttl-Seconds: 60abc"},
       "60"},
      {"no exponent", "/latest/api/token", {"X-Token-Ttl-Seconds: 1e3"}, "1"},
      {"sign and leading zeros", "/latest/api/token", {"X-Token-Ttl-Seconds: +0060"}, "60"},
      {"leading tab", "/latest/api/token", {"X-Token-Ttl-Seconds: \t60"}, "60"},
      {"leading vertical tab and form feed",
       "/latest/api/token",
       {"X-Token-Ttl-Seconds: \v\f60"},
       "60"},
      {"absolute-form target",
       "http://169.254.169.254/latest/api/token",
       {"X-Token-Ttl-Seconds: 60"},
       "60"},
      {"path in upper case", "/LATEST/API/TOKEN", {"X-Token-Ttl-Seconds: 60"}, "60"},
      {"trailing slash", "/latest/api/token/", {"X-Token-Ttl-Seconds: 60"}, "60"},
      {"query ignored", "/latest/api/token?ttl=1", {"X-Token-Ttl-Seconds: 60"}, "60"},
      {"invalid token header does not matter",
       "/latest/api/token",
       {"X-Token-Ttl-Seconds: 60", "X-token: bogus"},
       "60"},
  };
  static const std::regex kTokenText("[A-Za-z0-9_-]{43}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Response> r = Exchange(Request("PUT", c.target, c.headers));
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(std::regex_match(r->body, kTokenText)) << r->body;
    EXPECT_EQ(r->Header("Content-Type"), kPlain);
    EXPECT_EQ(r->Header(kTtlHeader), c.lifetime);
    EXPECT_EQ(r->Count(kTtlHeader), 1);
    EXPECT_LT(r->IndexOf(kTtlHeader), r->IndexOf("X-Ratelimit-Limit"));
    std::optional<Response> used = MetaData("X-aws-ec2-metadata-token: " + r->body);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->status, 404);
  }
}

TEST_F(HandshakeTest, TokenRefused) {
  struct Case {
    const char* label;
    std::vector<std::string> headers;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"both headers, both valid",
       {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 60", "X-Token-Ttl-Seconds: 60"},
       400,
       kTtlBoth},
      {"neither header", {}, 400, kTtlNone},
      {"one header twice, same value",
       {"X-Token-Ttl-Seconds: 60", "x-token-ttl-seconds: 60"},
       400,
       kTtlMultiple},
      {"zero", {"X-Token-Ttl-Seconds: 0"}, 400, kInvalidTtl},
      {"above the maximum", {"X-Token-Ttl-Seconds: 21601"}, 400, kInvalidTtl},
      {"not a number", {"X-Token-Ttl-Seconds: abc"}, 400, kInvalidTtl},
      {"empty value", {"X-Token-Ttl-Seconds:"}, 400, kInvalidTtl},
      {"negative", {"X-Token-Ttl-Seconds: -60"}, 400, kInvalidTtl},
      {"hexadecimal reads as zero",
       {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 0x10"},
       400,
       kInvalidTtl},
      {"beyond 64 bits", {"X-Token-Ttl-Seconds: 99999999999999999999"}, 400, kInvalidTtl},
      // A forwarded request is refused before the lifetime headers are looked at.
      {"forwarded, valid lifetime",
       {"X-Token-Ttl-Seconds: 60", "X-Forwarded-For: 10.77.0.2"},
       403,
       kForbidden},
      {"forwarded, empty value, in lower case",
       {"x-forwarded-for:", "X-Token-Ttl-Seconds: 60"},
       403,
       kForbidden},
      {"forwarded, both lifetime headers",
       {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 60", "X-Token-Ttl-Seconds: 60",
        "X-FORWARDED-FOR: 10.77.0.2"},
       403,
       kForbidden},
      {"forwarded, no lifetime header", {"X-Forwarded-For: 10.77.0.2"}, 403, kForbidden},
      {"forwarded, bad lifetime",
       {"X-Token-Ttl-Seconds: 0", "X-Forwarded-For: 10.77.0.2"},
       403,
       kForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Response> r = Exchange(Request("PUT", "/latest/api/token", c.headers));
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), kPlain);
    EXPECT_EQ(r->Count(kTtlHeader), 0);
  }
}

TEST_F(HandshakeTest, TokenCheck) {
  const std::string token = IssueToken();
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* label;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    const char* allow;  // nullptr: no Allow header expected
  };
  const std::vector<Case> cases = {
      {"long header",
       "GET",
       "/latest/meta-data",
       {"X-aws-ec2-metadata-token: " + token},
       404,
       "Cannot GET /latest/meta-data",
       nullptr},
      {"long header in upper case",
       "GET",
       "/latest/meta-data",
       {"X-AWS-EC2-METADATA-TOKEN: " + token},
       404,
       "Cannot GET /latest/meta-data",
       nullptr},
      {"short header in lower case",
       "GET",
       "/latest/meta-data",
       {"x-token: " + token},
       404,
       "Cannot GET /latest/meta-data",
       nullptr},
      {"path named as received",
       "GET",
       "/LATEST/meta-data/",
       {"X-token: " + token},
       404,
       "Cannot GET /LATEST/meta-data/",
       nullptr},
      {"prefix itself",
       "GET",
       "/latest",
       {"X-token: " + token},
       404,
       "Cannot GET /latest",
       nullptr},
      {"other method",
       "PUT",
       "/latest/other",
       {"X-token: " + token},
       404,
       "Cannot PUT /latest/other",
       nullptr},
      {"token route with the wrong method",
       "GET",
       "/latest/api/token",
       {"X-token: " + token},
       405,
       "Method Not Allowed",
       "PUT"},
      {"no token header", "GET", "/latest/meta-data", {}, 400, kTokenNone, nullptr},
      {"token route with the wrong method and no token",
       "GET",
       "/latest/api/token",
       {},
       400,
       kTokenNone,
       nullptr},
      {"prefix compared as plain text", "POST", "/latestx", {}, 400, kTokenNone, nullptr},
      {"both headers",
       "GET",
       "/latest/meta-data",
       {"X-aws-ec2-metadata-token: " + token, "X-token: " + token},
       400,
       kTokenBoth,
       nullptr},
      {"short header twice",
       "GET",
       "/latest/meta-data",
       {"X-token: " + token, "X-token: " + token},
       400,
       kTokenMultiple,
       nullptr},
      {"empty token", "GET", "/latest/meta-data", {"X-token:"}, 401, kInvalidToken, nullptr},
      {"token never issued",
       "GET",
       "/latest/meta-data",
       {"X-token: " + std::string(43, 'A')},
       401,
       kInvalidToken,
       nullptr},
      {"token with a suffix",
       "GET",
       "/latest/meta-data",
       {"X-token: " + token + "x"},
       401,
       kInvalidToken,
       nullptr},
      // Only the token request is refused when forwarded.
      {"forwarded, with the token",
       "GET",
       "/latest/meta-data",
       {"X-token: " + token, "X-Forwarded-For: 10.77.0.2"},
       404,
       "Cannot GET /latest/meta-data",
       nullptr},
      {"forwarded, without a token",
       "GET",
       "/latest/meta-data",
       {"X-Forwarded-For: 10.77.0.2"},
       400,
       kTokenNone,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Response> r = Exchange(Request(c.method, c.target, c.headers));
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), kPlain);
    EXPECT_EQ(r->Header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
  }
}

TEST_F(HandshakeTest, TokenServesEveryListener) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this host";
  const std::string token = IssueToken();
  ASSERT_FALSE(token.empty());
  auto c = Connect6();
  ASSERT_TRUE(c->Send(Request("GET", "/latest/meta-data", {"X-token: " + token})));
  std::optional<Response> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Expiry runs on the daemon's monotonic clock, which no test can move from outside, so this one
// test waits it out.
TEST_F(HandshakeTest, TokenExpiresAfterItsLifetime) {
  const std::string token = IssueToken("X-Token-Ttl-Seconds: 1");
  ASSERT_FALSE(token.empty());
  std::optional<Response> fresh = MetaData("X-token: " + token);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::optional<Response> expired = MetaData("X-token: " + token);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(expired->body, kInvalidToken);
}

}  // namespace
}  // namespace qor::e2e
