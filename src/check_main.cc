// qor-imds-check: the health check of a qor-imds daemon (check/check.h). Prints the report on
// standard output and exits 0 when every step holds, 1 when one failed, 2 on a usage error
// (the reason and the usage text on standard error), 3 when the daemon refused it under load
// (0 with -alive-if-refused).
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "check/check.h"
#include "check/options.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor::check;
  // A reader that went early (a pipeline's `head`) must cost the report, not the exit status,
  // which is all a probe reads: the write fails instead of the process ending with SIGPIPE.
  (void)signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string_view program = argc > 0 ? argv[0] : "qor-imds-check";
  const CheckParse parse = ParseCheckOptions(args);
  if (parse.kind == CheckParse::Kind::kHelp) {
    writeAll(STDERR_FILENO, CheckUsage(program));
    return kExitOk;
  }
  Settings settings;
  std::string error = parse.error;
  if (parse.kind == CheckParse::Kind::kOk) {
    qor::utils::Result<Endpoint> target = ParseEndpoint(parse.options.address);
    if (target.Ok()) {
      settings.target = *target;
    } else {
      error = "invalid value for -address: " + std::string(target.Failure().Message());
    }
  }
  if (!error.empty()) {
    writeAll(STDERR_FILENO, error + "\n" + CheckUsage(program));
    return kExitUsage;
  }
  settings.limit = parse.options.timeout;
  settings.path = ProbePath();
  const Report report = RunCheck(settings);
  writeAll(STDOUT_FILENO, FormatReport(report));
  return ExitStatus(report, parse.options.alive_if_refused);
}
