#include "http/routing_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::http {
namespace {

TEST(RoutingPathTest, LowerCasesAndDropsTrailingSlashes) {
  struct Case {
    const char* path;
    const char* routing;
  };
  const Case cases[] = {
      {"/", "/"},
      {"//", ""},
      {"/latest/", "/latest"},
      {"/LATEST/API/TOKEN", "/latest/api/token"},
      {"/latest/api/token///", "/latest/api/token"},
      {"/a%3Cb", "/a%3cb"},
      {"/\xc3\x89t\xc3\xa9", "/\xc3\x89t\xc3\xa9"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "left from before";
    MakeRoutingPath(c.path, out);
    EXPECT_EQ(out, c.routing);
  }
}

}  // namespace
}  // namespace qor::http
