// metrics_target: the daemon's families and the process's, written by the metrics module from
// fixed counts, for the Prometheus stage (tests/prometheus/prometheus_test.sh) to scrape before
// the daemon itself serves them.
//
//   metrics_target print           the exposition on standard output, as a scrape reads it
//   metrics_target serve SECONDS   answers GET and HEAD /metrics on 127.0.0.1 at a port the
//                                  kernel picks, which it prints first ("listening on
//                                  127.0.0.1:PORT"), and ends after SECONDS whatever happens
//
// Every count is fixed and different from the others, so that a series stored under the wrong
// name shows, but qor_imds_requests_total{code="200"}: that is the number of scrapes answered,
// this one included, so that the stage can tell that every scrape was stored as it was sent.
// One connection at a time, each read bounded in size and time; anything but GET or HEAD
// /metrics is answered 404. Exit status 0, 1 on a failed socket call, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/exposition.h"
#include "metrics/families.h"
#include "metrics/process.h"

namespace {

using qor::metrics::DaemonCounts;

// A request's head may be this long; a client that sends more, or nothing for this long, is
// closed without an answer.
constexpr size_t kMaxHead = 8192;
constexpr int kReadSeconds = 2;

DaemonCounts sampleCounts(uint64_t scrapes) {
  DaemonCounts counts;
  for (size_t i = 0; i < counts.requests.size(); ++i) counts.requests[i] = 100 + i;
  counts.requests[*qor::metrics::StatusSlot(200)] = scrapes;
  counts.requests_without_token = 3;
  counts.forwarded_refused = 4;
  counts.rate_limited = 5;
  counts.tokens_issued = 17;
  counts.tokens_live = 12;
  counts.tokens_capacity = 1000000;
  counts.tokens_let_go = 6;
  counts.tokens_refused = 7;
  counts.rate_limit_clients = 8;
  counts.rate_limit_clients_capacity = 65536;
  counts.rate_limit_full_refused = 9;
  counts.connections_accepted = 21;
  counts.connections_open = 2;
  counts.connections_refused_cap = 10;
  counts.connections_refused_address = 11;
  counts.lingering_closes = 13;
  for (size_t i = 0; i < counts.request_durations.buckets.size(); ++i) {
    counts.request_durations.buckets[i] = 2 * i + 1;
  }
  counts.request_durations.sum_nanoseconds = 1'234'567'000;
  return counts;
}

std::string exposition(const qor::metrics::ProcessReader& process, uint64_t scrapes) {
  std::string text;
  qor::metrics::Exposition out(text);
  qor::metrics::WriteDaemonFamilies(out, sampleCounts(scrapes));
  process.Write(out);
  return text;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Reads one request head and answers it; returns whether it was a scrape.
bool serveOne(int fd, const qor::metrics::ProcessReader& process, uint64_t scrapes) {
  const timeval limit{kReadSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= kMaxHead) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, size_t(n));
  }
  const bool get = head.starts_with("GET /metrics ");
  const bool scrape = get || head.starts_with("HEAD /metrics ");
  std::string body = scrape ? exposition(process, scrapes + 1) : "not found\n";
  std::string answer = scrape ? "HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                              : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
  answer += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head.starts_with("HEAD ")) answer += body;
  (void)sendAll(fd, answer);
  return scrape;
}

int serve(long seconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("metrics_target: listen on 127.0.0.1");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", unsigned(ntohs(address.sin_port)));
  (void)std::fflush(stdout);

  const qor::metrics::ProcessReader process;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t scrapes = 0;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd ready{listener, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    if (::poll(&ready, 1, int(left) + 1) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (serveOne(fd, process, scrapes)) {
      ++scrapes;
      std::printf("served scrape %llu\n", static_cast<unsigned long long>(scrapes));
      (void)std::fflush(stdout);
    }
    ::close(fd);
  }
  ::close(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == "print") {
    const std::string text = exposition(qor::metrics::ProcessReader(), 1);
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (argc == 3 && mode == "serve") {
    char* end = nullptr;
    const long seconds = std::strtol(argv[2], &end, 10);
    if (*end == '\0' && seconds > 0 && seconds <= 3600) return serve(seconds);
  }
  (void)std::fprintf(stderr, "usage: %s print | serve SECONDS (1 to 3600)\n", argv[0]);
  return 2;
}
