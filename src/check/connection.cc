// Invariants: the descriptor is non-blocking from its creation, so no call can block past the
// poll() that bounds it; poll() is given the time left, rounded up to whole milliseconds, and a
// wait that returns early for a signal goes on with what is then left.
#include "check/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/host_port.h"

namespace qor::check {
namespace {

in_port_t portOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(address).sin_port;
}

// A socket of `endpoint`'s family that never blocks and is not inherited.
int openSocket(const Endpoint& endpoint) {
  return socket(endpoint.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

}  // namespace

std::string Endpoint::Host() const {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr,
                  0, NI_NUMERICHOST) != 0) {
    return "?";
  }
  return text;
}

std::string Endpoint::Text() const {
  const std::string host = Host();
  const std::string port = std::to_string(ntohs(portOf(address)));
  return Family() == AF_INET6 ? "[" + host + "]:" + port : host + ":" + port;
}

utils::Result<Endpoint> ParseEndpoint(std::string_view hostport) {
  const utils::Result<utils::HostPort> split = utils::SplitHostPort(hostport);
  if (!split.Ok()) return split.Failure();
  const std::string_view host = split->host;
  const std::string_view port = split->port;
  const std::string quoted = "address " + std::string(hostport) + ": ";
  if (host.empty()) return utils::Error(quoted + "missing host");
  int number = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || number > 65535) {
      return utils::Error(quoted + "the port must be a number from 1 to 65535");
    }
    number = number * 10 + (c - '0');
  }
  if (port.empty() || number < 1 || number > 65535) {
    return utils::Error(quoted + "the port must be a number from 1 to 65535");
  }
  const std::string host_text(host);
  Endpoint parsed;
  // An IPv6 address only in brackets, as the daemon's -listen writes it.
  if (hostport.front() != '[') {
    // inet_pton, not getaddrinfo: the latter also takes "127.1" and "0x7f.0.0.1".
    auto& v4 = reinterpret_cast<sockaddr_in&>(parsed.address);
    if (inet_pton(AF_INET, host_text.c_str(), &v4.sin_addr) != 1) {
      return utils::Error(quoted + "not a numeric IPv4 address (an IPv6 one goes in brackets)");
    }
    v4.sin_family = AF_INET;
    v4.sin_port = htons(in_port_t(number));
    parsed.length = sizeof v4;
  } else {
    // getaddrinfo for the zone of a link-local address ("fe80::1%eth0"), and nothing else: the
    // host must be numeric.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host_text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return utils::Error(quoted + "not a numeric IPv6 address");
    }
    std::memcpy(&parsed.address, found->ai_addr, found->ai_addrlen);
    parsed.length = found->ai_addrlen;
    freeaddrinfo(found);
    reinterpret_cast<sockaddr_in6&>(parsed.address).sin6_port = htons(in_port_t(number));
  }
  return parsed;
}

bool IsLocalAddress(const Endpoint& endpoint) {
  Endpoint any_port = endpoint;
  if (any_port.Family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(any_port.address).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(any_port.address).sin_port = 0;
  }
  const int fd = openSocket(any_port);
  if (fd < 0) return false;
  const bool bound =
      bind(fd, reinterpret_cast<const sockaddr*>(&any_port.address), any_port.length) == 0;
  ::close(fd);
  return bound;
}

Connection::~Connection() {
  close();
}

void Connection::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Connection::wait(short events, Clock::time_point deadline) const {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return ETIMEDOUT;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd_, events, 0};
    const int ready = poll(&entry, 1, int(std::min<long long>(ms, 60'000)));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

int Connection::Open(const Endpoint& to, const Endpoint* from, Clock::time_point deadline) {
  close();
  fd_ = openSocket(to);
  if (fd_ < 0) return errno;
  if (from != nullptr) {
    Endpoint source = *from;
    if (source.Family() == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(source.address).sin6_port = 0;
    } else {
      reinterpret_cast<sockaddr_in&>(source.address).sin_port = 0;
    }
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&source.address), source.length) != 0) {
      return errno;
    }
  }
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  if (const int err = wait(POLLOUT, deadline)) return err;
  int err = 0;
  socklen_t size = sizeof err;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
  return err;
}

Endpoint Connection::Local() const {
  Endpoint local;
  local.length = sizeof local.address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local.address), &local.length) != 0) {
    local.length = 0;
  }
  return local;
}

int Connection::SendAll(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(size_t(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return errno;
    if (const int err = wait(POLLOUT, deadline)) return err;
  }
  return 0;
}

int Connection::ReadSome(std::span<char> buffer, Clock::time_point deadline, size_t* got) {
  // An empty buffer would read as the peer's close.
  if (buffer.empty()) return ENOBUFS;
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      *got = size_t(n);
      return 0;
    }
    if (errno != EAGAIN && errno != EINTR) return errno;
    if (const int err = wait(POLLIN, deadline)) return err;
  }
}

}  // namespace qor::check
