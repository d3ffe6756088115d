// Listener: one listen address: its sockets, the accept of one connection, and the 503 at the cap.
//
// Open() gives the address one listening socket per serving thread, all bound with SO_REUSEPORT
// to the same address and port, so that the kernel spreads new connections over the threads by
// a hash of each connection's addresses. One socket shared by every thread would not: the
// kernel wakes the first waiting thread for each connection, and an idle daemon always has the
// same one waiting first, so every persistent client would end up on one thread.
//
// SO_REUSEPORT would also let a second socket of this process, or of another process of the same
// user, share the address silently. So the address is first bound once without it: an address
// given twice in the listen list, one that overlaps an earlier one, or one another program holds
// fails there with "address already in use", as a plain listener would. Port 0 is resolved by
// that first bind, and every socket of the address listens on the port it got.
//
// A listener that cannot listen returns "failed to listen: listen tcp ADDRESS: STEP: REASON";
// the daemon ends with that line and status 1. TCP_NODELAY is set on each listening socket
// (accepted sockets inherit it).
//
// Accept() takes one pending connection from one socket, non-blocking and with its peer's
// address; a serving thread calls it whenever its socket is readable and serves what it returns.
// A connection is counted in Live() by the same atomic step that checks the cap, so threads that
// accept at once never pass it; the count is the address's, whichever socket took the
// connection. The one beyond the cap is answered 503 and closed. The connection takes its count
// off Live() when it ends.
//
// Accept errors that concern one pending connection are skipped; running out of descriptors or
// memory asks for a pause instead of ending the daemon; any other error comes back as kFailed
// with its message, for the caller to end the daemon with.
//
// Threading: Open() on one thread before serving; Accept() on each socket from its one serving
// thread, on different sockets at once; the count is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/system_calls.h"
#include "utils/error.h"

namespace qor::http {

// Connections served at once by one listener; the next one is answered 503 and closed.
inline constexpr size_t kMaxConnectionsPerListener = 262144;

// How long accepting pauses when a connection cannot be taken for want of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

// A bound socket's address.
struct Endpoint {
  PeerAddress host;  // IPv4 in its mapped form, as for peers
  uint16_t port = 0;
  bool v6 = false;  // an IPv6 socket: its host is written in square brackets
};

class Listener {
 public:
  // `address` is "host:port", an IPv6 host in square brackets, the port decimal digits for 0 to
  // 65535 (0 picks a free port). `live` counts this listener's connections and must outlive
  // every one of them; `max_connections` is the cap (tests lower it).
  Listener(std::string address, std::atomic<size_t>& live,
           size_t max_connections = kMaxConnectionsPerListener);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `sockets` sockets (at least one). On failure none is left open.
  utils::Error Open(size_t sockets = 1);

  size_t Sockets() const noexcept { return fds_.size(); }
  int Fd(size_t socket = 0) const noexcept { return socket < fds_.size() ? fds_[socket] : -1; }
  std::atomic<size_t>& Live() const noexcept { return live_; }
  Endpoint LocalEndpoint() const noexcept;

  struct Accepted {
    enum class Kind {
      kConnection,  // serve `fd` (non-blocking, close-on-exec) from `peer`; it is counted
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
  // Through `calls`, which a test may make fail.
  Accepted Accept(SystemCalls& calls, size_t socket = 0);

 private:
  void closeAll() noexcept;

  std::string address_;
  std::atomic<size_t>& live_;
  size_t max_connections_;
  std::vector<int> fds_;
};

// The start-up banner of a listener bound to `endpoint`, with the number of installed handlers.
std::string Banner(const Endpoint& endpoint, size_t handlers);

}  // namespace qor::http
