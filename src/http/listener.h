// Listener: one listen address: its socket, the accept of one connection, and the 503 at the caps.
//
// Open() binds the address once, without SO_REUSEPORT, and every serving thread waits on that one
// socket (worker.h says how they share it). A group of SO_REUSEPORT sockets would let any other
// process of the same user join the group, and every root process is of the same user: a second
// daemon, or any host-network pod running as root, could bind the address beside this one and
// silently take a share of its clients, or all of them with a reuseport program of its own. With
// one socket bound without it, every other bind of the address fails with "address already in
// use", whatever its options, as does an address given twice in the listen list or one that
// overlaps an earlier one.
//
// A listener that cannot listen returns "failed to listen: listen tcp ADDRESS: STEP: REASON";
// the daemon ends with that line and status 1. TCP_NODELAY is set on the listening socket
// (accepted sockets inherit it).
//
// Accept() takes one pending connection, non-blocking and with its peer's address, and admits it:
// at most `max_connections` at once through this listener, and at most the bound of `peers` from
// one client address across every listener. A connection is counted in Live() and in `peers` by
// the same steps that check the caps, so threads that accept at once never pass them. One beyond
// either cap is answered 503 and closed, and counted in RefusedAtCap() or RefusedPerAddress() (a
// refusal writes a count that the threads share; a connection served writes none). Release()
// takes a connection's counts back when it ends.
//
// Accept errors that concern one pending connection are skipped; running out of descriptors or
// memory asks for a pause instead of ending the daemon; any other error is Accept()'s failure
// ("failed to listen: listen tcp ADDRESS: accept: REASON"), for the caller to end the daemon with.
//
// Threading: Open() on one thread before serving; Accept(), Waiting() and Release() from any
// serving thread at once; the counts are atomic, `peers` guards itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/peer_address.h"
#include "http/peer_connections.h"
#include "http/system_calls.h"
#include "utils/error.h"
#include "utils/result.h"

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
  // 65535 (0 picks a free port). `peers` counts the connections of each client address, shared by
  // the listeners of a service, and must outlive every connection; `max_connections` is the cap
  // (tests lower it). The listener must outlive its connections, which Release() their counts.
  Listener(std::string address, PeerConnections& peers,
           size_t max_connections = kMaxConnectionsPerListener);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens. On failure no socket is left open.
  utils::Error Open();

  int Fd() const noexcept { return fd_; }
  Endpoint LocalEndpoint() const noexcept;
  // The connections waiting in the accept queue now, as the kernel counts them (one getsockopt
  // through `calls`); `fallback` when it cannot say: the call fails, or gives less of TCP_INFO
  // than the field that holds the count, as qemu's user mode does.
  size_t Waiting(SystemCalls& calls, size_t fallback) const noexcept;
  // The connections served now; tests set it to stand at the cap.
  std::atomic<size_t>& Live() noexcept { return live_; }
  // The connections answered 503 since the listener was made: at its own cap, at the bound per
  // client address, and at either.
  uint64_t RefusedAtCap() const noexcept { return refused_at_cap_.load(std::memory_order_relaxed); }
  uint64_t RefusedPerAddress() const noexcept {
    return refused_per_address_.load(std::memory_order_relaxed);
  }
  uint64_t Refused() const noexcept { return RefusedAtCap() + RefusedPerAddress(); }

  struct Accepted {
    enum class Kind {
      kConnection,  // serve `fd` (non-blocking, close-on-exec) from `peer`; it is counted
      kNext,        // this one came to nothing (refused at a cap, or gone): take the next
      kNone,        // nothing pending now
      kPause,       // out of a resource: accept nothing from this listener for `pause`
    };
    Kind kind = Kind::kNone;
    int fd = -1;
    PeerAddress peer;
    std::chrono::milliseconds pause{0};
  };
  // Through `calls`, which a test may make fail. Fails when the listener cannot go on.
  utils::Result<Accepted> Accept(SystemCalls& calls);
  // Takes back the counts of a connection from `peer` that Accept() admitted.
  void Release(const PeerAddress& peer) noexcept;

 private:
  Accepted refuse(int fd, std::atomic<uint64_t>& count) noexcept;

  std::string address_;
  PeerConnections& peers_;
  size_t max_connections_;
  std::atomic<size_t> live_{0};
  std::atomic<uint64_t> refused_at_cap_{0};
  std::atomic<uint64_t> refused_per_address_{0};
  int fd_ = -1;
};

// The start-up banner of a listener bound to `endpoint`, with the number of installed handlers:
// "listening on http://HOST:PORT" for a metadata listener (`service` "http"), "SERVICE at
// http://HOST:PORT" for another, so that nothing that reads the banners for the metadata
// listeners' ports takes the other's for one.
std::string Banner(const Endpoint& endpoint, size_t handlers, std::string_view service = "http");

}  // namespace qor::http
