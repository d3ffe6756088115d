// Every step is "run one `ip` command, accept success or its one tolerated failure, otherwise
// wrap the runner's error with the step's text and the child's stderr". The runner's error is
// kept as the cause so that callers can still tell an exit failure from a missing program.
#include "network/init.h"

#include <locale.h>
#include <wctype.h>

#include <optional>
#include <string_view>
#include <utility>

#include "utils/utf8.h"

namespace qor::network {
namespace {

constexpr std::string_view interfaceName = "qor-imds0";
constexpr std::string_view kIpProgram = "ip";

// A failure of one step that means the wanted state already holds.
struct Tolerated {
  int exit_status;
  std::string_view text;
};

// Lower-cases UTF-8 text character by character. ASCII is folded directly; other characters
// use the C.UTF-8 locale's mapping (independent of the process locale) when it is installed
// and are kept unchanged otherwise.
std::string toLower(std::string_view s) {
  static const locale_t kUtf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // An invalid byte stands for U+FFFD on its own, so the rest still decodes.
    utils::Rune rune = utils::DecodeRune(s);
    s.remove_prefix(rune.length > 0 ? rune.length : 1);
    char32_t cp = rune.code_point;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (kUtf8 != locale_t{}) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), kUtf8));
    }
    utils::AppendRune(out, cp);
  }
  return out;
}

// True when the ending is the tolerated failure: the child exited (a signal gives -1, which never
// matches) with `expected_status`, and its stderr contains `expected_text` in any case. Only a
// child that ran has an ending: one that never ran is never tolerated.
bool isSpecificExitCodeErr(const Exit& exit, int expected_status, std::string_view expected_text) {
  if (exit.code == 0 || exit.code != expected_status) return false;
  return toLower(exit.stderr_text).find(toLower(expected_text)) != std::string::npos;
}

// Runs `ip args...`; `what` names the step in the failure text.
utils::Error runStep(const Runner& runner, const std::vector<std::string>& args,
                     std::optional<Tolerated> tolerated, std::string_view what) {
  const utils::Result<Exit> run = runner(kIpProgram, args);
  // A child that never ran wrote nothing: its stderr is empty.
  const utils::Error cause = run.Ok() ? run->AsError() : run.Failure();
  if (cause.Ok()) return {};
  if (tolerated && run.Ok() &&
      isSpecificExitCodeErr(*run, tolerated->exit_status, tolerated->text)) {
    return {};
  }
  std::string message = std::string(what) + ": " + std::string(cause.Message()) +
                        ", stderr: " + (run.Ok() ? run->stderr_text : std::string());
  return utils::Error::Wrap(std::move(message), cause);
}

utils::Error createInterface(const Runner& runner) {
  return runStep(runner, {"link", "add", std::string(interfaceName), "type", "dummy"},
                 Tolerated{2, "file exists"}, "failed to create interface");
}

utils::Error assignIPAddress(const Runner& runner, const std::string& host) {
  return runStep(runner, {"addr", "add", host, "dev", std::string(interfaceName)},
                 Tolerated{2, "address already assigned"}, "failed to assign IP address " + host);
}

utils::Error bringInterfaceUp(const Runner& runner) {
  return runStep(runner, {"link", "set", std::string(interfaceName), "up"}, std::nullopt,
                 "failed to bring interface up");
}

}  // namespace

utils::Error Init(const std::vector<std::string>& hosts, const Runner& runner) {
  if (auto err = createInterface(runner)) return err;
  for (const std::string& host : hosts) {
    if (auto err = assignIPAddress(runner, host)) return err;
  }
  return bringInterfaceUp(runner);
}

utils::Error Deinit(const Runner& runner) {
  return runStep(runner, {"link", "del", std::string(interfaceName)},
                 Tolerated{1, "cannot find device"}, "failed to delete interface");
}

utils::Error Init(const std::vector<std::string>& hosts) {
  return Init(hosts, RunCommand);
}

utils::Error Deinit() {
  return Deinit(RunCommand);
}

utils::Result<std::unique_ptr<LinkWatch>> WatchLink(const std::vector<std::string>& hosts) {
  return LinkWatch::Open(std::string(interfaceName), hosts);
}

}  // namespace qor::network
