// Invariants: every wait is bounded by a deadline; bytes received past what a read returns stay
// in `buffer_` for the next read, whichever kind of read it is.
#include "testing/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qor::fakes {
namespace {

using Clock = std::chrono::steady_clock;

bool fillSockaddr(const std::string& host, int port, sockaddr_storage* storage, socklen_t* length) {
  std::memset(storage, 0, sizeof *storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

int Response::Count(std::string_view name) const {
  int count = 0;
  for (const auto& header : headers) count += header.first == name ? 1 : 0;
  return count;
}

int Response::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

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

LoopbackClient::LoopbackClient(const std::string& host, int port, const std::string& source) {
  sockaddr_storage peer;
  socklen_t peer_length = 0;
  if (!fillSockaddr(host, port, &peer, &peer_length)) return;
  int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A stuck peer must not hang a test in a large send.
  timeval send_timeout{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // Each write leaves as a segment of its own, so that tests control how the peer's reads split.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage local;
  socklen_t local_length = 0;
  bool ok = source.empty() || (fillSockaddr(source, 0, &local, &local_length) &&
                               bind(fd, reinterpret_cast<sockaddr*>(&local), local_length) == 0);
  ok = ok && connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_length) == 0;
  if (!ok) {
    close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) close(fd_);
}

// NOLINTNEXTLINE(readability-make-member-function-const): sending changes the connection.
bool LoopbackClient::Send(std::string_view bytes, size_t piece) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return fd_ >= 0;
}

bool LoopbackClient::SendByteByByte(std::string_view bytes) {
  if (fd_ < 0) return false;
  for (char c : bytes) {
    if (!Send(std::string_view(&c, 1))) return false;
    // Lets each byte arrive on its own, so the daemon's reads see partial input.
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool LoopbackClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // EOF or reset: either way the peer is gone
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LoopbackClient::ReadExactly(size_t n, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (buffer_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string bytes = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return bytes;
}

std::optional<Response> LoopbackClient::Read(bool head_request, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  Response response;
  std::string_view head(buffer_.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.substr(0, 9) != "HTTP/1.1 " || status_line.size() < 12) return std::nullopt;
  response.status = int(std::strtol(std::string(status_line.substr(9, 3)).c_str(), nullptr, 10));
  if (status_line.size() > 13) response.reason = std::string(status_line.substr(13));
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  size_t consumed = head_end + 4;
  std::optional<std::string> length = response.Header("Content-Length");
  bool has_body =
      !head_request && response.status >= 200 && response.status != 204 && response.status != 304;
  if (has_body && length) {
    size_t body_length = std::strtoul(length->c_str(), nullptr, 10);
    while (buffer_.size() < consumed + body_length) {
      if (!fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(consumed, body_length);
    consumed += body_length;
  } else if (has_body && response.Header("Connection") == "close") {
    while (fill(deadline)) {
    }
    response.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  buffer_.erase(0, consumed);
  return response;
}

bool LoopbackClient::PeerClosed(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

std::string LoopbackClient::ReadAnswers(size_t count, const std::vector<size_t>& head_answers) {
  const auto deadline = Clock::now() + kIoTimeout;
  size_t offset = 0;
  for (size_t i = 0; i < count;) {
    const bool head = std::find(head_answers.begin(), head_answers.end(), i) != head_answers.end();
    const size_t length = AnswerLength(std::string_view(buffer_).substr(offset), head);
    if (length > 0) {
      offset += length;
      ++i;
      continue;
    }
    if (!fill(deadline)) return {};
  }
  std::string answers = buffer_.substr(0, offset);
  buffer_.erase(0, offset);
  return answers;
}

LoopbackClient::End LoopbackClient::ReadToEnd(std::string* bytes, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  *bytes = std::move(buffer_);
  buffer_.clear();
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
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

void LoopbackClient::Reset() {
  const linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd_);
  fd_ = -1;
}

}  // namespace qor::fakes
