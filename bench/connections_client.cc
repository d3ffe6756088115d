// The client side of bench/connections.sh: fills one listener of the daemon up to its connection
// cap, checks the answer to the connection after that, and times normal requests at that load.
//
// Usage: connections_client PORT DAEMON_PID CONNECTIONS SOURCES SECONDS
//   Connects CONNECTIONS times to 127.0.0.1:PORT from SOURCES addresses 127.77.x.y (each source
//   address has its own ephemeral ports), with a bounded number of handshakes in flight. Every
//   connection sends one request that the rate limit does not count (a token check without a
//   token, answered 400) and waits for its answer, so a connection counts only once the daemon
//   has accepted and served it; then it stays open, idle. Gives up after SECONDS in all.
// Prints "name value" lines on standard output; exits 1 with a message on any failure.
//
// Non-blocking sockets on one epoll instance: a thread or a blocking call per connection would
// cost more than the daemon being measured.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Handshakes under way at once: well below the listen queue (SOMAXCONN, 4096), so that no
// completed handshake waits for an accept long enough to be dropped and retried.
constexpr size_t kInFlight = 1000;
// The daemon's connection cap per listener (kMaxConnectionsPerListener); only a run that fills it
// can check the refusal of the next connection.
constexpr size_t kCap = 262144;
constexpr char kUncountedRequest[] = "GET /latest/meta-data HTTP/1.1\r\nHost: imds\r\n\r\n";
constexpr char kNormalRequest[] = "GET / HTTP/1.1\r\nHost: imds\r\n\r\n";
constexpr char kOverloadText[] =
    "The connection cannot be served because Server.Concurrency limit exceeded";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "connections_client: %s\n", message.c_str());
  std::exit(1);
}

// The value of `key` (such as "VmRSS:") in a /proc file of "key value kB" lines.
long procKiB(const std::string& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  fail("no " + std::string(key) + " in " + path + ": has the daemon ended?");
}

