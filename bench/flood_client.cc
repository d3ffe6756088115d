// The client side of bench/flood.sh: one address floods the daemon with connections that keep
// their input full of pipelined requests, while other clients, connected before and new, time
// their answers.
//
// Usage: flood_client PORT SECONDS HELD QUEUED FLOOD_THREADS
//   Quiet clients first: 8 connections from 127.0.0.11-18, each served once. Then the flood:
//   HELD connections from 127.0.0.200 (spread over FLOOD_THREADS threads), each writing pipelined
//   `GET /` whenever it has room and reading every answer, and from half a second later QUEUED
//   more waiting to be served: whenever one of those is answered another is opened (up to 4000 a
//   thread), so QUEUED always wait in the accept queue ahead of any newcomer. One the daemon
//   closes (a 503 at its bound, say) is opened again at once. After a second of flood, for
//   SECONDS: each quiet
//   client sends one `GET /` every 50 ms and times its answer, and a new client (127.0.0.21-28 in
//   turn) connects every 10 ms, sends one `GET /` and times it from the connect to the answer.
//   Answers of any status count (the rate limit answers most with 429).
// Prints "name value" lines on standard output: the quiet and the new clients' p50, p99 and max in
// ms, their answer counts, those left unanswered after 5 s, and the flood's answers, 503s and
// reconnections. Exits 1 with a message on a failure of its own.
//
// Non-blocking sockets on an epoll set per thread: a thread per connection would cost more than
// the daemon being measured.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: imds\r\n\r\n";
constexpr int kQuietClients = 8;
constexpr milliseconds kQuietPeriod{50};
constexpr milliseconds kNewClientPeriod{10};
constexpr milliseconds kAnswerWait{5000};
constexpr milliseconds kFloodWarmUp{1000};
// The most connections one flood thread opens in a run, however many it sees answered.
constexpr size_t kMostFloodConnections = 4000;
// Linux's IP_BIND_ADDRESS_NO_PORT: the port is chosen at connect, per destination, so that one
// source address can open more connections than it has ephemeral ports for binds.
constexpr int kBindAddressNoPort = 24;

[[noreturn]] void fail(const std::string& message) {
  (void)std::fprintf(stderr, "flood_client: %s\n", message.c_str());
  std::exit(1);
}

// A non-blocking connect from `source` to 127.0.0.1:port; -1 when the socket cannot be had.
int connectFrom(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_IP, kBindAddressNoPort, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whole answers at the front of `data`: a head, then Content-Length bytes. Removes them.
int takeAnswers(std::string& data, int* status) {
  int answers = 0;
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return answers;
    size_t length = 0;
    const size_t field = data.find("Content-Length: ");
    if (field != std::string::npos && field < end)
      length = std::strtoul(&data[field + 16], nullptr, 10);
    if (data.size() < end + 4 + length) return answers;
    if (status != nullptr && data.size() > 12) *status = std::atoi(&data[9]);
    data.erase(0, end + 4 + length);
    ++answers;
  }
}

struct FloodCounts {
  std::atomic<long> answers{0}, refused{0}, reconnects{0};
};

