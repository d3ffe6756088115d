#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace qor::log {
namespace {

// A pipe, both ends closed on the way out.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// A console that nobody reads (a full pipe) must not stall the daemon: the text is dropped.
TEST(WriteAllTest, GivesUpOnADescriptorThatTakesNothing) {
  Pipe p;
  ASSERT_GE(p.write_end, 0);
  const int flags = fcntl(p.write_end, F_GETFL);
  ASSERT_EQ(fcntl(p.write_end, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(p.write_end, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(fcntl(p.write_end, F_SETFL, flags), 0);  // blocking again, as a console is
  WriteAll(p.write_end, "a line nobody will read\n", std::chrono::milliseconds(10));
}

// A reader that keeps up gets every byte, however many writes it takes.
TEST(WriteAllTest, WritesEverythingToAReaderThatKeepsUp) {
  Pipe p;
  ASSERT_GE(p.read_end, 0);
  std::string payload;
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char chunk[8192];
    for (;;) {
      const ssize_t n = read(p.read_end, chunk, sizeof chunk);
      if (n <= 0) return;
      received.append(chunk, size_t(n));
    }
  });
  WriteAll(p.write_end, payload);
  close(p.write_end);
  p.write_end = -1;
  reader.join();
  EXPECT_EQ(received, payload);
}

// A console line is the stamp and the message, a line feed added unless there is one; every line
// feed inside the message stays as it is. Run in UTC, restoring the zone of the test process.
TEST(FormatLineTest, StampsTheMessageInLocalTime) {
  struct Case {
    const char* label;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"one line", "Starting server on addresses: [127.0.0.1:80]",
       "2023/11/14 22:13:20 Starting server on addresses: [127.0.0.1:80]\n"},
      {"already ended", "done\n", "2023/11/14 22:13:20 done\n"},
      {"empty", "", "2023/11/14 22:13:20 \n"},
      {"several lines stamped once", "Network initialization failed: ip: exit 2\nError: x\ny",
       "2023/11/14 22:13:20 Network initialization failed: ip: exit 2\nError: x\ny\n"},
  };
  const char* saved = std::getenv("TZ");
  const std::string kept = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatLine(1'700'000'000, c.message), c.line);
  }
  if (saved) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// In the journal every line the message becomes carries its priority and no stamp.
TEST(FormatJournalLinesTest, EveryLineCarriesThePriority) {
  struct Case {
    const char* label;
    Priority priority;
    const char* message;
    const char* lines;
  };
  const Case cases[] = {
      {"start-up line", Priority::kInfo, "Starting server on addresses: [127.0.0.1:80]",
       "<6>Starting server on addresses: [127.0.0.1:80]\n"},
      {"fatal failure", Priority::kErr, "Error parsing listen addresses: x",
       "<3>Error parsing listen addresses: x\n"},
      {"already ended", Priority::kInfo, "done\n", "<6>done\n"},
      {"empty", Priority::kInfo, "", "<6>\n"},
      {"captured output of a child", Priority::kErr,
       "Network initialization failed: ip: exit 2: Error: one\nError: two\n",
       "<3>Network initialization failed: ip: exit 2: Error: one\n<3>Error: two\n"},
      {"blank line inside", Priority::kErr, "a\n\nb", "<3>a\n<3>\n<3>b\n"},
      {"only a line feed", Priority::kErr, "\n", "<3>\n"},
      {"ends in a blank line", Priority::kErr, "a\n\n", "<3>a\n<3>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatJournalLines(c.priority, c.message), c.lines);
  }
}

TEST(NamesStreamTest, MatchesDeviceAndInodeExactly) {
  struct Case {
    const char* label;
    const char* value;
    bool names;
  };
  const Case cases[] = {
      {"this stream", "2049:131077", true},     {"another inode", "2049:131078", false},
      {"another device", "2050:131077", false}, {"empty", "", false},
      {"no colon", "2049131077", false},        {"no inode", "2049:", false},
      {"no device", ":131077", false},          {"trailing text", "2049:131077x", false},
      {"blank inside", "2049: 131077", false},  {"sign", "+2049:131077", false},
      {"two colons", "2049:131077:1", false},   {"hexadecimal", "0x801:131077", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NamesStream(c.value, dev_t(2049), ino_t(131077)), c.names);
  }
}

}  // namespace
}  // namespace qor::log
