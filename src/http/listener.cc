#include "http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "http/response.h"
#include "utils/error.h"
#include "utils/host_port.h"

namespace qor::http {
namespace {

// Errors of the one pending connection that Linux reports through accept: the listening socket
// itself is fine, so the next accept goes ahead at once.
bool isTransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: a flood must not end the daemon, so it waits for room.
bool isResourceAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Puts the failed step between address and reason, as in "failed to listen: listen tcp
// localhost:80: bind: permission denied".
utils::Error listenError(std::string_view address, std::string_view step, std::string_view reason) {
  std::string message = "failed to listen: listen tcp ";
  message.append(address).append(": ").append(step).append(": ").append(reason);
  return utils::Error(std::move(message));
}

// A port is decimal digits for 0 to 65535. The resolver would read "70000" modulo 65536, skip a
// leading blank, or look up a service name: each a different port than the one written.
bool isPort(std::string_view text) {
  // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
  // check: "70000" adds up to 70000 and is refused, while "00080" passes as 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// A socket address, as the resolver gives it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The one address `address` names, numeric or looked up, for a passive socket.
utils::Result<SocketAddress> resolve(const std::string& address) {
  const utils::Result<utils::HostPort> split = utils::SplitHostPort(address);
  if (!split.Ok()) {
    return utils::Error::Wrap(
        "failed to listen: listen tcp " + address + ": " + std::string(split.Failure().Message()),
        split.Failure());
  }
  const std::string host(split->host), port(split->port);
  if (!isPort(port)) return listenError(address, "address " + port, "invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    const std::string reason =
        rc == EAI_SYSTEM ? utils::ErrnoText(errno) : utils::Reason(::gai_strerror(rc));
    return listenError(address, "lookup " + host, reason);
  }
  if (found == nullptr) return listenError(address, "lookup " + host, "no such host");
  SocketAddress resolved;
  std::memcpy(&resolved.storage, found->ai_addr, found->ai_addrlen);
  resolved.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return resolved;
}

PeerAddress peerOf(const sockaddr_storage& address) noexcept {
  PeerAddress peer;
  if (address.ss_family == AF_INET) {
    // The address is stored in network byte order, so reading it byte by byte gives the octets in
    // written order on any host.
    const auto* octets =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    peer = PeerAddress::FromV4(octets[0], octets[1], octets[2], octets[3]);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(peer.bytes.data(), &v6.sin6_addr, 16);
  }
  return peer;
}

// Written without waiting: a fresh socket's send buffer holds the answer whole. Nothing is read,
// so the close may reset the connection of a client that had already sent its request. Without
// memory for the answer the connection is closed all the same.
void answerOverloaded(int fd) noexcept {
  try {
    std::string out;
    AppendOverloadResponse(out);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  } catch (const std::bad_alloc&) {
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A listening socket on `address`, or the step that failed: "STEP: REASON". SO_REUSEADDR lets a
// restarted daemon bind again at once, beside the connections of the last one still in
// TIME_WAIT; it lets no other socket share the address while this one listens.
utils::Result<int> listenOn(const SocketAddress& socket_address) {
  const sockaddr_storage& address = socket_address.storage;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::SystemError("socket", errno);
  const auto fail = [fd](const char* step) {
    const int err = errno;
    ::close(fd);
    return utils::SystemError(step, err);
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt SO_REUSEADDR");
  }
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return fail("setsockopt TCP_NODELAY");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), socket_address.length) != 0) {
    return fail("bind");
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  return fd;
}

uint16_t portOf(const sockaddr_storage& address) noexcept {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool boundAddress(int fd, sockaddr_storage* address) noexcept {
  socklen_t length = sizeof *address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) == 0;
}

}  // namespace

Listener::Listener(std::string address, PeerConnections& peers, size_t max_connections)
    : address_(std::move(address)), peers_(peers), max_connections_(max_connections) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Error Listener::Open() {
  const utils::Result<SocketAddress> address = resolve(address_);
  if (!address.Ok()) return address.Failure();
  const utils::Result<int> fd = listenOn(*address);
  if (!fd.Ok()) {
    return utils::Error::Wrap(
        "failed to listen: listen tcp " + address_ + ": " + std::string(fd.Failure().Message()),
        fd.Failure());
  }
  fd_ = *fd;
  return {};
}

Endpoint Listener::LocalEndpoint() const noexcept {
  Endpoint ep;
  sockaddr_storage ss{};
  if (fd_ < 0 || !boundAddress(fd_, &ss)) return ep;
  ep.host = peerOf(ss);
  ep.port = portOf(ss);
  ep.v6 = ss.ss_family == AF_INET6;
  return ep;
}

// A listening socket's TCP_INFO gives its accept queue's length in place of the unacknowledged
// segments of a connected one. An emulator may give less of the structure than that field (qemu's
// user mode copies an int), which says nothing of the queue.
size_t Listener::Waiting(SystemCalls& calls, size_t fallback) const noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (calls.GetSockOpt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked ||
      info.tcpi_state != TCP_LISTEN) {
    return fallback;
  }
  return info.tcpi_unacked;
}

utils::Result<Listener::Accepted> Listener::Accept(SystemCalls& calls) {
  Accepted a;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  const int fd =
      calls.Accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return a;
    if (err == EINTR || isTransientAcceptError(err)) {
      a.kind = Accepted::Kind::kNext;
      return a;
    }
    if (err == ETIMEDOUT) a.pause = std::chrono::seconds(1);
    if (isResourceAcceptError(err)) a.pause = kAcceptPause;
    if (a.pause.count() > 0) {
      a.kind = Accepted::Kind::kPause;
      return a;
    }
    return listenError(address_, "accept", utils::ErrnoText(err));
  }
  a.peer = peerOf(ss);
  // Checked and counted in one step: two threads that accept at once cannot both take the last
  // place.
  if (live_.fetch_add(1, std::memory_order_relaxed) >= max_connections_) {
    live_.fetch_sub(1, std::memory_order_relaxed);
    return refuse(fd, refused_at_cap_);
  }
  switch (peers_.Admit(a.peer)) {
    case PeerConnections::Admitted::kYes:
      a.kind = Accepted::Kind::kConnection;
      a.fd = fd;
      return a;
    case PeerConnections::Admitted::kAtBound:
      live_.fetch_sub(1, std::memory_order_relaxed);
      return refuse(fd, refused_per_address_);
    case PeerConnections::Admitted::kOutOfMemory:
      break;
  }
  live_.fetch_sub(1, std::memory_order_relaxed);
  ::close(fd);
  a.kind = Accepted::Kind::kPause;
  a.pause = kAcceptPause;
  return a;
}

