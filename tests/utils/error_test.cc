#include "utils/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "utils/result.h"

namespace qor::utils {
namespace {

// Every reason the daemon prints has one form, the one the listen errors carry and operators
// match ("bind: address already in use"): before it, privileges, the runner and the serving
// layer's start-up each wrote glibc's capitalised text, and the listener alone lowered it.
TEST(ReasonTest, FirstLetterLowerUnlessAnInitialism) {
  struct Case {
    const char* label;
    std::string description;
    std::string reason;
  };
  const Case cases[] = {
      {"a sentence", "No such file or directory", "no such file or directory"},
      {"already lower case", "address already in use", "address already in use"},
      {"an initialism stays", "RPC struct is bad", "RPC struct is bad"},
      {"one capital letter", "X", "x"},
      {"empty", "", ""},
      {"not a letter", "8 bits", "8 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Reason(c.description), c.reason);
  }
}

TEST(ErrnoTextTest, TheKernelsReasonInTheOneForm) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
  EXPECT_EQ(ErrnoText(12345), "unknown error 12345");
  const Error err = SystemError("epoll_ctl", ENOSPC);
  EXPECT_EQ(err.Message(), "epoll_ctl: no space left on device");
  EXPECT_EQ(err.Cause(), nullptr);
}

// A Result holds its value or its failure, and a failure keeps the Error it was given (its cause
// included) rather than a copy of its text.
TEST(ResultTest, HoldsTheValueOrTheFailureAsGiven) {
  const Result<std::string> good = std::string("value");
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(*good, "value");
  EXPECT_TRUE(good.Failure().Ok());

  const Error cause("cause");
  const Error wrapped = Error::Wrap("step: cause", cause);
  const Result<std::string> bad = wrapped;
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Failure().Message(), "step: cause");
  ASSERT_NE(bad.Failure().Cause(), nullptr);
  EXPECT_EQ(bad.Failure().Cause()->Message(), "cause");
  EXPECT_EQ(bad.Failure().Message().data(), wrapped.Message().data());
}

}  // namespace
}  // namespace qor::utils
