// Splits the input at NUL bytes into an argument vector (argv cannot hold a NUL) and checks the
// option parser's outcome against properties that do not restate its rules: errors carry one of
// the known messages, a value only ever comes from an argument that names its option, and an
// outcome other than options is decided by a prefix of the arguments.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

using qor::cli::ParseOutcome;
using Kind = ParseOutcome::Kind;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool sameOutcome(const ParseOutcome& a, const ParseOutcome& b) {
  if (a.kind != b.kind || a.error != b.error) return false;
  return a.kind != Kind::kOk ||
         (a.options.listen == b.options.listen && a.options.init == b.options.init &&
          a.options.deinit == b.options.deinit);
}

// Whether some argument could have given `listen` this value.
bool listenCameFromArgs(const std::vector<std::string_view>& args, std::string_view value) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (std::string_view name : {"-listen", "--listen"}) {
      if (args[i] == name && i + 1 < args.size() && args[i + 1] == value) return true;
      if (args[i].size() == name.size() + 1 + value.size() && args[i].starts_with(name) &&
          args[i][name.size()] == '=' && args[i].ends_with(value)) {
        return true;
      }
    }
  }
  return false;
}

bool someArgStartsWith(const std::vector<std::string_view>& args, std::string_view a,
                       std::string_view b) {
  return std::any_of(args.begin(), args.end(), [&](std::string_view arg) {
    return arg.starts_with(a) || arg.starts_with(b);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  const ParseOutcome outcome = qor::cli::ParseOptions(args);
  check(sameOutcome(outcome, qor::cli::ParseOptions(args)));
  switch (outcome.kind) {
    case Kind::kError:
      check(!outcome.error.empty());
      check(outcome.error.starts_with("flag provided but not defined: -") ||
            outcome.error.starts_with("bad flag syntax: -") ||
            outcome.error.starts_with("invalid boolean value \"") ||
            outcome.error == "flag needs an argument: -listen");
      break;
    case Kind::kHelp:
      check(outcome.error.empty());
      break;
    case Kind::kOk: {
      check(outcome.error.empty());
      const qor::cli::Options& options = outcome.options;
      check(options.listen == qor::cli::kDefaultListen || listenCameFromArgs(args, options.listen));
      check(!options.init || someArgStartsWith(args, "-init", "--init"));
      check(!options.deinit || someArgStartsWith(args, "-deinit", "--deinit"));
      break;
    }
  }
  if (args.empty() || !args[0].starts_with('-') || args[0] == "-" || args[0] == "--") {
    check(outcome.kind == Kind::kOk && outcome.options.listen == qor::cli::kDefaultListen &&
          !outcome.options.init && !outcome.options.deinit);
  }

  // A trailing undefined option either goes unread (reading stopped earlier) or is the first
  // error, unless a `listen` left without its value takes it; help and every other error are
  // decided before it.
  std::vector<std::string_view> longer = args;
  longer.push_back("-qor-fuzz-undefined");
  const ParseOutcome extended = qor::cli::ParseOptions(longer);
  if (outcome.kind == Kind::kOk) {
    check(sameOutcome(outcome, extended) ||
          (extended.kind == Kind::kError &&
           extended.error == "flag provided but not defined: -qor-fuzz-undefined"));
  } else if (outcome.error == "flag needs an argument: -listen") {
    check(extended.kind == Kind::kOk && extended.options.listen == "-qor-fuzz-undefined");
  } else {
    check(sameOutcome(outcome, extended));
  }
  return 0;
}
