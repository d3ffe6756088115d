/*
 * Checks that header names are brought to one spelling and compared without regard to case, and
 * that a HeaderMap keeps repeated fields apart, in the order of adding.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::http {
namespace {

TEST(HeaderNameTest, Canonicalizes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-aws-ec2-metadata-token", "X-Aws-Ec2-Metadata-Token"},
      {"X-RateLimit-Limit", "X-Ratelimit-Limit"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"-x--y", "-X--Y"},
      {"a_b.c", "A_b.c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderName(c.in), c.out);
  }
  EXPECT_TRUE(HeaderNameEquals("x-token", "X-TOKEN"));
  EXPECT_FALSE(HeaderNameEquals("x-token", "x-tokens"));
}

// The name looked up differs in case from the one added, and the second value is empty, so a count
// of 2 shows that neither hides a field.
TEST(HeaderMapTest, LookupCountsEveryOccurrenceInOrder) {
  HeaderMap m;
  m.Add("X-Token", "a");
  m.Add("Host", "h");
  m.Add("X-Token", "");
  HeaderMap::Values v = m.Lookup("x-token");
  EXPECT_EQ(v.count, 2u);
  EXPECT_EQ(v.first, "a");
  ASSERT_EQ(m.Fields().size(), 3u);
  EXPECT_EQ(m.Fields()[2].value, "") << "an empty value is a value, kept in its place";
  EXPECT_FALSE(m.Lookup("X-Other").present());
}

}  // namespace
}  // namespace qor::http
