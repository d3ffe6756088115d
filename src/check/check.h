// The health check of a qor-imds daemon: the token handshake against its address, judged against
// this daemon's answers exactly, with the time each step took.
//
// RunCheck makes three steps on one connection: connect; PUT /latest/api/token asking for a token
// that lives as long as the check may take (its time limit in whole seconds, at least one); GET
// of a path under /latest that names this run, with that token, which the daemon answers 404
// "Cannot GET " and the path. The check passes only if every step does; it stops at the first
// that fails, and the report says which and why (refused, no route, time-out, another server's
// answer and what gives it away), or that the daemon refused it under load (verdict.h).
//
// What it costs the daemon: two requests, both counted by its rate limit, and one token. They are
// counted against the check's own client address where it can have one: where the daemon's
// address is one of this host's, the check connects from a loopback address (127.128.0.0 plus its
// process ID for IPv4, and for IPv4 written as IPv6, ::ffff:127.128.0.0 plus it; ::1 for IPv6),
// which is local too and never the address the host's other processes reach the daemon from (the
// metadata address itself), so the check takes nothing of their five requests a second. Where
// that source gets no connection at once (a DNAT in front of the address sends the packets
// elsewhere, and the kernel drops them for their loopback source: within a quarter of the time
// limit, at most 250 ms), it connects from the address the kernel picks with the rest of the
// limit, to say who answers instead.
//
// Every step is bounded by one deadline, the check's time limit from its start; every read by
// the answer limits of answer.h. RunCheck does I/O and reads the clock, and keeps no state
// between calls; report.h says how its report reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "check/connection.h"
#include "check/report.h"

namespace qor::check {

struct Settings {
  Endpoint target;
  std::chrono::milliseconds limit{2000};
  // The path of the second request: under /latest, and of letters, digits, "-" and "/" only.
  std::string path;
};

// The path of a run's second request: /latest/qor-imds-check/ and twelve hexadecimal digits from
// the system's random source (or the clock, where that fails), so that no fixed text can pass
// for the daemon's answer.
std::string ProbePath();

// The token lifetime the check asks for: its time limit in whole seconds, rounded up, at least 1.
int64_t TokenLifetime(std::chrono::milliseconds limit);

Report RunCheck(const Settings& settings);

}  // namespace qor::check