// One flood thread: keeps `count` connections open, each writing whenever it has room, and from
// `later_at` on keeps `later` more waiting to be served: each time one of those is answered, it
// joins the held ones and another is opened, up to kMostFloodConnections in all.
void flood(uint16_t port, int count, int later, Clock::time_point later_at, Clock::time_point end,
           FloodCounts& counts) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) fail("epoll_create1");
  std::string pipeline;
  while (pipeline.size() < (1u << 16)) pipeline += kRequest;
  struct Conn {
    int fd = -1;
    size_t offset = 0;
    bool answered = false;
  };
  std::vector<Conn> conns;
  conns.reserve(kMostFloodConnections);
  int waiting = 0;
  const auto open = [&](size_t i) {
    conns[i] = Conn{connectFrom("127.0.0.200", port)};
    if (conns[i].fd < 0) return;
    ++waiting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &ev);
  };
  const auto openAnother = [&] {
    if (conns.size() >= kMostFloodConnections) return;
    conns.emplace_back();
    open(conns.size() - 1);
  };
  for (int i = 0; i < count; ++i) openAnother();
  bool later_due = false;
  std::vector<char> buffer(1 << 18);
  std::vector<epoll_event> events(256);
  long answers = 0, refused = 0, reconnects = 0;
  while (Clock::now() < end) {
    if (!later_due && Clock::now() >= later_at) {
      later_due = true;
      for (int i = 0; i < later; ++i) openAnother();
    }
    const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      const size_t i = events[e].data.u64;
      bool closed = false;
      for (;;) {
        const ssize_t got = ::recv(conns[i].fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          const std::string_view chunk(buffer.data(), size_t(got));
          for (size_t at = 0; (at = chunk.find("HTTP/1.1 ", at)) != std::string_view::npos; ++at) {
            ++answers;
            if (chunk.substr(at + 9, 3) == "503") ++refused;
          }
          if (!conns[i].answered) {
            conns[i].answered = true;
            --waiting;
            if (later_due && waiting < later) openAnother();
          }
          continue;
        }
        closed = got == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      while (!closed) {
        Conn& c = conns[i];
        const ssize_t sent =
            ::send(c.fd, pipeline.data() + c.offset, pipeline.size() - c.offset, MSG_NOSIGNAL);
        if (sent > 0) {
          c.offset = (c.offset + size_t(sent)) % pipeline.size();
          continue;
        }
        closed = sent < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN;
        break;
      }
      if (closed) {
        if (!conns[i].answered) --waiting;
        ::close(conns[i].fd);
        ++reconnects;
        open(i);
      }
    }
  }
  for (Conn& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(epoll);
  counts.answers += answers;
  counts.refused += refused;
  counts.reconnects += reconnects;
}

// Blocks for at most the answer wait: the quiet clients' first answers, before the flood.
bool awaitAnswer(int fd, std::string& data, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    if (takeAnswers(data, nullptr) > 0) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0 && !(got < 0 && errno == EAGAIN)) return false;
    if (got > 0) data.append(buffer, size_t(got));
  }
}

struct Timings {
  std::vector<double> ms;
  long unanswered = 0;
};

