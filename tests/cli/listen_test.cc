#include "cli/listen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace qor::cli {
namespace {

TEST(TrimSpaceTest, EveryWhiteSpaceCharacter) {
  const std::string_view spaces[] = {
      " ",
      "\t",
      "\n",
      "\v",
      "\f",
      "\r",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80",
      "\xE2\x80\x81",
      "\xE2\x80\x82",
      "\xE2\x80\x83",
      "\xE2\x80\x84",
      "\xE2\x80\x85",
      "\xE2\x80\x86",
      "\xE2\x80\x87",
      "\xE2\x80\x88",
      "\xE2\x80\x89",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xAF",
      "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (std::string_view space : spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(space)));
    const std::string padded = std::string(space) + "a" + std::string(space) + "b" +
                               std::string(space) + std::string(space);
    EXPECT_EQ(TrimSpace(padded), std::string("a") + std::string(space) + "b");
  }
}

TEST(TrimSpaceTest, NotWhiteSpace) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"all space", " \t\xC2\xA0\xE3\x80\x80\n", ""},
      {"empty", "", ""},
      {"zero width space",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},
      {"NEL without lead byte",
       "\x85"
       "a\x85",
       "\x85"
       "a\x85"},
      {"truncated space", "a\xE2\x80", "a\xE2\x80"},
      {"lead byte stays before trimmed space", "a\xE2\xC2\x85", "a\xE2"},
      {"NUL", std::string_view("\0a", 2), std::string_view("\0a", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

struct ListenCase {
  const char* label;
  std::string_view text;
  std::vector<std::string> addresses;
  std::vector<std::string> hosts;
  std::string error{};
};

TEST(ParseListenAddressesTest, Table) {
  const std::vector<std::string> def_addresses = {"169.254.169.254:80", "[fd00:ec2::254]:80"};
  const std::vector<std::string> def_hosts = {"169.254.169.254", "fd00:ec2::254"};
  const std::vector<ListenCase> cases = {
      {"default", kDefaultListen, def_addresses, def_hosts},
      {"blanks around the default", " 169.254.169.254:80\t,\n [fd00:ec2::254]:80 \r", def_addresses,
       def_hosts},
      {"Unicode spaces around",
       "\xC2\xA0"
       "169.254.169.254:80\xE3\x80\x80,\xC2\x85[fd00:ec2::254]:80",
       def_addresses, def_hosts},
      {"names and words pass", "localhost:http", {"localhost:http"}, {"localhost"}},
      {"interior blank kept", "a b:1", {"a b:1"}, {"a b"}},
      {"same host twice", "h:1,h:2", {"h:1", "h:2"}, {"h", "h"}},
      {"same element twice", "h:1,h:1", {"h:1", "h:1"}, {"h", "h"}},

      {"empty", "", {}, {}, "listen address cannot be empty"},
      {"blanks only", "   ", {}, {}, "empty address found in the list"},
      {"trailing comma", "a:1,", {}, {}, "empty address found in the list"},
      {"leading comma", ",a:1", {}, {}, "empty address found in the list"},
      {"two commas", "a:1,,b:2", {}, {}, "empty address found in the list"},
      {"blank element between", "a:1, ,b:2", {}, {}, "empty address found in the list"},
      {"IPv4 without port",
       "10.0.0.1",
       {},
       {},
       "invalid address '10.0.0.1': address 10.0.0.1: missing port in address"},
      {"IPv6 without brackets",
       "fd00::1:80",
       {},
       {},
       "invalid address 'fd00::1:80': address fd00::1:80: too many colons in address"},
      {"trimmed element is named",
       " [::1 ",
       {},
       {},
       "invalid address '[::1': address [::1: missing ']' in address"},
      {"dash option swallowed as value",
       "-init",
       {},
       {},
       "invalid address '-init': address -init: missing port in address"},
      {"nothing before colon", ":80", {}, {}, "empty host in address ':80'"},
      {"empty brackets", "[]:80", {}, {}, "empty host in address '[]:80'"},
      {"ends in colon", "a:", {}, {}, "empty port in address 'a:'"},
      {"bracketed, ends in colon", "[::1]:", {}, {}, "empty port in address '[::1]:'"},
      {"first bad element wins", "a:1,:80,b", {}, {}, "empty host in address ':80'"},
      {"first bad element wins over later empty",
       "b,",
       {},
       {},
       "invalid address 'b': address b: missing port in address"},
  };
  for (const ListenCase& c : cases) {
    SCOPED_TRACE(c.label);
    const utils::Result<ListenList> got = parseListenAddresses(c.text);
    EXPECT_EQ(got.Failure().Message(), c.error);
    EXPECT_EQ(got.Ok(), c.error.empty());
    if (got.Ok()) {
      EXPECT_EQ(got->addresses, c.addresses);
      EXPECT_EQ(got->hosts, c.hosts);
    }
  }
}

}  // namespace
}  // namespace qor::cli
