// Listener: accepting connections on one listen address.
//
// A Listener opens its socket when it is made; one that cannot ends the process with the log line
// "failed to listen: listen tcp ADDRESS: STEP: REASON" and status 1, as every listener failure
// does. Accept() then hands each connection to ServeConnection until the socket is closed, and
// answers 503 at once to a connection beyond kMaxConnectionsPerListener. Accept errors that
// concern one pending connection are skipped; running out of descriptors or memory pauses
// accepting for a moment instead of ending the daemon; any other error ends the process.
//
// Not thread-safe: made, started and closed from one thread; Accept() runs as one coroutine.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <string>

#include "http/connection.h"
#include "http/router.h"

namespace qor::http {

// Connections served at once by one listener; the next one is answered 503 and closed.
inline constexpr size_t kMaxConnectionsPerListener = 262144;

class Listener {
 public:
  // `address` is "host:port", an IPv6 host in square brackets, the port decimal digits for 0 to
  // 65535 (0 picks a free port). `live` counts this listener's connections and must outlive
  // every one of them.
  Listener(asio::io_context& io, const std::string& address, std::atomic<size_t>& live);

  asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts until the socket is closed.
  Awaitable<void> Accept(const Router& router);

 private:
  using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

  std::string address_;
  Acceptor acceptor_;
  std::atomic<size_t>& live_;
};

// The start-up banner of a listener bound to `endpoint`, with the number of installed handlers.
std::string Banner(const asio::ip::tcp::endpoint& endpoint, size_t handlers);

}  // namespace qor::http
