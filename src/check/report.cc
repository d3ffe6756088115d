// Invariants: the verdict is the first line, and it alone names the reason of the step that
// failed or was refused; every step line holds the step's name, its time in milliseconds with two
// decimals, and what it found, the times aligned in one column however long the names.
#include "check/report.h"

#include <algorithm>

namespace qor::check {
namespace {

// The width of the step names in the report, the longest being the GET of ProbePath.
constexpr size_t kNameWidth = 40;

}  // namespace

std::string FormatReport(const Report& report) {
  // Milliseconds with two decimals, rounded to the nearest ten microseconds.
  auto ms = [](Clock::duration d) {
    const auto hundredths =
        (std::chrono::duration_cast<std::chrono::microseconds>(d).count() + 5) / 10;
    const auto part = hundredths % 100;
    return std::to_string(hundredths / 100) + (part < 10 ? ".0" : ".") + std::to_string(part) +
           " ms";
  };
  std::string out;
  if (report.Ok()) {
    out = "ok: qor-imds answers on " + report.target + " (" + ms(report.took) + ")\n";
  } else if (report.steps.empty()) {
    out = "FAIL: nothing was checked\n";
  } else if (report.Refused()) {
    out = "REFUSED: " + report.steps.back().name + ": " + report.steps.back().text + "\n";
  } else {
    out = "FAIL: " + report.steps.back().name + ": " + report.steps.back().text + "\n";
  }
  for (const Step& step : report.steps) {
    std::string line = "  " + step.name;
    line.resize(std::max(line.size() + 1, kNameWidth + 2), ' ');
    const std::string took = ms(step.took);
    line.append(took.size() < 11 ? 11 - took.size() : 0, ' ');
    // The failed step's reason heads the report already.
    const char* as_above = step.refused ? "refused, as above" : "failed, as above";
    out += line + took + "  " + (step.ok ? step.text : as_above) + "\n";
  }
  return out;
}

int ExitStatus(const Report& report, bool alive_if_refused) {
  if (report.Ok()) return kExitOk;
  if (report.Refused()) return alive_if_refused ? kExitOk : kExitRefused;
  return kExitFailed;
}

}  // namespace qor::check
