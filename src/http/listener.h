// Listener: one listen address: its socket, the accept of one connection, and the 503 at the cap.
//
// Open() binds and listens, with TCP_NODELAY set once on the listening socket (accepted sockets
// inherit it). A listener that cannot listen returns "failed to listen: listen tcp ADDRESS: STEP:
// REASON"; the daemon ends with that line and status 1. Accept() takes one pending connection,
// non-blocking and with its peer's address; the Workers call it whenever the socket is readable
// and serve what it returns. It answers 503 itself to a connection beyond
// kMaxConnectionsPerListener and closes it.
//
// Accept errors that concern one pending connection are skipped; running out of descriptors or
// memory asks for a pause instead of ending the daemon; any other error comes back as kFailed
// with its message, for the caller to end the daemon with.
//
// Threading: Open() on one thread before serving; Accept() from any serving thread at once (the
// kernel hands each connection to one caller); the connection count is atomic.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "http/context.h"
#include "utils/error.h"

namespace qor::http {

// Connections served at once by one listener; the next one is answered 503 and closed.
inline constexpr size_t kMaxConnectionsPerListener = 262144;

class Listener {
 public:
  // `address` is "host:port", an IPv6 host in square brackets, the port decimal digits for 0 to
  // 65535 (0 picks a free port). `live` counts this listener's connections and must outlive
  // every one of them.
  Listener(std::string address, std::atomic<size_t>& live);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  utils::Error Open();

  int Fd() const noexcept { return fd_; }
  std::atomic<size_t>& Live() const noexcept { return live_; }
  asio::ip::tcp::endpoint LocalEndpoint() const;

  struct Accepted {
    enum class Kind {
      kConnection,  // serve `fd` (non-blocking, close-on-exec) from `peer`
      kNone,        // nothing to serve now
      kPause,       // out of a resource: accept nothing from this listener for `pause`
      kFailed,      // the listener cannot go on: end the daemon with `error`
    };
    Kind kind = Kind::kNone;
    int fd = -1;
    PeerAddress peer;
    std::chrono::milliseconds pause{0};
    utils::Error error;
  };
  Accepted Accept();

 private:
  std::string address_;
  std::atomic<size_t>& live_;
  int fd_ = -1;
};

// The start-up banner of a listener bound to `endpoint`, with the number of installed handlers.
std::string Banner(const asio::ip::tcp::endpoint& endpoint, size_t handlers);

}  // namespace qor::http
