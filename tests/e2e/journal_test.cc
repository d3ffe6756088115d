// The daemon's standard error when it is the systemd journal (JOURNAL_STREAM names it): every
// line carries its priority and no time stamp. When JOURNAL_STREAM names another file, lines
// are stamped as on a console.
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qor::e2e {
namespace {

constexpr milliseconds kRunTimeout{10000};
const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
constexpr size_t kStampSize = 20;

// Starts the daemon with JOURNAL_STREAM set to the device and inode of its own standard error
// (the file the harness gives it), as systemd does for a unit whose output is the journal.
Launch journalIsStderr() {
  return {.closed = {},
          .wrapper = {"/bin/sh", "-c",
                      "export JOURNAL_STREAM=\"$(stat -L -c %d:%i /proc/self/fd/2)\"; "
                      "exec \"$0\" \"$@\""}};
}

// JOURNAL_STREAM names a file that is not standard error: the daemon's output was redirected
// away from the journal by a child of the service, which must not fool the logger.
Launch journalIsElsewhere() {
  return {.closed = {},
          .wrapper = {"/bin/sh", "-c",
                      "export JOURNAL_STREAM=\"$(stat -c %d:%i /)\"; exec \"$0\" \"$@\""}};
}

// Each line of `text` with the prefix, as the journal's stream protocol wants it.
std::string everyLine(const std::string& prefix, const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// Each line of `err` is a stamp and the line of `lines` in its place.
void expectStamped(const std::string& err, const std::vector<std::string>& lines) {
  size_t start = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_GE(err.size(), start + kStampSize) << err;
    EXPECT_TRUE(std::regex_match(err.substr(start, kStampSize), kStamp)) << err;
    const size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << err;
    EXPECT_EQ(err.substr(start + kStampSize, end - start - kStampSize), line);
    start = end + 1;
  }
  EXPECT_EQ(start, err.size()) << err;
}

TEST(JournalTest, StartUpLineIsInfoWithoutStamp) {
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {}, journalIsStderr());
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
  EXPECT_EQ(daemon.Stderr(), "<6>Starting server on addresses: [127.0.0.1:0]\n");
}

TEST(JournalTest, StartUpLineIsStampedWhenTheJournalIsAnotherFile) {
  Daemon daemon({"-listen", "127.0.0.1:0"}, 1, {}, journalIsElsewhere());
  ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
  expectStamped(daemon.Stderr(), {"Starting server on addresses: [127.0.0.1:0]"});
}

TEST(JournalTest, FatalStartUpFailuresAreErrors) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string journal;               // standard error when it is the journal
    std::vector<std::string> console;  // the lines after their stamps otherwise
  };
  const std::vector<Case> cases = {
      {"empty listen list",
       {"-listen="},
       1,
       "<3>Error parsing listen addresses: listen address cannot be empty\n",
       {"Error parsing listen addresses: listen address cannot be empty"}},
      {"listener that cannot listen",
       {"-listen", "127.0.0.1:70000"},
       1,
       "<6>Starting server on addresses: [127.0.0.1:70000]\n"
       "<3>failed to listen: listen tcp 127.0.0.1:70000: address 70000: invalid port\n",
       {"Starting server on addresses: [127.0.0.1:70000]",
        "failed to listen: listen tcp 127.0.0.1:70000: address 70000: invalid port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult journal = RunToCompletion(c.args, kRunTimeout, {}, journalIsStderr());
    ASSERT_TRUE(journal.exited);
    EXPECT_EQ(journal.exit_status, c.status);
    EXPECT_EQ(journal.err, c.journal);

    RunResult elsewhere = RunToCompletion(c.args, kRunTimeout, {}, journalIsElsewhere());
    ASSERT_TRUE(elsewhere.exited);
    EXPECT_EQ(elsewhere.exit_status, c.status);
    expectStamped(elsewhere.err, c.console);
  }
}

// The usage text after an option error is several lines; each keeps the error's priority.
TEST(JournalTest, OptionErrorKeepsItsPriorityOnEveryLine) {
  RunResult journal = RunToCompletion({"-x"}, kRunTimeout, {}, journalIsStderr());
  ASSERT_TRUE(journal.exited);
  EXPECT_EQ(journal.exit_status, 2);
  RunResult console = RunToCompletion({"-x"}, kRunTimeout);
  ASSERT_TRUE(console.exited);
  ASSERT_EQ(console.err.rfind("flag provided but not defined: -x\nUsage of ", 0), 0u)
      << console.err;
  EXPECT_EQ(journal.err, everyLine("<3>", console.err));
}

}  // namespace
}  // namespace qor::e2e
