// Runner: the seam through which the network module runs a child process.
//
// RunCommand runs one program to completion and reports how it ended:
//   - The program is looked up on PATH anew for every call (directories in order, an empty
//     entry meaning the current directory; an unset or empty PATH has no directories). The
//     first directory holding an executable regular file of that name wins. A name that
//     contains a slash is used as it is, without the search.
//   - A match found through a relative PATH entry is refused and never run, so that a
//     privileged daemon cannot be tricked into running a program planted in its working
//     directory.
//   - The child gets argv = {program, args...} without any shell, the daemon's environment and
//     working directory, stdin and stdout on /dev/null, stderr on a pipe that is read to end
//     of file before the child is reaped. No other descriptor of the daemon reaches the child,
//     its signal mask is empty and SIGPIPE is back at its default action.
//   - There is no time limit and no retry: a child that never ends blocks the caller.
//
// Results: a child that ran gives its Exit (a status of 0 or not: that is for the caller to
// judge); Exit::AsError() is the run's error, as the link steps quote it:
//   exited 0                 -> empty
//   exited N != 0            -> "exit status N", code N
//   ended by a signal        -> "signal: NAME" (the platform's description, e.g. "Killed"),
//                               plus " (core dumped)" when it dumped core; code -1
// A child that never ran is a failure of the call, whose message is:
//   not found on PATH        -> `exec: "NAME": executable file not found in $PATH`
//   found via relative entry -> `exec: "NAME": cannot run executable found relative to current
//                               directory`
//   could not be started     -> "fork/exec PATH: " + the system's reason (utils::ErrnoText)
// and so is a child that could not be waited for ("wait: REASON").
//
// Thread-safety: RunCommand may be called from any thread; it reads PATH and the environment
// at the moment of the call, so it must not race with setenv.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/result.h"

namespace qor::network {

// How a child that ran ended.
struct Exit {
  int code = 0;              // 0..255 when it exited, -1 when a signal ended it
  int signal = 0;            // the signal that ended it, 0 when it exited
  bool core_dumped = false;  // a signal that ended it dumped its core
  std::string stderr_text;   // everything the child wrote on stderr

  // The run's error: empty for exit status 0, else "exit status N" or "signal: NAME".
  utils::Error AsError() const;
};

// Runs `program` with `args` (not including the program name itself) and waits for it.
using Runner = std::function<utils::Result<Exit>(std::string_view program,
                                                 const std::vector<std::string>& args)>;

// The real runner, described above.
utils::Result<Exit> RunCommand(std::string_view program, const std::vector<std::string>& args);

}  // namespace qor::network
