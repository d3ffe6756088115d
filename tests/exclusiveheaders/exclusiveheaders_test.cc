#include "exclusiveheaders/exclusiveheaders.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qor::exclusiveheaders {
namespace {

// A header map as the HTTP layer builds it: names canonical, one value per occurrence. It owns
// the texts the map's views point into.
class Request {
 public:
  Request(std::initializer_list<std::pair<std::string, std::string>> fields) {
    for (const auto& [name, value] : fields) {
      const std::string& n = texts_.emplace_back(http::CanonicalHeaderName(name));
      const std::string& v = texts_.emplace_back(value);
      map_.Add(n, v);
    }
  }
  const http::HeaderMap& map() const { return map_; }

 private:
  std::deque<std::string> texts_;  // stable addresses as it grows
  http::HeaderMap map_;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class Want { Value, Both, None, Multiple };

const utils::Error* expectedError(const Config& config, Want want) {
  switch (want) {
    case Want::Both:
      return &config.ErrBoth;
    case Want::None:
      return &config.ErrNone;
    case Want::Multiple:
      return &config.ErrMultiple;
    case Want::Value:
      break;
  }
  return nullptr;
}

// The error a check gave, by where its text lies: a failure shares the Config's error (nothing is
// formatted per request), so its text is the Config's own bytes.
const char* errorText(const utils::Result<std::string_view>& r) {
  return r.Ok() ? nullptr : r.Failure().Message().data();
}
const char* errorText(const utils::Error* err) {
  return err == nullptr ? nullptr : err->Message().data();
}

const Config& ttlPair() {
  static const Config c =
      Config::Make("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "X-Token-Ttl-Seconds");
  return c;
}
const Config& tokenPair() {
  static const Config c = Config::Make("X-aws-ec2-metadata-token", "X-token");
  return c;
}

// The same rule table runs against both real pairs; rows name headers through the pair.
TEST(ExclusiveHeadersTest, CheckTable) {
  for (const Config* pair : {&ttlPair(), &tokenPair()}) {
    SCOPED_TRACE(pair->HeaderA);
    const std::string& a = pair->HeaderA;
    const std::string& b = pair->HeaderB;
    struct Case {
      const char* label;
      Request request;
      Want want;
      std::string value;
    };
    const Case cases[] = {
        {"A alone", {{a, "abc"}}, Want::Value, "abc"},
        {"B alone", {{b, "abc"}}, Want::Value, "abc"},
        {"A alone among others", {{"Host", "x"}, {a, "60"}, {"Accept", "*/*"}}, Want::Value, "60"},
        {"A in upper case", {{upper(a), "v"}}, Want::Value, "v"},
        {"B in lower case", {{lower(b), "v"}}, Want::Value, "v"},
        {"empty value", {{a, ""}}, Want::Value, ""},
        {"comma list is one value", {{b, "a, b"}}, Want::Value, "a, b"},
        {"both with the same value", {{a, "60"}, {b, "60"}}, Want::Both, ""},
        {"both, B first", {{b, "1"}, {a, "2"}}, Want::Both, ""},
        {"A twice and B once: presence first", {{a, "1"}, {a, "1"}, {b, "1"}}, Want::Both, ""},
        {"neither, other headers present",
         {{"Host", "x"}, {"Content-Length", "0"}},
         Want::None,
         ""},
        {"no headers at all", {}, Want::None, ""},
        {"a longer name sharing A's prefix", {{a + "-Extra", "1"}}, Want::None, ""},
        {"B twice with equal values", {{b, "1"}, {b, "1"}}, Want::Multiple, ""},
        {"A twice", {{a, "1"}, {a, "2"}}, Want::Multiple, ""},
        {"B once in lower and once in upper case",
         {{lower(b), "1"}, {upper(b), "2"}},
         Want::Multiple,
         ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const utils::Result<std::string_view> r = pair->Check(c.request.map());
      EXPECT_EQ(errorText(r), errorText(expectedError(*pair, c.want)));
      EXPECT_EQ(r.Ok() ? *r : std::string_view(), c.value);
    }
  }
}

// The long name of one pair must not be mistaken for the other pair's header.
TEST(ExclusiveHeadersTest, TokenPairIgnoresTheLifetimeHeaders) {
  const Request request{{"X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "60"},
                        {"X-Token-Ttl-Seconds", "60"}};
  EXPECT_EQ(errorText(tokenPair().Check(request.map())), errorText(&tokenPair().ErrNone));
  const Request token{{"x-aws-ec2-metadata-token", "secret"}};
  const utils::Result<std::string_view> r = tokenPair().Check(token.map());
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, "secret");
}

TEST(ExclusiveHeadersTest, ErrorTextsKeepTheConfiguredNames) {
  struct Case {
    const char* label;
    const utils::Error& err;
    std::string_view text;
  };
  const Case cases[] = {
      {"lifetime both", ttlPair().ErrBoth,
       "cannot specify both X-Aws-Ec2-Metadata-Token-Ttl-Seconds and X-Token-Ttl-Seconds headers"},
      {"lifetime none", ttlPair().ErrNone,
       "one of X-Aws-Ec2-Metadata-Token-Ttl-Seconds or X-Token-Ttl-Seconds headers must be "
       "provided"},
      {"lifetime multiple", ttlPair().ErrMultiple,
       "cannot specify more than one value for X-Aws-Ec2-Metadata-Token-Ttl-Seconds or "
       "X-Token-Ttl-Seconds headers"},
      {"token both", tokenPair().ErrBoth,
       "cannot specify both X-aws-ec2-metadata-token and X-token headers"},
      {"token none", tokenPair().ErrNone,
       "one of X-aws-ec2-metadata-token or X-token headers must be provided"},
      {"token multiple", tokenPair().ErrMultiple,
       "cannot specify more than one value for X-aws-ec2-metadata-token or X-token headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.err.Ok());
    EXPECT_EQ(c.err.Message(), c.text);
  }
  EXPECT_EQ(tokenPair().HeaderA, "X-aws-ec2-metadata-token");
  EXPECT_EQ(tokenPair().HeaderB, "X-token");
}

}  // namespace
}  // namespace qor::exclusiveheaders