void report(const char* name, Timings& t) {
  std::sort(t.ms.begin(), t.ms.end());
  const auto at = [&](double p) {
    return t.ms.empty() ? -1.0 : t.ms[std::min(t.ms.size() - 1, size_t(p * double(t.ms.size())))];
  };
  std::printf("%s_answers %zu\n%s_unanswered %ld\n", name, t.ms.size(), name, t.unanswered);
  std::printf("%s_p50_ms %.3f\n%s_p99_ms %.3f\n%s_max_ms %.3f\n", name, at(0.50), name, at(0.99),
              name, t.ms.empty() ? -1.0 : t.ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: flood_client PORT SECONDS HELD QUEUED FLOOD_THREADS");
  const auto port = uint16_t(std::atoi(argv[1]));
  const int seconds = std::atoi(argv[2]), held = std::atoi(argv[3]), queued = std::atoi(argv[4]);
  const int threads = std::max(1, std::atoi(argv[5]));
  if (seconds <= 0 || seconds > 600 || held < 0 || queued < 0) fail("bad arguments");

  // The quiet clients, served once before the flood, so that each is accepted and held.
  std::vector<int> quiet;
  std::vector<std::string> quiet_data(kQuietClients);
  for (int i = 0; i < kQuietClients; ++i) {
    const std::string source = "127.0.0." + std::to_string(11 + i);
    const int fd = connectFrom(source.c_str(), port);
    if (fd < 0) fail("cannot connect a quiet client");
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, 2000);
    if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) fail("quiet client send");
    if (!awaitAnswer(fd, quiet_data[size_t(i)], Clock::now() + kAnswerWait)) {
      fail("a quiet client got no answer before the flood");
    }
    quiet.push_back(fd);
  }

  const auto flood_end = Clock::now() + kFloodWarmUp + std::chrono::seconds(seconds) + kAnswerWait;
  FloodCounts counts;
  std::vector<std::thread> flooders;
  const auto later_at = Clock::now() + kFloodWarmUp / 2;
  const auto share = [threads](int n, int t) { return n / threads + (t < n % threads ? 1 : 0); };
  for (int t = 0; t < threads; ++t) {
    flooders.emplace_back(flood, port, share(held, t), share(queued, t), later_at, flood_end,
                          std::ref(counts));
  }
  std::this_thread::sleep_for(kFloodWarmUp);

  // The quiet and the new clients on one epoll set, each waiting on its own, so that one slow
  // answer delays no other request. A quiet client sends on its 50 ms grid once its last answer
  // is in (a late one skips the slots it missed); a new client starts every 10 ms however many
  // are still waiting, and is timed from its connect.
  struct Victim {
    int fd = -1;
    bool quiet = false;
    Clock::time_point sent{}, due{};  // sent: a request is out since then
    bool waiting = false, connecting = false;
    std::string data;
  };
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) fail("epoll_create1");
  std::vector<Victim> victims;
  victims.reserve(size_t(kQuietClients) +
                  size_t(seconds) * 1000 / size_t(kNewClientPeriod.count()) + 1);
  const auto watch = [&](size_t i, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, victims[i].fd, &ev);
  };
  Timings quiet_times, new_times;
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < kQuietClients; ++i) {
    Victim v;
    v.fd = quiet[size_t(i)];
    v.quiet = true;
    v.due = start + kQuietPeriod * i / kQuietClients;
    victims.push_back(std::move(v));
    watch(victims.size() - 1, EPOLLIN);
  }
  const auto settle = [&](Victim& v, bool answered) {
    Timings& t = v.quiet ? quiet_times : new_times;
    if (answered) {
      t.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - v.sent).count());
    } else {
      ++t.unanswered;
    }
    v.waiting = false;
    if (!v.quiet) {
      ::close(v.fd);
      v.fd = -1;
    }
  };
  Clock::time_point new_due = start;
  int new_count = 0;
  std::vector<epoll_event> events(64);
  char buffer[4096];
  for (;;) {
    const auto now = Clock::now();
    bool busy = false;
    for (Victim& v : victims) {
      if (v.fd < 0) continue;
      if (v.waiting && now - v.sent > kAnswerWait) settle(v, false);
      if (v.quiet && !v.waiting && now >= v.due && now < end) {
        while (v.due <= now) v.due += kQuietPeriod;
        v.sent = now;
        v.waiting = ::send(v.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0;
        if (!v.waiting) ++quiet_times.unanswered;
      }
      busy = busy || v.waiting;
    }
    if (now >= new_due && now < end) {
      new_due += kNewClientPeriod;
      Victim v;
      v.fd = connectFrom(("127.0.0." + std::to_string(21 + new_count++ % 8)).c_str(), port);
      v.sent = now;
      if (v.fd < 0) {
        ++new_times.unanswered;
      } else {
        v.waiting = v.connecting = true;
        victims.push_back(std::move(v));
        watch(victims.size() - 1, EPOLLIN | EPOLLOUT);
        busy = true;
      }
    }
    if (now >= end && !busy) break;
    const int n = ::epoll_wait(epoll, events.data(), int(events.size()), 1);
    for (int e = 0; e < n; ++e) {
      Victim& v = victims[events[e].data.u64];
      if (v.fd < 0 || !v.waiting) continue;
      if (v.connecting && (events[e].events & EPOLLOUT) != 0) {
        v.connecting = false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[e].data.u64;
        (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, v.fd, &ev);
        if (::send(v.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) <= 0) settle(v, false);
        continue;
      }
      const ssize_t got = ::recv(v.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        v.data.append(buffer, size_t(got));
        if (takeAnswers(v.data, nullptr) > 0) settle(v, true);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        settle(v, false);
      }
    }
  }
  ::close(epoll);
  for (auto& t : flooders) t.join();
  for (int fd : quiet) ::close(fd);
  report("quiet", quiet_times);
  report("new", new_times);
  std::printf("flood_answers %ld\nflood_refused_503 %ld\nflood_reconnects %ld\n",
              counts.answers.load(), counts.refused.load(), counts.reconnects.load());
  return 0;
}
