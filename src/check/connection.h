// The check's one TCP connection, with a deadline on every operation, and the numeric endpoints
// it connects from and to.
//
// Every call returns by its deadline at the latest: the socket is non-blocking and each wait is
// a poll() bounded by what is left. What a call found comes back as the kernel's error number (0:
// done; ETIMEDOUT: the deadline passed), as posix_spawn gives its own, never as an exception or a
// signal (sends use MSG_NOSIGNAL): the check words each answer of the kernel in its own way
// (refused, no route, reset, a time-out), so it needs the number, and it makes the text of the
// others at once through utils::ErrnoText; nothing here makes text of an errno. A Connection owns
// its descriptor and closes it when destroyed. Not thread-safe: one thread drives one connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace qor::check {

using Clock = std::chrono::steady_clock;

// A numeric IPv4 or IPv6 address and port. A check never looks a name up: it would measure the
// resolver as well, and wait for it.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  int Family() const noexcept { return address.ss_family; }
  // The address alone, "169.254.169.254" or "fd00:ec2::254".
  std::string Host() const;
  // "169.254.169.254:80" or "[fd00:ec2::254]:80".
  std::string Text() const;
};

// Reads "host:port" or "[host]:port" with a numeric host (an IPv6 one may name its zone,
// "[fe80::1%eth0]:80") and a port from 1 to 65535. The failure says what is wrong with the text:
// "address HOSTPORT: REASON", or the split's own failure (utils::SplitHostPort).
utils::Result<Endpoint> ParseEndpoint(std::string_view hostport);

// True when `endpoint`'s address is one of this host's own: a socket can be bound to it.
bool IsLocalAddress(const Endpoint& endpoint);

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `to`, from `from`'s address when it is given (its port is ignored), until
  // `deadline`. Returns 0 or the errno of the step that failed (the bind's or the connect's);
  // any earlier connection of this object is closed first.
  int Open(const Endpoint& to, const Endpoint* from, Clock::time_point deadline);
  // The address the connection is bound to (its source), once open.
  Endpoint Local() const;

  // Sends all of `bytes` by `deadline`: 0 or an errno.
  int SendAll(std::string_view bytes, Clock::time_point deadline);
  // Waits until bytes are there or the peer has closed, by `deadline`, and reads what is there
  // into `buffer`: 0 with *got the number of bytes (0: the peer closed), or an errno.
  int ReadSome(std::span<char> buffer, Clock::time_point deadline, size_t* got);

 private:
  // Waits for `events` on the socket until `deadline`: 0 or ETIMEDOUT or poll's errno.
  int wait(short events, Clock::time_point deadline) const;
  void close() noexcept;

  int fd_ = -1;
};

}  // namespace qor::check
