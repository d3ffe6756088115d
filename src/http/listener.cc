#include "http/listener.h"

#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <vector>

#include "http/response.h"
#include "log/log.h"
#include "utils/ascii.h"

namespace qor::http {
namespace {

using asio::ip::tcp;

// Errors of the one pending connection that Linux reports through accept: the listening socket
// itself is fine, so the next accept goes ahead at once.
bool isTransientAcceptError(const asio::error_code& ec) {
  switch (ec.value()) {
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
bool isResourceAcceptError(const asio::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void failListen(std::string_view address, std::string_view step,
                             std::string_view reason) {
  std::string message = "failed to listen: listen tcp ";
  message.append(address).append(": ").append(step).append(": ").append(reason);
  log::Fatal(message);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = utils::LowerAscii(s[0]);
  return s;
}

// A port is decimal digits for 0 to 65535. The resolver would read "70000" modulo 65536, skip a
// leading blank, or look up a service name: each a different port than the one written.
bool isPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

tcp::endpoint resolve(asio::io_context& io, const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon == std::string::npos ? 0 : colon);
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (!isPort(port)) failListen(address, "address " + port, "invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    failListen(address, "lookup " + host, lowerFirst(ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

Awaitable<void> refuse(Socket socket) {
  std::string out;
  AppendOverloadResponse(out);
  co_await asio::async_write(socket, asio::buffer(out), use_tuple);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

Listener::Listener(asio::io_context& io, const std::string& address, std::atomic<size_t>& live)
    : address_(address), acceptor_(io.get_executor()), live_(live) {
  const tcp::endpoint ep = resolve(io, address);
  asio::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) failListen(address, "socket", lowerFirst(ec.message()));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) failListen(address, "bind", lowerFirst(ec.message()));
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) failListen(address, "listen", lowerFirst(ec.message()));
}

tcp::endpoint Listener::LocalEndpoint() const {
  asio::error_code ec;
  return acceptor_.local_endpoint(ec);
}

Awaitable<void> Listener::Accept(const Router& router) {
  Timer pause(acceptor_.get_executor());
  for (;;) {
    std::chrono::milliseconds wait{0};
    // Out of memory (for the accept, a connection or a refusal) drops at most the one connection
    // and waits for room, as running out of descriptors does; the listener itself goes on.
    try {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (isTransientAcceptError(ec)) continue;
        if (ec == asio::error::timed_out) wait = std::chrono::seconds(1);
        if (isResourceAcceptError(ec)) wait = std::chrono::milliseconds(100);
        if (wait.count() == 0) failListen(address_, "accept", lowerFirst(ec.message()));
      } else if (live_.load(std::memory_order_relaxed) >= kMaxConnectionsPerListener) {
        asio::co_spawn(acceptor_.get_executor(), refuse(std::move(socket)), ReportTaskFailure);
      } else {
        ServeConnection(std::move(socket), router, live_);
      }
    } catch (const std::bad_alloc&) {
      ReportTaskFailure(std::current_exception());
      wait = std::chrono::milliseconds(100);
    }
    if (wait.count() > 0) {
      pause.expires_after(wait);
      co_await pause.async_wait(use_tuple);
    }
  }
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
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  const std::string rule = "+" + std::string(width + 4, '-') + "+\n";
  std::string banner = rule;
  for (const auto& l : lines) banner += "|  " + l + std::string(width - l.size(), ' ') + "  |\n";
  banner += rule;
  return banner;
}

}  // namespace qor::http
