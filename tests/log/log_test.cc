#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qor::log
