// The one-line status systemd shows under "Status:" in `systemctl status`, sent as STATUS= with
// sd_notify.
//
// The text: "serving ADDRESS ...; tokens: L live, I issued; refused with 429: R", where L is the
// token store's size (expired tokens count until its once-a-minute sweep drops them), I the
// tokens issued and R the requests refused by the rate limit since start.
//
// It is refreshed only while requests arrive, never from a timer, so that an idle daemon never
// wakes up: the first request at or after the instant due sends the text, and makes the next one
// due kStatusPeriod later. A status can thus lag by one period, and stays as it was once requests
// stop. The request path pays a read of the coarse monotonic clock and one comparison; the one
// request that finds the status due and wins the exchange of the next due instant formats the
// text and makes the system call.
//
// Thread-safe: OnRequest may be called from any number of threads at once; the notifier and the
// clock must be safe to call from any thread (only one calls the notifier at a time, as long as a
// send takes less than a period).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "server/rate_limiter.h"
#include "token/manager.h"

namespace qor::server {

// At most one status per period: systemctl is read by people, a few seconds stale is current.
inline constexpr std::chrono::seconds kStatusPeriod{5};

class StatusReporter {
 public:
  // Sends one notification text ("STATUS=...") to the service manager.
  using Notifier = std::function<void(const std::string&)>;
  // The monotonic clock, in nanoseconds; tests replace it.
  using Clock = std::function<int64_t()>;

  // `manager` and `limiter` must outlive the reporter. The first request sends a status at once.
  StatusReporter(const std::vector<std::string>& addresses, const token::Manager& manager,
                 const ClientRateLimit& limiter, Notifier notify, Clock clock = {});

  // A reporter that sends through sd_notify, or none when the process was not started with
  // NOTIFY_SOCKET (no service manager listens: then the request path does nothing at all).
  static std::unique_ptr<StatusReporter> ForServiceManager(
      const std::vector<std::string>& addresses, const token::Manager& manager,
      const ClientRateLimit& limiter);

  // The addresses the status names, in place of those it was made with: the listeners' as bound,
  // once they are (WithBoundPorts). Before serving, on the thread that made the reporter.
  void SetAddresses(const std::vector<std::string>& addresses);

  // The text of the status now, without "STATUS=".
  std::string Text() const;
  // "READY=1\nSTATUS=...": readiness with the first status; the next one is due a period later.
  std::string ReadyMessage();

  // Called once per request that reaches the route table.
  void OnRequest() {
    const int64_t now = clock_();
    if (now >= next_due_.load(std::memory_order_relaxed)) maybeSend(now);
  }

 private:
  void maybeSend(int64_t now);

  std::string addresses_;
  const token::Manager& manager_;
  const ClientRateLimit& limiter_;
  const Notifier notify_;
  const Clock clock_;
  std::atomic<int64_t> next_due_{0};  // a clock reading; 0: at once
};

// The listen addresses with the port each listener was bound to in place of the one written
// ("127.0.0.1:0" listening on 8080 reads "127.0.0.1:8080"), in order; an address whose port
// cannot be split off, or that has no port given, stays as it is.
std::vector<std::string> WithBoundPorts(const std::vector<std::string>& addresses,
                                        const std::vector<uint16_t>& ports);

// Sends `text` as one datagram to the service manager's socket `address` (NOTIFY_SOCKET's value: a
// path, or "@name" for an abstract one) and never waits: a manager that reads nothing for a while
// fills its queue, and the request that finds the status due must not stall its serving thread
// until the manager reads again. False when the text was not sent (no such socket, a full queue).
// Any other form of address goes to sd_notify, which may wait.
bool NotifyWithoutWaiting(const char* address, std::string_view text) noexcept;

// The handler Start installs in front of every route: the rate limit, then (when `status` is not
// null) the status, once the request has its answer, so that the counts include it.
http::Handler RateLimitAndReport(ClientRateLimit& limiter, StatusReporter* status);

}  // namespace qor::server
