#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/usage_text.h"

namespace qor::cli {
namespace {

using Kind = ParseOutcome::Kind;

using qor::fakes::kUsageAfterProgram;

ParseOutcome parse(const std::vector<std::string_view>& args) {
  return ParseOptions(args);
}

struct OptionsCase {
  const char* label;
  std::vector<std::string_view> args;
  Kind kind;
  std::string listen{kDefaultListen};  // Checked for kOk only, as are init and deinit.
  bool init = false;
  bool deinit = false;
  std::string error{};  // Checked for kError only.
};

TEST(ParseOptionsTest, Table) {
  const std::string def(kDefaultListen);
  const std::vector<OptionsCase> cases = {
      {"no arguments", {}, Kind::kOk},
      {"listen after equals", {"-listen=a:1"}, Kind::kOk, "a:1"},
      {"two dashes", {"--listen=a:1", "--init"}, Kind::kOk, "a:1", true},
      {"listen takes next argument", {"-listen", "a:1", "-deinit"}, Kind::kOk, "a:1", false, true},
      {"listen empty value accepted", {"-listen="}, Kind::kOk, ""},
      {"value keeps later equals", {"-listen=a=b"}, Kind::kOk, "a=b"},
      {"listen swallows a dash argument", {"-listen", "-init"}, Kind::kOk, "-init", false},
      {"listen swallows help", {"-listen", "-h"}, Kind::kOk, "-h"},
      {"listen swallows double dash", {"-listen", "--", "-init"}, Kind::kOk, "--", true},
      {"listen swallows empty argument", {"-listen", ""}, Kind::kOk, ""},
      {"boolean alone is true", {"-init", "-deinit"}, Kind::kOk, def, true, true},
      {"boolean equals false", {"-init=false"}, Kind::kOk, def, false},
      {"boolean never takes next argument",
       {"-init", "false", "-deinit"},
       Kind::kOk,
       def,
       true,
       false},
      {"last occurrence wins",
       {"-listen=a:1", "-init", "--listen", "b:2", "-init=0"},
       Kind::kOk,
       "b:2",
       false},
      {"stops at non-dash argument", {"x:1", "-init"}, Kind::kOk, def, false},
      {"stops at lone dash", {"-", "-init"}, Kind::kOk, def, false},
      {"stops at empty argument", {"", "-init"}, Kind::kOk, def, false},
      {"double dash consumed and stops", {"--", "-bogus"}, Kind::kOk},
      {"rest ignored after stop", {"-init", "pos", "-bogus", "---"}, Kind::kOk, def, true},

      {"h", {"-h"}, Kind::kHelp},
      {"help", {"-help"}, Kind::kHelp},
      {"help two dashes", {"--help"}, Kind::kHelp},
      {"h with value", {"-h=1"}, Kind::kHelp},
      {"help with empty value", {"--help="}, Kind::kHelp},
      {"help after options", {"-init", "-h"}, Kind::kHelp},
      {"help before undefined", {"-h", "-bogus"}, Kind::kHelp},

      {"undefined",
       {"-bogus"},
       Kind::kError,
       def,
       false,
       false,
       "flag provided but not defined: -bogus"},
      {"undefined with value, two dashes",
       {"--bogus=1"},
       Kind::kError,
       def,
       false,
       false,
       "flag provided but not defined: -bogus"},
      {"names are case-sensitive",
       {"-Init"},
       Kind::kError,
       def,
       false,
       false,
       "flag provided but not defined: -Init"},
      {"prefix is not a name",
       {"-hel"},
       Kind::kError,
       def,
       false,
       false,
       "flag provided but not defined: -hel"},
      {"undefined before help",
       {"-bogus", "-h"},
       Kind::kError,
       def,
       false,
       false,
       "flag provided but not defined: -bogus"},
      {"three dashes", {"---init"}, Kind::kError, def, false, false, "bad flag syntax: ---init"},
      {"only three dashes", {"---"}, Kind::kError, def, false, false, "bad flag syntax: ---"},
      {"name starts with equals", {"-=x"}, Kind::kError, def, false, false, "bad flag syntax: -=x"},
      {"two dashes then equals",
       {"--=init"},
       Kind::kError,
       def,
       false,
       false,
       "bad flag syntax: --=init"},
      {"bad boolean word",
       {"-init=yes"},
       Kind::kError,
       def,
       false,
       false,
       "invalid boolean value \"yes\" for -init: parse error"},
      {"empty boolean",
       {"--deinit="},
       Kind::kError,
       def,
       false,
       false,
       "invalid boolean value \"\" for -deinit: parse error"},
      {"mixed-case boolean",
       {"-deinit=tRUE"},
       Kind::kError,
       def,
       false,
       false,
       "invalid boolean value \"tRUE\" for -deinit: parse error"},
      {"boolean not trimmed",
       {"-init= true"},
       Kind::kError,
       def,
       false,
       false,
       "invalid boolean value \" true\" for -init: parse error"},
      {"boolean value quoted",
       {"-init=a\"\n"},
       Kind::kError,
       def,
       false,
       false,
       "invalid boolean value \"a\\\"\\n\" for -init: parse error"},
      {"listen last without value",
       {"-init", "-listen"},
       Kind::kError,
       def,
       false,
       false,
       "flag needs an argument: -listen"},
      {"listen last, two dashes",
       {"--listen"},
       Kind::kError,
       def,
       false,
       false,
       "flag needs an argument: -listen"},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.label);
    const ParseOutcome got = parse(c.args);
    ASSERT_EQ(got.kind, c.kind);
    if (c.kind == Kind::kError) {
      EXPECT_EQ(got.error, c.error);
      continue;
    }
    EXPECT_EQ(got.error, "");
    if (c.kind == Kind::kOk) {
      EXPECT_EQ(got.options.listen, c.listen);
      EXPECT_EQ(got.options.init, c.init);
      EXPECT_EQ(got.options.deinit, c.deinit);
    }
  }
}

TEST(ParseOptionsTest, BooleanSpellings) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    const std::string arg = "-deinit=" + std::string(t);
    const ParseOutcome got = parse({"-deinit=0", arg});
    ASSERT_EQ(got.kind, Kind::kOk);
    EXPECT_TRUE(got.options.deinit);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    const std::string arg = "--init=" + std::string(f);
    const ParseOutcome got = parse({"-init", arg});
    ASSERT_EQ(got.kind, Kind::kOk);
    EXPECT_FALSE(got.options.init);
  }
}

