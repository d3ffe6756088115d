#include "utils/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor::utils {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view host;
    std::string_view port;
    std::string_view error;  // Empty: the split succeeds.
  };
  const Case cases[] = {
      {"name and port", "host:80", "host", "80", ""},
      {"bracketed IPv6", "[fd00:ec2::254]:80", "fd00:ec2::254", "80", ""},
      {"empty host", ":80", "", "80", ""},
      {"empty brackets", "[]:80", "", "80", ""},
      {"empty port", "host:", "host", "", ""},
      {"bracketed, empty port", "[::1]:", "::1", "", ""},
      {"colon only", ":", "", "", ""},
      {"port is not checked", "host:http", "host", "http", ""},
      {"no colon", "10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"empty text", "", "", "", "missing port in address"},
      {"no closing bracket", "[::1", "", "", "address [::1: missing ']' in address"},
      {"missing bracket before unexpected bracket", "[a[b:1", "", "",
       "address [a[b:1: missing ']' in address"},
      {"bracket is last", "[::1]", "", "", "address [::1]: missing port in address"},
      {"junk after bracket", "[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"two colons after bracket", "[::1]::80", "", "",
       "address [::1]::80: too many colons in address"},
      {"IPv6 without brackets", "fd00::1:80", "", "",
       "address fd00::1:80: too many colons in address"},
      {"colons before brackets are checked", "a[b:c:80", "", "",
       "address a[b:c:80: too many colons in address"},
      {"second open bracket", "[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"open bracket without brackets", "a[b:80", "", "",
       "address a[b:80: unexpected '[' in address"},
      {"open checked before close", "a]b[:80", "", "",
       "address a]b[:80: unexpected '[' in address"},
      {"close bracket in port", "[a]:8]0", "", "", "address [a]:8]0: unexpected ']' in address"},
      {"close bracket without brackets", "a]b:80", "", "",
       "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<HostPort> split = SplitHostPort(c.in);
    EXPECT_EQ(split.Failure().Message(), c.error);
    EXPECT_EQ(split.Ok(), c.error.empty());
    if (split.Ok()) {
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port);
    }
  }
}

}  // namespace
}  // namespace qor::utils
