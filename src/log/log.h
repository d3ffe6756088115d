// The process-wide line logger on standard error.
//
// Each message becomes one line: "YYYY/MM/DD HH:MM:SS message" in local time (TZ applies),
// followed by a line feed unless the message already ends with one. There is no prefix and no
// level word. A line is written whole under one lock, in writes of at most PIPE_BUF bytes (each
// of which a pipe takes whole), so lines from several threads never interleave. Thread-safe.
//
// When standard error is the systemd journal, the journal records the time and wants a priority
// instead: there each line of the message (a message may hold line feeds, such as the captured
// output of a child) is written as "<N>line", N the message's syslog priority, without the stamp,
// so that every line the message becomes in the journal keeps its priority. Standard error is the
// journal when JOURNAL_STREAM names its device and inode; this is found out once, at the first
// line, and holds for the life of the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qor::log {

// The syslog priorities the daemon's lines carry.
enum class Priority : int {
  kErr =
      3,  // the daemon cannot go on (a failed start-up), or failed a client for a fault of its own
  kInfo = 6,  // what it is doing: start-up steps, addresses served
};

// Writes one line at priority kInfo.
void Print(std::string_view message);

// Writes one line at priority kErr: a failure an operator should look into, after which the
// daemon goes on serving.
void PrintError(std::string_view message);

// Writes one line at priority kErr and ends the process with status 1, at once (no destructor
// runs). Only the start-up code calls it (main and server::Start), never a library beneath it.
[[noreturn]] void Fatal(std::string_view message);

// Writes `text` to standard error as it is, with no stamp and no line feed added (a usage text);
// in the journal each of its lines carries `priority`.
void WriteText(Priority priority, std::string_view text);

// How long a console write waits for a descriptor that takes nothing (a pipe nobody reads, a
// stalled log collector) before the rest of its text is dropped: the daemon must not stop serving
// for the sake of its console.
inline constexpr std::chrono::milliseconds kConsoleWait{1000};

// Writes all of `data` to the descriptor with unbuffered writes, so that it is out at once even
// when the descriptor is a pipe or a file; gives up silently on an error other than EINTR, or
// when the descriptor has taken nothing for `wait`.
void WriteAll(int fd, std::string_view data, std::chrono::milliseconds wait = kConsoleWait);

// The line Print would write on a console at the given Unix time; exposed for tests.
std::string FormatLine(long long unix_seconds, std::string_view message);

// What the logger writes to the journal for `message`: each of its lines (a final line feed ends
// the last one rather than starting another) as "<N>line\n". Exposed for tests.
std::string FormatJournalLines(Priority priority, std::string_view message);

// Whether `journal_stream`, a JOURNAL_STREAM value ("DEVICE:INODE", both decimal), names the file
// with device `device` and inode `inode`. Anything else, an empty value included, does not.
bool NamesStream(std::string_view journal_stream, dev_t device, ino_t inode);

}  // namespace qor::log