Listener::Accepted Listener::refuse(int fd, std::atomic<uint64_t>& count) noexcept {
  count.fetch_add(1, std::memory_order_relaxed);
  answerOverloaded(fd);
  Accepted a;
  a.kind = Accepted::Kind::kNext;
  return a;
}

void Listener::Release(const PeerAddress& peer) noexcept {
  peers_.Release(peer);
  live_.fetch_sub(1, std::memory_order_relaxed);
}

std::string Banner(const Endpoint& endpoint, size_t handlers, std::string_view service) {
  char text[64];
  std::string host(text, endpoint.host.Format(text));
  if (endpoint.v6) {
    // A socket of the IPv6 family prints its host as IPv6 even where it is a mapped IPv4 one.
    host.insert(0, endpoint.host.IsV4() ? "[::ffff:" : "[");
    host.push_back(']');
  }
  const std::string url = "http://" + host + ":" + std::to_string(endpoint.port);
  const std::vector<std::string> lines = {
      "qor-imds " + std::string(service) + " " + QOR_IMDS_VERSION,
      service == "http" ? "listening on " + url : std::string(service) + " at " + url,
      "handlers " + std::to_string(handlers) + "   processes 1   pre-fork disabled",
      "pid " + std::to_string(::getpid()),
  };
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  std::string rule(width + 6, '-');
  rule.front() = rule.back() = '+';
  rule.push_back('\n');
  std::string banner = rule;
  for (const auto& l : lines) {
    banner.append("|  ").append(l).append(width - l.size(), ' ').append("  |\n");
  }
  banner += rule;
  return banner;
}

}  // namespace qor::http
