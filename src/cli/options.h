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
// ParseOptions, ParseArguments and Usage are pure and thread-safe. Report is the one that writes
// (to standard error); it never ends the process: main ends it with the status Report gives.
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

// ParseOptions of argv[1..].
ParseOutcome ParseArguments(int argc, char** argv);

// For an outcome that ends the process: writes what the console shows to standard error (the
// usage text for a help request; the error line, then the usage text, for an error) and returns
// the status to end with, 0 after a help request and 2 after an error; 0, writing nothing, for
// kOk. `program` is the name the usage text gives, argv[0].
int Report(const ParseOutcome& outcome, std::string_view program);

}  // namespace qor::cli
