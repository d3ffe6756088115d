#include "testing/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qor::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWait{5000};

sockaddr_in loopback(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

size_t AnswerLength(std::string_view stream, bool head) {
  const size_t head_end = stream.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  size_t length = head_end + 4;
  const bool interim = stream.starts_with("HTTP/1.1 1");
  const size_t field = stream.substr(0, head_end).find("\r\nContent-Length: ");
  if (!head && !interim && field != std::string_view::npos) {
    length += std::strtoul(std::string(stream.substr(field + 18, 12)).c_str(), nullptr, 10);
  }
  return stream.size() >= length ? length : 0;
}

LoopbackPeer::LoopbackPeer(uint16_t port, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const timeval timeout{kWait.count() / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in local = loopback(source, 0);
  const sockaddr_in peer = loopback("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackPeer::~LoopbackPeer() {
  if (fd_ >= 0) close(fd_);
}

bool LoopbackPeer::Send(std::string_view bytes, size_t piece) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return fd_ >= 0;
}

std::string LoopbackPeer::ReadAnswers(size_t count, const std::vector<size_t>& head_answers) {
  const auto deadline = Clock::now() + kWait;
  size_t offset = 0;
  for (size_t i = 0; i < count;) {
    const bool head = std::find(head_answers.begin(), head_answers.end(), i) != head_answers.end();
    const size_t length = AnswerLength(std::string_view(buffered_).substr(offset), head);
    if (length > 0) {
      offset += length;
      ++i;
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return {};
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffered_.append(chunk, size_t(n));
  }
  std::string answers = buffered_.substr(0, offset);
  buffered_.erase(0, offset);
  return answers;
}

LoopbackPeer::End LoopbackPeer::ReadToEnd(std::string* bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  *bytes = std::move(buffered_);
  buffered_.clear();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return End::kOpen;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return End::kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? End::kReset : End::kOpen;
    }
    bytes->append(chunk, size_t(n));
  }
}

void LoopbackPeer::Reset() {
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd_);
  fd_ = -1;
}

}  // namespace qor::testing
