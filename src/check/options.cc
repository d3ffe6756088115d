#include "check/options.h"

#include "utils/quote.h"

namespace qor::check {
namespace {

// The boolean texts the daemon's options take.
std::optional<bool> parseBool(std::string_view value) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return std::nullopt;
}

CheckParse failure(std::string message) {
  CheckParse parse;
  parse.kind = CheckParse::Kind::kError;
  parse.error = std::move(message);
  return parse;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text) {
  int64_t whole = 0;
  int64_t thousandths = 0;
  size_t digits = 0;
  size_t pos = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    if (whole > kMaxTimeout.count()) return std::nullopt;
    whole = whole * 10 + (text[pos] - '0');
  }
  if (digits == 0) return std::nullopt;
  int fraction_digits = 0;
  if (pos < text.size() && text[pos] == '.') {
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      if (++fraction_digits > 3) return std::nullopt;
      thousandths = thousandths * 10 + (text[pos] - '0');
    }
    if (fraction_digits == 0) return std::nullopt;
    for (int i = fraction_digits; i < 3; ++i) thousandths *= 10;
  }
  const std::string_view unit = text.substr(pos);
  int64_t ms = 0;
  if (unit == "s") {
    ms = whole * 1000 + thousandths;
  } else if (unit == "ms" && fraction_digits == 0) {
    ms = whole;
  } else {
    return std::nullopt;
  }
  if (ms < 1 || ms > kMaxTimeout.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

CheckParse ParseCheckOptions(std::span<const std::string_view> args) {
  CheckParse parse;
  size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    ++next;
    bool has_value = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      parse.kind = CheckParse::Kind::kHelp;
      return parse;
    }
    if (name == "alive-if-refused") {
      const std::optional<bool> flag = has_value ? parseBool(value) : true;
      if (!flag) {
        return failure("invalid boolean value " + utils::Quote(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      parse.options.alive_if_refused = *flag;
      continue;
    }
    if (name != "address" && name != "timeout") {
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (next == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (name == "address") {
      parse.options.address = std::string(value);
    } else if (std::optional<std::chrono::milliseconds> timeout = ParseTimeout(value)) {
      parse.options.timeout = *timeout;
    } else {
      return failure("invalid value " + utils::Quote(value) +
                     " for -timeout: a time from 1ms to 60s, such as 500ms or 2s");
    }
  }
  if (next < args.size()) {
    return failure("unexpected argument " + utils::Quote(args[next]) + ": the check takes none");
  }
  return parse;
}

std::string CheckUsage(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text.append(
      ":\n"
      "  -address string\n"
      "    \tAddress of the daemon to check, host:port, an IPv6 host in brackets (default ");
  text.append(utils::Quote(kDefaultAddress));
  text.append(
      ")\n"
      "  -alive-if-refused\n"
      "    \tCount qor-imds's own refusal under load (its 429 or 503) as alive: exit 0, not 3\n"
      "  -timeout duration\n"
      "    \tTime limit of the whole check, such as 500ms or 2s (default 2s)\n");
  return text;
}

}  // namespace qor::check
