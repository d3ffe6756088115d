#include "server/status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "utils/host_port.h"

namespace qor::server {
namespace {

// The coarse clock is a memory read, which is what the request path can afford; its few
// milliseconds of lag do not matter against a period of seconds.
int64_t coarseMonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) {
    if (!text.empty()) text.push_back(' ');
    text.append(a);
  }
  return text;
}

constexpr int64_t kPeriodNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kStatusPeriod).count();

}  // namespace

StatusReporter::StatusReporter(const std::vector<std::string>& addresses,
                               const token::Manager& manager, const ClientRateLimit& limiter,
                               Notifier notify, Clock clock)
    : addresses_(joined(addresses)),
      manager_(manager),
      limiter_(limiter),
      notify_(std::move(notify)),
      clock_(clock ? std::move(clock) : coarseMonotonicNanos) {}

void StatusReporter::SetAddresses(const std::vector<std::string>& addresses) {
  addresses_ = joined(addresses);
}

std::vector<std::string> WithBoundPorts(const std::vector<std::string>& addresses,
                                        const std::vector<uint16_t>& ports) {
  std::vector<std::string> bound;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const utils::Result<utils::HostPort> split = utils::SplitHostPort(addresses[i]);
    if (i >= ports.size() || !split.Ok()) {
      bound.push_back(addresses[i]);
      continue;
    }
    // The split's host is the text between the brackets of an IPv6 address, as written.
    const size_t host_end = addresses[i].size() - split->port.size() - 1;
    bound.push_back(addresses[i].substr(0, host_end) + ":" + std::to_string(ports[i]));
  }
  return bound;
}

std::unique_ptr<StatusReporter> StatusReporter::ForServiceManager(
    const std::vector<std::string>& addresses, const token::Manager& manager,
    const ClientRateLimit& limiter) {
  // Read once, by the thread that starts the service; nothing in the daemon sets the environment.
  const char* socket = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (socket == nullptr || *socket == '\0') return nullptr;
  return std::make_unique<StatusReporter>(addresses, manager, limiter,
                                          [address = std::string(socket)](const std::string& text) {
                                            (void)NotifyWithoutWaiting(address.c_str(), text);
                                          });
}

std::string StatusReporter::Text() const {
  std::string text = "serving ";
  text.append(addresses_)
      .append("; tokens: ")
      .append(std::to_string(manager_.Size()))
      .append(" live, ")
      .append(std::to_string(manager_.Issued()))
      .append(" issued; refused with 429: ")
      .append(std::to_string(limiter_.Refused()));
  return text;
}

std::string StatusReporter::ReadyMessage() {
  next_due_.store(clock_() + kPeriodNanos, std::memory_order_relaxed);
  return "READY=1\nSTATUS=" + Text();
}

void StatusReporter::maybeSend(int64_t now) {
  int64_t due = next_due_.load(std::memory_order_relaxed);
  // Of the requests that find the status due, the one whose exchange succeeds sends it; the
  // others see the new due instant and go on.
  if (now < due ||
      !next_due_.compare_exchange_strong(due, now + kPeriodNanos, std::memory_order_relaxed)) {
    return;
  }
  try {
    notify_("STATUS=" + Text());
  } catch (const std::bad_alloc&) {
    // Out of memory: the status is a courtesy, and the request must not fail for it.
  }
}

// The kernel adds the sender's credentials for a manager that asks for them (SO_PASSCRED), so a
// bare datagram says what sd_notify(0, ...) says.
bool NotifyWithoutWaiting(const char* address, std::string_view text) noexcept {
  const size_t length = std::strlen(address);
  sockaddr_un sa{};
  if ((address[0] != '/' && address[0] != '@') || length >= sizeof sa.sun_path) {
    try {
      return sd_notify(0, std::string(text).c_str()) > 0;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address, length);
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&sa),
                             socklen_t(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
  return n == ssize_t(text.size());
}

http::Handler RateLimitAndReport(ClientRateLimit& limiter, StatusReporter* status) {
  if (status == nullptr) return [&limiter](http::Context& ctx) { return limiter(ctx); };
  return [&limiter, status](http::Context& ctx) {
    http::StatusError err = limiter(ctx);
    status->OnRequest();
    return err;
  };
}

}  // namespace qor::server
