// The process-wide line logger on standard error.
//
// Each message becomes one line: "YYYY/MM/DD HH:MM:SS message" in local time (TZ applies),
// followed by a line feed unless the message already ends with one. There is no prefix and no
// level word. A line is written whole with one write under a lock, so lines from several threads
// never interleave. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qor::log {

// Writes one line.
void Print(std::string_view message);

// Writes one line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// How long a console write waits for a descriptor that takes nothing (a pipe nobody reads, a
// stalled log collector) before the rest of its text is dropped: the daemon must not stop serving
// for the sake of its console.
inline constexpr std::chrono::milliseconds kConsoleWait{1000};

// Writes all of `data` to the descriptor with unbuffered writes, so that it is out at once even
// when the descriptor is a pipe or a file; gives up silently on an error other than EINTR, or
// when the descriptor has taken nothing for `wait`.
void WriteAll(int fd, std::string_view data, std::chrono::milliseconds wait = kConsoleWait);

// The line Print would write at the given Unix time; exposed for tests.
std::string FormatLine(long long unix_seconds, std::string_view message);

}  // namespace qor::log
