// The check's own command line: `address`, `timeout` and the boolean `alive-if-refused`, in the
// daemon's option syntax (one or two leading dashes, "-name value" or "-name=value", a boolean
// alone or "-name=true|false" and never with a value apart, "h" or "help" for the usage text).
//
// ParseCheckOptions and CheckUsage are pure and thread-safe; the program decides what to print
// and how to end.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor::check {

// The daemon's default IPv4 listen address.
inline constexpr std::string_view kDefaultAddress = "169.254.169.254:80";
// A healthy daemon answers within a millisecond; a check that waits longer than this for it
// measures a host in trouble, and a probe needs the answer well within its own time-out.
inline constexpr std::chrono::milliseconds kDefaultTimeout{2000};
inline constexpr std::chrono::milliseconds kMaxTimeout{60000};

struct CheckOptions {
  std::string address{kDefaultAddress};
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // The daemon's own refusal under load (verdict.h) counts as alive: exit 0 rather than 3. For a
  // probe whose failure restarts the daemon, which would drop every token and mend nothing.
  bool alive_if_refused = false;
};

struct CheckParse {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  CheckOptions options;  // for kOk
  std::string error;     // for kError: one line, without its line feed
};

// Parses the arguments after the program's name. Reading stops at the first argument that is no
// option, and after "--"; an argument left over is an error, since the check takes none.
CheckParse ParseCheckOptions(std::span<const std::string_view> args);

// A time limit written as whole milliseconds ("500ms") or seconds with up to three decimals
// ("2s", "1.5s"), from 1 ms to kMaxTimeout; nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseTimeout(std::string_view text);

// The usage text for a program invoked as `program`, every line ending in '\n'.
std::string CheckUsage(std::string_view program);

}  // namespace qor::check
