/*
 * Fills Report values by hand and compares the whole text of FormatReport and the status of
 * ExitStatus, with no network involved. Later reports are copies of earlier ones with a step
 * changed, so a difference in the result comes from that change.
 */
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
  // Printed as given and not added up from the steps, whose times here come to far more than 3 ms.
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
  // The failing step's text moves up into the first line, and its own line just points there. The
  // columns stay where they were although the longest step name is gone, so their width does not
  // follow the names present.
  failed.steps.pop_back();
  failed.steps.back().ok = false;
  failed.steps.back().text = "no answer";
  EXPECT_EQ(FormatReport(failed),
            "FAIL: PUT /latest/api/token: no answer\n"
            "  connect                                     0.05 ms  from 127.128.0.7\n"
            "  PUT /latest/api/token                       1.25 ms  failed, as above\n");
  EXPECT_FALSE(failed.Ok());
}

// A refusal of the daemon's own heads the report as one, and its exit status tells it from a
// pass and from a failure, unless the caller counts it as alive.
TEST(CheckReportTest, ARefusalIsNeitherAPassNorAFailure) {
  Report refused;
  refused.target = "169.254.169.254:80";
  refused.steps = {{"connect", std::chrono::microseconds(50), true, "from 127.128.0.7"},
                   {"PUT /latest/api/token", std::chrono::microseconds(1250), false,
                    "qor-imds refused it: 429", true}};
  EXPECT_EQ(FormatReport(refused),
            "REFUSED: PUT /latest/api/token: qor-imds refused it: 429\n"
            "  connect                                     0.05 ms  from 127.128.0.7\n"
            "  PUT /latest/api/token                       1.25 ms  refused, as above\n");
  Report failed = refused;
  // Nothing but this mark separates the failed report from the refused one, so it alone decides
  // between status 1 and 3.
  failed.steps.back().refused = false;
  Report passed = refused;
  // Replaces the whole step, which also puts the refusal mark back to its default.
  passed.steps.back() = {"PUT /latest/api/token", {}, true, "200"};
  passed.steps.push_back({std::string("GET ") + kPath, {}, true, "404"});
  const struct {
    const char* label;
    // A reference can hold the Report{} of the last row too: bound inside the braces of a named
    // array, the temporary lives as long as the array. That row has no steps, and a report that
    // checked nothing must not count as a pass.
    const Report& report;
    bool alive_if_refused;
    int status;
  } cases[] = {
      {"passed", passed, false, 0},
      {"passed, refusals alive", passed, true, 0},
      {"failed", failed, false, 1},
      {"failed, refusals alive", failed, true, 1},
      {"refused", refused, false, 3},
      {"refused, refusals alive", refused, true, 0},
      {"nothing checked", Report{}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExitStatus(c.report, c.alive_if_refused), c.status);
  }
}

}  // namespace
}  // namespace qor::check
