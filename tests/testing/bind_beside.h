// BindBeside: what another program would try to take a listening address over: a TCP socket bound
// to the same host and port with the socket options that allow sharing, and, as a hijacker
// would add, a reuseport program that steers every connection of the group to its own socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::fakes {

struct BindAttempt {
  const char* label;
  bool reuse_address = false;
  bool reuse_port = false;
  // A classic BPF reuseport program returning socket 0, attached before the bind.
  bool reuseport_program = false;
};

// Every combination that matters, plainest first.
const std::vector<BindAttempt>& BindAttempts();

// Binds a socket of the family of `host` (an IP address literal, an IPv6 one without brackets) to
// `host`:`port` as `attempt` says and listens on it, then closes it. 0 when the bind and listen
// succeeded (the address could be joined), else the errno of the step that failed: EADDRINUSE is
// what a held address gives.
int BindBeside(const std::string& host, uint16_t port, const BindAttempt& attempt);

}  // namespace qor::fakes
