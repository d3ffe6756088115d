// The option syntax mirrors Go's flag package, because operators' scripts and the console texts
// depend on its exact corner cases: `listen` swallows the next argument whatever it looks like,
// a boolean never does, the "=" search starts after the first character of the name, and "h" /
// "help" are only recognised after the name has failed to match a defined option.
#include "cli/options.h"

#include <vector>

#include "log/log.h"
#include "utils/quote.h"

namespace qor::cli {
namespace {

// Options in alphabetical order, as the usage text lists them; `listen` shows its default.
constexpr std::string_view kUsageBody =
    "  -deinit\n"
    "    \tDeinitialize network interfaces and routing, then exit\n"
    "  -init\n"
    "    \tInitialize network interfaces and routing, then start the server after "
    "initialization\n"
    "  -listen string\n"
    "    \tComma-separated list of addresses to listen on (default ";

// Go's strconv.ParseBool: exactly these twelve spellings, nothing else (no trimming).
bool parseBool(std::string_view value, bool* result) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) {
      *result = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) {
      *result = false;
      return true;
    }
  }
  return false;
}

ParseOutcome failure(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::kError;
  outcome.error = std::move(message);
  return outcome;
}

}  // namespace

ParseOutcome ParseOptions(std::span<const std::string_view> args) {
  ParseOutcome outcome;
  Options& options = outcome.options;
  for (size_t next = 0; next < args.size();) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed; nothing follows.
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++next;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name == "listen") {
      if (!has_value) {
        if (next == args.size()) return failure("flag needs an argument: -listen");
        value = args[next++];
      }
      options.listen = std::string(value);
    } else if (name == "init" || name == "deinit") {
      bool flag = true;
      if (has_value && !parseBool(value, &flag)) {
        return failure("invalid boolean value " + utils::Quote(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      (name == "init" ? options.init : options.deinit) = flag;
    } else if (name == "h" || name == "help") {
      outcome.kind = ParseOutcome::Kind::kHelp;
      return outcome;
    } else {
      return failure("flag provided but not defined: -" + std::string(name));
    }
  }
  return outcome;
}

std::string Usage(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(":\n");
  text.append(kUsageBody);
  text.append(utils::Quote(kDefaultListen));
  text.append(")\n");
  return text;
}

ParseOutcome ParseArguments(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseOptions(args);
}

int Report(const ParseOutcome& outcome, std::string_view program) {
  switch (outcome.kind) {
    case ParseOutcome::Kind::kOk:
      break;
    case ParseOutcome::Kind::kHelp:
      log::WriteText(log::Priority::kInfo, Usage(program));
      return 0;
    case ParseOutcome::Kind::kError:
      log::WriteText(log::Priority::kErr, outcome.error + "\n" + Usage(program));
      return 2;
  }
  return 0;
}

}  // namespace qor::cli
