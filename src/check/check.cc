// Invariants: every wait is bounded by the one deadline of the run (the loopback connect by an
// earlier one of its own); nothing is read beyond one answer buffer per request; the token lives
// in this process only for the run, and on the wire only as long as the check's time limit.
#include "check/check.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "check/answer.h"
#include "check/verdict.h"
#include "utils/error.h"

namespace qor::check {
namespace {

using std::chrono::milliseconds;

// A local connection is made or refused by the kernel at once; one that gets no answer within
// this time, or within a quarter of the check's time limit where that is shorter, had its
// packets dropped, and the check tries again from another source with the rest of the limit.
constexpr milliseconds kLoopbackConnectWait{250};
constexpr int kLoopbackShareOfLimit = 4;
// One answer at its largest, head and body.
constexpr size_t kAnswerBuffer = kMaxAnswerHeadSize + kMaxAnswerBodySize;

// The check's own client address for `target`: 127.128.0.0 plus the process ID (pid_max is at
// most 2^22, so the last is 127.192.0.0, and 127.255.255.255, the broadcast address of
// 127.0.0.0/8, is never one) so that two checks at once have an allowance each; ::1 for IPv6,
// which has no other loopback address. An IPv4 address written as IPv6 (::ffff:a.b.c.d) is an
// IPv4 one on the wire, which ::1 has no route to: it gets the IPv4 source, written the same way.
Endpoint loopbackSource(const Endpoint& target) {
  const uint32_t own_v4 = htonl((127U << 24 | 128U << 16) + (unsigned(getpid()) & 0x3fffffU));
  Endpoint source;
  if (target.Family() == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(source.address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    if (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(target.address).sin6_addr)) {
      v6.sin6_addr = in6_addr{};
      v6.sin6_addr.s6_addr[10] = 0xff;
      v6.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&v6.sin6_addr.s6_addr[12], &own_v4, sizeof own_v4);
    }
    source.length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(source.address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = own_v4;
    source.length = sizeof v4;
  }
  return source;
}

std::string limitText(milliseconds limit) {
  if (limit.count() % 1000 != 0) return std::to_string(limit.count()) + " ms";
  return std::to_string(limit.count() / 1000) + " s";
}

Verdict failed(std::string text) {
  return Verdict{Verdict::Kind::kFail, std::move(text), {}};
}

Verdict passed(std::string text) {
  return Verdict{Verdict::Kind::kPass, std::move(text), {}};
}

std::string connectFailure(int err, const Endpoint& target, milliseconds limit) {
  switch (err) {
    case ECONNREFUSED:
      return "refused: nothing listens on " + target.Text();
    case EHOSTUNREACH:
      return "no route to host " + target.Host() +
             " (a stopped qor-imds service leaves an unreachable route for its address)";
    case ENETUNREACH:
      return "network is unreachable: no route to " + target.Host();
    case ETIMEDOUT:
      return "no connection within the time limit of " + limitText(limit) + ": what is sent to " +
             target.Text() + " is dropped (by a firewall rule, or a listen queue that is full)";
    default:
      return utils::ErrnoText(err);
  }
}

// Sends `request` and reads until `judge` settles the answer, the peer ends the connection or
// the deadline passes.
Verdict exchange(Connection& connection, std::string_view request, Clock::time_point deadline,
                 milliseconds limit, const std::function<Verdict(std::string_view, bool)>& judge) {
  if (const int err = connection.SendAll(request, deadline)) {
    return failed(err == ETIMEDOUT
                      ? "the request could not be sent within the time limit of " + limitText(limit)
                      : "sending the request: " + utils::ErrnoText(err));
  }
  std::array<char, kAnswerBuffer> buffer{};
  size_t size = 0;
  bool closed = false;
  for (;;) {
    Verdict verdict = judge(std::string_view(buffer.data(), size), closed);
    if (verdict.kind != Verdict::Kind::kNeedMore) return verdict;
    // The judges settle every answer that fits the buffer, and every one once the peer closed;
    // this only keeps a judge's fault from spinning.
    if (closed || size == buffer.size()) {
      return failed("no complete answer in " + std::to_string(size) + " bytes");
    }
    size_t got = 0;
    const int err = connection.ReadSome(std::span(buffer).subspan(size), deadline, &got);
    if (err == ETIMEDOUT) {
      if (size == 0) {
        return failed("no answer within the time limit of " + limitText(limit) +
                      ": the connection was accepted, but nothing answered (a stopped or hung "
                      "daemon, or a server that does not speak HTTP)");
      }
      return failed("the answer was not complete within the time limit of " + limitText(limit) +
                    " (" + std::to_string(size) + " bytes read)");
    }
    if (err == ECONNRESET) {
      return failed("the connection was reset " +
                    (size == 0 ? std::string("before any answer")
                               : "after " + std::to_string(size) + " bytes of the answer"));
    }
    if (err != 0) return failed("reading the answer: " + utils::ErrnoText(err));
    if (got == 0) {
      closed = true;
    } else {
      size += got;
    }
  }
}

// Connects to the target, from the check's own loopback address where the target is one of this
// host's addresses: a pass that says from where, or a failure that says why.
Verdict connectStep(Connection& connection, const Settings& settings, Clock::time_point deadline) {
  const Endpoint& target = settings.target;
  std::string first;
  if (IsLocalAddress(target)) {
    const Endpoint source = loopbackSource(target);
    // Whole milliseconds, at least one: a limit under four of them leaves no time for two tries.
    const milliseconds wait =
        std::clamp(settings.limit / kLoopbackShareOfLimit, milliseconds(1), kLoopbackConnectWait);
    const Clock::time_point early = std::min(deadline, Clock::now() + wait);
    const int err = connection.Open(target, &source, early);
    if (err == 0) {
      return passed("from " + connection.Local().Host() +
                    ", a loopback address of the check's own");
    }
    // Refused, or no route: the same from any source; and a time limit within the wait leaves
    // no time for another.
    if ((err != ETIMEDOUT && err != EINVAL && err != EADDRNOTAVAIL) ||
        (err == ETIMEDOUT && early == deadline)) {
      return failed(connectFailure(err, target, settings.limit));
    }
    first = "none from " + source.Host() +
            (err == ETIMEDOUT ? " within " + limitText(wait) +
                                    ": what is sent from a loopback address is dropped on the "
                                    "way, as when a DNAT sends it elsewhere, such as a pod's "
                                    "hostPort"
                              : ": " + utils::ErrnoText(err));
  }
  const int err = connection.Open(target, nullptr, deadline);
  if (err != 0) {
    return failed(connectFailure(err, target, settings.limit) +
                  (first.empty() ? "" : "; " + first));
  }
  return passed("from " + connection.Local().Host() + (first.empty() ? "" : ", after " + first));
}

}  // namespace

std::string ProbePath() {
  std::array<unsigned char, 6> random{};
  if (getrandom(random.data(), random.size(), GRND_NONBLOCK) != ssize_t(random.size())) {
    const auto ticks = uint64_t(Clock::now().time_since_epoch().count());
    for (size_t i = 0; i < random.size(); ++i) random[i] = (unsigned char)(ticks >> (8 * i));
  }
  std::string path = "/latest/qor-imds-check/";
  for (unsigned char byte : random) {
    path += "0123456789abcdef"[byte >> 4];
    path += "0123456789abcdef"[byte & 15];
  }
  return path;
}

int64_t TokenLifetime(milliseconds limit) {
  return std::max<int64_t>(1, (limit.count() + 999) / 1000);
}

Report RunCheck(const Settings& settings) {
  Report report;
  report.target = settings.target.Text();
  report.limit = settings.limit;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + settings.limit;
  Clock::time_point step_start = start;
  auto record = [&](std::string name, const Verdict& verdict) {
    const Clock::time_point now = Clock::now();
    const bool ok = verdict.kind == Verdict::Kind::kPass;
    report.steps.push_back({std::move(name), now - step_start, ok, verdict.text,
                            verdict.kind == Verdict::Kind::kRefused});
    step_start = now;
    return ok;
  };

  Connection connection;
  if (record("connect", connectStep(connection, settings, deadline))) {
    const int64_t lifetime = TokenLifetime(settings.limit);
    const std::string host = "Host: " + report.target + "\r\nUser-Agent: qor-imds-check\r\n";
    const Verdict issued =
        exchange(connection,
                 "PUT /latest/api/token HTTP/1.1\r\n" + host +
                     "X-aws-ec2-metadata-token-ttl-seconds: " + std::to_string(lifetime) +
                     "\r\nContent-Length: 0\r\n\r\n",
                 deadline, settings.limit, [lifetime](std::string_view bytes, bool closed) {
                   return JudgeTokenAnswer(bytes, closed, lifetime);
                 });
    if (record("PUT /latest/api/token", issued)) {
      const Verdict missing =
          exchange(connection,
                   "GET " + settings.path + " HTTP/1.1\r\n" + host + std::string(kTokenHeader) +
                       ": " + issued.token + "\r\n\r\n",
                   deadline, settings.limit, [&settings](std::string_view bytes, bool closed) {
                     return JudgeMissingAnswer(bytes, closed, settings.path);
                   });
      record("GET " + settings.path, missing);
    }
  }
  report.took = Clock::now() - start;
  return report;
}

}  // namespace qor::check