long vmRssKiB(int pid) {
  return procKiB("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

// The kernel's slab memory, where both ends of every socket live; other activity on the host
// moves it too, so it is a rough figure.
long slabKiB() {
  return procKiB("/proc/meminfo", "Slab:");
}

sockaddr_in address(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// Source address i: 127.77.0.1, 127.77.0.2, ... (never 127.0.0.1, which tools run by hand use).
uint32_t source(int i) {
  return (127u << 24) | (77u << 16) | uint32_t(1 + i);
}

// Starts a non-blocking connect from `from`; the port is chosen at connect time, against the
// whole four-tuple, so each source address offers its whole ephemeral range to this one peer.
int startConnect(uint32_t from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local = address(from, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    fail(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_in peer = address(INADDR_LOOPBACK, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// A whole answer is in `bytes` once the head and Content-Length bytes of body have arrived.
bool answerComplete(const std::string& bytes) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const size_t length_at = bytes.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return true;
  return bytes.size() >= head_end + 4 + std::strtoul(bytes.c_str() + length_at + 16, nullptr, 10);
}

// Blocking exchange on an open connection, bounded by `deadline`; returns the whole answer.
std::string exchange(int fd, const std::string& request, Clock::time_point deadline) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    fail(std::string("send: ") + std::strerror(errno));
  }
  std::string answer;
  while (!answerComplete(answer)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) fail("no answer in time");
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) fail("connection ended before the answer was complete");
    answer.append(chunk, size_t(n));
  }
  return answer;
}

struct Pending {
  int fd = -1;
  bool sent = false;
  std::string received;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: connections_client PORT DAEMON_PID CONNECTIONS SOURCES SECONDS");
  const auto port = uint16_t(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const size_t count = std::strtoul(argv[3], nullptr, 10);
  const int sources = std::atoi(argv[4]);
  const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[5]));
  if (sources < 2 || sources > 60000) fail("SOURCES must be 2 to 60000");
  // The last source address is kept for the timed normal requests and the one over the cap.
  const int fill_sources = sources - 1;

  // Before: connections that have been served once, as the held ones will have been, each asked
  // a normal request from its own address. The daemon has then also allocated what it allocates
  // once, so that does not count per connection.
  const auto idle_deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<double> idle_us;
  for (int i = 0; i < std::min(fill_sources, 20); ++i) {
    int fd = startConnect(source(i), port);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 5000) != 1) fail("connection before the load not established");
    fcntl(fd, F_SETFL, 0);
    exchange(fd, kUncountedRequest, idle_deadline);
    const auto t0 = Clock::now();
    const std::string answer = exchange(fd, kNormalRequest, idle_deadline);
    idle_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0)
      fail("normal request before the load: " + answer);
    close(fd);
  }
  const long rss_before = vmRssKiB(pid);
  const long slab_before = slabKiB();

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll_create1");
  std::vector<int> held;
  held.reserve(count);
  // One held connection per fill source address, for the timed requests.
  std::vector<int> held_of_source(size_t(fill_sources), -1);
  std::vector<Pending> pending(count);
  size_t started = 0, in_flight = 0;
  const auto fill_start = Clock::now();
  std::vector<epoll_event> events(4096);
  while (held.size() < count) {
    if (Clock::now() > deadline) {
      fail("only " + std::to_string(held.size()) + " of " + std::to_string(count) +
           " connections served in time");
    }
    while (in_flight < kInFlight && started < count) {
      const int fd = startConnect(source(int(started % size_t(fill_sources))), port);
      pending[started].fd = fd;
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      ev.data.u64 = started;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl add");
      ++started;
      ++in_flight;
    }
    const int n = epoll_wait(ep, events.data(), int(events.size()), 1000);
    if (n < 0 && errno != EINTR) fail("epoll_wait");
    for (int i = 0; i < n; ++i) {
      Pending& p = pending[events[i].data.u64];
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        fail("connection " + std::to_string(events[i].data.u64) + " failed after " +
             std::to_string(held.size()) +
             " were served: " + std::strerror(error != 0 ? error : ECONNRESET));
      }
      if (!p.sent && (events[i].events & EPOLLOUT)) {
        const ssize_t sent =
            send(p.fd, kUncountedRequest, sizeof kUncountedRequest - 1, MSG_NOSIGNAL);
        if (sent != ssize_t(sizeof kUncountedRequest - 1)) fail("send of the first request");
        p.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[i].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
      }
      if (events[i].events & EPOLLIN) {
        char chunk[1024];
        const ssize_t got = recv(p.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          fail("connection " + std::to_string(events[i].data.u64) + " ended after " +
               std::to_string(held.size()) + " were served" +
               (p.received.empty() ? "" : ": " + p.received));
        }
        p.received.append(chunk, size_t(got));
        if (answerComplete(p.received)) {
          if (p.received.rfind("HTTP/1.1 400 Bad Request\r\n", 0) != 0) {
            fail("connection " + std::to_string(events[i].data.u64) + ": " + p.received);
          }
          epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
          held.push_back(p.fd);
          int& first_of_source = held_of_source[events[i].data.u64 % size_t(fill_sources)];
          if (first_of_source < 0) first_of_source = p.fd;
          std::string().swap(p.received);
          --in_flight;
        }
      }
    }
  }
  const double fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();
  const long rss_after = vmRssKiB(pid);
  const long slab_after = slabKiB();

  // Over the cap: the exact refusal, then the close.
  std::string refusal;
  bool refusal_exact = false;
  if (held.size() == kCap) {
    int over = startConnect(source(sources - 1), port);
    fcntl(over, F_SETFL, 0);
    pollfd wait_out{over, POLLOUT, 0};
    if (poll(&wait_out, 1, 5000) != 1) fail("the connection over the cap was not established");
    for (;;) {
      pollfd p{over, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) fail("no refusal within 5 s: " + refusal);
      char chunk[1024];
      const ssize_t n = recv(over, chunk, sizeof chunk, 0);
      if (n < 0) fail(std::string("refusal: ") + std::strerror(errno));
      if (n == 0) break;
      refusal.append(chunk, size_t(n));
    }
    close(over);
    static const std::regex kRefusal(
        "HTTP/1\\.1 503 Service Unavailable\r\nConnection: close\r\n"
        "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
        "Content-Type: text/plain\r\nContent-Length: 73\r\n\r\n" +
        std::string(kOverloadText));
    refusal_exact = std::regex_match(refusal, kRefusal);
  }

  // A normal request at that load, on held connections of different source addresses (each has
  // its own allowance of the rate limit), each answered exactly.
  std::vector<double> loaded_us;
  const auto timed_deadline = Clock::now() + std::chrono::seconds(30);
  bool normal_exact = true;
  for (const int fd : held_of_source) {
    fcntl(fd, F_SETFL, 0);
    const auto t0 = Clock::now();
    const std::string answer = exchange(fd, kNormalRequest, timed_deadline);
    loaded_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    const size_t body_at = answer.find("\r\n\r\n");
    normal_exact = normal_exact && answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
                   body_at != std::string::npos &&
                   answer.substr(body_at + 4) == R"({"apiVersions":["2025-09-08"]})";
  }
  std::sort(idle_us.begin(), idle_us.end());
  std::sort(loaded_us.begin(), loaded_us.end());

  std::printf("connections %zu\n", held.size());
  std::printf("fill_seconds %.1f\n", fill_seconds);
  std::printf("rss_before_kib %ld\n", rss_before);
  std::printf("rss_after_kib %ld\n", rss_after);
  std::printf("rss_bytes_per_connection %.0f\n",
              double(rss_after - rss_before) * 1024.0 / double(held.size()));
  std::printf("kernel_slab_bytes_per_connection_both_ends %.0f\n",
              double(slab_after - slab_before) * 1024.0 / double(held.size()));
  if (held.size() == kCap) {
    std::printf("refusal_exact %s\n", refusal_exact ? "yes" : "no");
    if (!refusal_exact) std::printf("refusal_bytes %s\n", refusal.c_str());
  } else {
    std::printf("refusal_exact not checked (below the cap of %zu)\n", kCap);
  }
  std::printf("normal_request_exact %s\n", normal_exact ? "yes" : "no");
  std::printf("normal_request_us_unloaded_median %.0f\n", idle_us[idle_us.size() / 2]);
  std::printf("normal_request_us_at_load_median %.0f\n", loaded_us[loaded_us.size() / 2]);
  std::printf("normal_request_us_at_load_max %.0f\n", loaded_us.back());
  std::fflush(stdout);
  // The descriptors go with the process; the daemon sees every connection end at once.
  return (refusal_exact || held.size() != kCap) && normal_exact ? 0 : 1;
}
