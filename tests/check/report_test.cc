#include "check/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qor::check {
namespace {

using std::chrono::milliseconds;

constexpr char kPath[] = "/latest/qor-imds-check/0123456789ab";

TEST(CheckReportTest, VerdictFirstThenEveryStepWithItsTime) {
  Report passed;
  passed.target = "169.254.169.254:80";
  passed.took = milliseconds(3);
  passed.steps = {{"connect", std::chrono::microseconds(50), true, "from 127.128.0.7"},
                  {"PUT /latest/api/token", std::chrono::microseconds(1250), true, "200, a token"},
                  {std::string("GET ") + kPath, milliseconds(1234), true, "404"}};
  EXPECT_EQ(FormatReport(passed),
            "ok: qor-imds answers on 169.254.169.254:80 (3.00 ms)\n"
            "  connect                                     0.05 ms  from 127.128.0.7\n"
            "  PUT /latest/api/token                       1.25 ms  200, a token\n"
            "  GET /latest/qor-imds-check/0123456789ab  1234.00 ms  404\n");
  Report failed = passed;
  failed.steps.pop_back();
  failed.steps.back().ok = false;
  failed.steps.back().text = "no answer";
  EXPECT_EQ(FormatReport(failed),
            "FAIL: PUT /latest/api/token: no answer\n"
            "  connect                                     0.05 ms  from 127.128.0.7\n"
            "  PUT /latest/api/token                       1.25 ms  failed, as above\n");
  EXPECT_FALSE(failed.Ok());
}

}  // namespace
}  // namespace qor::check