TEST(UsageTest, ExactText) {
  EXPECT_EQ(Usage("/usr/sbin/qor-imds"),
            "Usage of /usr/sbin/qor-imds" + std::string(kUsageAfterProgram));
  EXPECT_EQ(Usage(""), "Usage of " + std::string(kUsageAfterProgram));
}

// Report is the only place that writes; the process ends in main, with the status it gives.
TEST(ReportDeathTest, HelpAndErrorGiveTheirTextAndStatus) {
  char prog[] = "prog";
  char help[] = "-help";
  char bogus[] = "-bogus";
  char* help_argv[] = {prog, help, nullptr};
  char* bogus_argv[] = {prog, bogus, nullptr};
  const std::string usage = "Usage of prog" + std::string(kUsageAfterProgram);
  EXPECT_EXIT(std::exit(Report(ParseArguments(2, help_argv), "prog")), testing::ExitedWithCode(0),
              testing::Eq(usage));
  EXPECT_EXIT(std::exit(Report(ParseArguments(2, bogus_argv), "prog")), testing::ExitedWithCode(2),
              testing::Eq("flag provided but not defined: -bogus\n" + usage));
}

TEST(ParseArgumentsTest, ReturnsOptionsAndReportsNothing) {
  char prog[] = "prog";
  char listen[] = "-listen";
  char value[] = "127.0.0.1:0";
  char init[] = "-init";
  char* argv[] = {prog, listen, value, init, nullptr};
  const ParseOutcome got = ParseArguments(4, argv);
  ASSERT_EQ(got.kind, Kind::kOk);
  EXPECT_EQ(got.options.listen, "127.0.0.1:0");
  EXPECT_TRUE(got.options.init);
  EXPECT_FALSE(got.options.deinit);
  EXPECT_EXIT(std::exit(Report(got, "prog") + 3), testing::ExitedWithCode(3), testing::Eq(""));
}

}  // namespace
}  // namespace qor::cli
