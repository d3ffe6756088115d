// The check's report: the steps that ran, each with the time it took and what it found, and the
// text the check prints of them.
//
// FormatReport is pure and thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "check/connection.h"

namespace qor::check {

struct Step {
  std::string name;  // "connect", "PUT /latest/api/token", "GET /latest/..."
  Clock::duration took{};
  bool ok = false;
  std::string text;  // what it found, or what was wrong
  // Not ok, for the daemon's own refusal under load (verdict.h): it answered, as itself.
  bool refused = false;
};

struct Report {
  std::string target;  // "169.254.169.254:80"
  std::chrono::milliseconds limit{};
  std::vector<Step> steps;  // those that ran, the failed one last
  Clock::duration took{};

  bool Ok() const { return !steps.empty() && steps.back().ok && steps.size() == 3; }
  bool Refused() const { return !steps.empty() && steps.back().refused; }
};

// The report as the check prints it: the verdict on its first line ("ok: ...", "FAIL: step:
// reason" or "REFUSED: step: reason"), then one line per step with the time it took.
std::string FormatReport(const Report& report);

// The check's exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;

// What the check exits with for `report`: kExitOk when every step held, kExitRefused when the
// daemon refused it under load (kExitOk when `alive_if_refused`: it answered, as itself), else
// kExitFailed.
int ExitStatus(const Report& report, bool alive_if_refused);

}  // namespace qor::check
