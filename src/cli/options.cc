// The option syntax mirrors Go's flag package, because operators' scripts and the console texts
// depend on its exact corner cases: `listen` swallows the next argument whatever it looks like,
// a boolean never does, the "=" search starts after the first character of the name, and "h" /
// "help" are only recognised after the name has failed to match a defined option.
#include "cli/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "utils/utf8.h"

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

void appendHexEscape(std::string* out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 0xF]);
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
        return failure("invalid boolean value " + QuoteGo(value) + " for -" + std::string(name) +
                       ": parse error");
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
  text.append(QuoteGo(kDefaultListen));
  text.append(")\n");
  return text;
}

Options ParseOrExit(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = ParseOptions(args);
  const std::string_view program = argc > 0 ? argv[0] : "";
  switch (outcome.kind) {
    case ParseOutcome::Kind::kOk:
      return std::move(outcome.options);
    case ParseOutcome::Kind::kHelp:
      log::WriteText(log::Priority::kInfo, Usage(program));
      std::_Exit(0);
    case ParseOutcome::Kind::kError:
      log::WriteText(log::Priority::kErr, outcome.error + "\n" + Usage(program));
      std::_Exit(2);
  }
  std::_Exit(2);  // Unreachable: every kind is handled above.
}

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const size_t length = utils::DecodeRune(s).length;
    if (length == 0) {
      appendHexEscape(&out, "\\x", c, 2);
      s.remove_prefix(1);
      continue;
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      appendHexEscape(&out, "\\u", static_cast<unsigned char>(s[1]), 4);
    } else if (length > 1) {
      out.append(s.substr(0, length));
    } else {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexEscape(&out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    s.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace qor::cli
