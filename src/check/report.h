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
};

struct Report {
  std::string target;  // "169.254.169.254:80"
  std::chrono::milliseconds limit{};
  std::vector<Step> steps;  // those that ran, the failed one last
  Clock::duration took{};

  bool Ok() const { return !steps.empty() && steps.back().ok && steps.size() == 3; }
};

// The report as the check prints it: the verdict on its first line ("ok: ..." or "FAIL: step:
// reason"), then one line per step with the time it took.
std::string FormatReport(const Report& report);

}  // namespace qor::check
