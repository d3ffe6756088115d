/*
 * Turns a "host:port" text into a listening socket and takes connections from it, one per call.
 * Open() checks the port itself, resolves the host, then builds the socket inside a short-lived
 * acceptor and takes the bare descriptor out of it; Accept() and LocalEndpoint() work on that
 * descriptor, so Open() must succeed first. Accept() sorts each outcome into a connection,
 * nothing, a pause or a failure, and turns away connections at the cap on the spot. Banner() needs
 * only the bound endpoint and a handler count.
 */
#include "http/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "http/response.h"
#include "utils/ascii.h"
#include "utils/host_port.h"

namespace qor::http {
namespace {

using asio::ip::tcp;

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

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = utils::LowerAscii(s[0]);
  return s;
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

utils::Error resolve(const std::string& address, tcp::endpoint* endpoint) {
  std::string_view host_part, port_part;
  if (utils::Error err = utils::SplitHostPort(address, &host_part, &port_part)) {
    return utils::Error("failed to listen: listen tcp " + address + ": " +
                        std::string(err.Message()));
  }
  const std::string host(host_part), port(port_part);
  if (!isPort(port)) return listenError(address, "address " + port, "invalid port");
  asio::error_code ec;
  asio::io_context io{1};
  // With the passive flag an empty host resolves to the wildcard address instead of loopback.
  tcp::resolver resolver(io);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  // A lookup may find nothing without setting an error, and ec then has no reason to give. Of
  // several addresses only the first is used.
  if (ec || results.empty()) {
    return listenError(address, "lookup " + host, lowerFirst(ec ? ec.message() : "no such host"));
  }
  *endpoint = results.begin()->endpoint();
  return {};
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
// so the close may reset the connection of a client that had already sent its request.
void refuse(int fd) {
  // Closes the socket on every way out, also when building the answer throws for lack of memory.
  struct Closer {
    int fd;
    ~Closer() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  } closer{fd};
  std::string out;
  AppendOverloadResponse(out);
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

Listener::Listener(std::string address, std::atomic<size_t>& live)
    : address_(std::move(address)), live_(live) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Error Listener::Open() {
  tcp::endpoint ep;
  if (utils::Error err = resolve(address_, &ep)) return err;
  asio::io_context io{1};
  // Until release() the acceptor owns the socket, so an early return on a failed step closes it
  // and leaves fd_ at -1.
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return listenError(address_, "socket", lowerFirst(ec.message()));
  // Errors of these two options are overwritten by bind's, so they do not stop the listener.
  // Address reuse lets a restarted daemon bind while old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.set_option(tcp::no_delay(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return listenError(address_, "bind", lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address_, "listen", lowerFirst(ec.message()));
  // Several serving threads may be woken for one connection: the ones that lose must not block.
  acceptor.non_blocking(true, ec);
  if (ec) return listenError(address_, "listen", lowerFirst(ec.message()));
  // The descriptor has to leave the acceptor before both it and io are destroyed on return; from
  // here the Listener's destructor closes it.
  fd_ = acceptor.release(ec);
  if (ec) return listenError(address_, "listen", lowerFirst(ec.message()));
  return {};
}

tcp::endpoint Listener::LocalEndpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  tcp::endpoint ep;
  // Asking the kernel gives the real port when the address asked for port 0. If the call fails,
  // the endpoint stays default-constructed.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && len <= ep.capacity()) {
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
  }
  return ep;
}

Listener::Accepted Listener::Accept() {
  Accepted a;
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  const int fd =
      ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || isTransientAcceptError(err)) {
      return a;
    }
    // A pause above zero marks the error as one to wait out: a second for a timeout, 100 ms for a
    // lack of descriptors or memory. Any other error leaves it at zero and falls through to
    // kFailed.
    if (err == ETIMEDOUT) a.pause = std::chrono::seconds(1);
    if (isResourceAcceptError(err)) a.pause = std::chrono::milliseconds(100);
    if (a.pause.count() > 0) {
      a.kind = Accepted::Kind::kPause;
      return a;
    }
    a.kind = Accepted::Kind::kFailed;
    const asio::error_code ec(err, asio::system_category());
    a.error = listenError(address_, "accept", lowerFirst(ec.message()));
    return a;
  }
  // The count is only read here, not raised. A refused connection is already closed when this
  // returns kNone, so the caller gets no descriptor to serve or close.
  if (live_.load(std::memory_order_relaxed) >= kMaxConnectionsPerListener) {
    refuse(fd);
    return a;
  }
  a.kind = Accepted::Kind::kConnection;
  // The descriptor now belongs to the caller; the Listener does not close it.
  a.fd = fd;
  a.peer = peerOf(ss);
  return a;
}

std::string Banner(const tcp::endpoint& endpoint, size_t handlers) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  const std::vector<std::string> lines = {
      std::string("qor-imds http ") + QOR_IMDS_VERSION,
      "listening on http://" + host + ":" + std::to_string(endpoint.port()),
      "handlers " + std::to_string(handlers) + "   processes 1   pre-fork disabled",
      "pid " + std::to_string(::getpid()),
  };
  // The longest line sets the width and shorter ones are padded to it. With a width of 20 the rule
  // has 24 dashes between its corners, and each row is 26 characters too.
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  const std::string rule = "+" + std::string(width + 4, '-') + "+\n";
  std::string banner = rule;
  for (const auto& l : lines) banner += "|  " + l + std::string(width - l.size(), ' ') + "  |\n";
  banner += rule;
  return banner;
}

}  // namespace qor::http
