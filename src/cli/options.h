// The command-line option set: `listen`, `init` and `deinit`.
//
// ParseOptions reads the arguments after the program's name with Go-flag syntax: one or two
// leading dashes, "-name=value", `listen` taking the next argument when it has no "=", the
// booleans taking a value only after "=". Reading stops without error at the first argument that
// does not begin with a dash, at a lone "-", and after "--" (consumed); the rest is ignored. The
// last occurrence of an option wins. "h" and "help", with or without a value, ask for the usage
// text. Its outcome is one of: options, a help request, or one error line whose texts
// (e.g. "flag provided but not defined: -x") are part of the program's console interface.
//
// ParseOptions and Usage are pure and thread-safe. ParseOrExit is the one that writes to
// standard error and ends the process; it is meant to run once, first thing in main.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qor::cli {

inline constexpr std::string_view kDefaultListen = "169.254.169.254:80,[fd00:ec2::254]:80";

struct Options {
  std::string listen{kDefaultListen};
  bool init = false;
  bool deinit = false;
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Options options;    // Meaningful for kOk only.
  std::string error;  // For kError: the one message line, without its line feed; else empty.
};

// Parses `args`, the process arguments after the program's name. Never fails otherwise than
// through the outcome; holds no reference to `args` afterwards.
ParseOutcome ParseOptions(std::span<const std::string_view> args);

// The whole usage text for a program invoked as `program`, every line ending in '\n'.
std::string Usage(std::string_view program);

// Parses argv[1..]. On a help request writes the usage text to standard error and ends the
// process with status 0; on an error writes the message line, then the usage text, and ends it
// with status 2. Otherwise returns the options. The process ends at once (no static destructors),
// as a fatal log line does.
Options ParseOrExit(int argc, char** argv);

}  // namespace qor::cli
