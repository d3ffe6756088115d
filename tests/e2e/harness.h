// End-to-end harness: runs the built qor-imds binary as a child process and talks to it
// with raw bytes over loopback TCP.
//
// Contract:
// - `RunToCompletion` starts the binary with the given arguments, waits for it to end (killing
//   it by its PID after the timeout) and returns its exit status and both output streams;
//   `RunProgram` does the same for another program, such as the health check.
// - `Daemon` starts the binary, waits up to a bounded time until the start-up banners name
//   the bound ports, and in its destructor ends the process by its PID: SIGTERM, then SIGKILL
//   after a bounded wait. Its output goes to unlinked temporary files that it owns.
// - Both fail the running test when the daemon's standard error holds a sanitizer's report.
// - `Client` is the tests' one loopback client (testing/loopback_client.h).
// - `NextClientAddress` hands out a distinct 127.x.y.z per call, so that each test owns its
//   own rate-limit allowance on the daemon.
// - `DaemonTest` is a fixture with one daemon per test suite, listening on 127.0.0.1:0 and, where
//   the host has an IPv6 loopback address, on [::1]:0; IPv6 cases skip themselves without one.
// Nothing here is thread-safe; tests drive it from one thread.
#ifndef QOR_TESTS_E2E_HARNESS_H_
#define QOR_TESTS_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/loopback_client.h"
#include "testing/requests.h"

namespace qor::e2e {

using std::chrono::milliseconds;

struct RunResult {
  bool exited = false;     // ended by itself within the timeout
  int exit_status = -1;    // valid when `exited` and not `signalled`
  bool signalled = false;  // ended by a signal
  std::string out;
  std::string err;
};

// How the binary is started, beyond its arguments and environment.
struct Launch {
  std::vector<int> closed;           // standard descriptors (0, 1, 2) to start it without
  std::vector<std::string> wrapper;  // a command to run it through, such as {"/usr/bin/env", ...}
};

// Environment entries ("NAME=value") replace those of the same name inherited from the test.
RunResult RunToCompletion(const std::vector<std::string>& args, milliseconds timeout,
                          const std::vector<std::string>& env = {}, const Launch& launch = {});

// The health check as built beside the daemon.
inline constexpr const char* kCheckBinary = QOR_IMDS_CHECK_BINARY;

// As RunToCompletion, for `program` in place of the daemon.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     milliseconds timeout);

// True when a socket can be bound to [::1]; some hosts and containers have no IPv6 loopback.
bool HasIPv6Loopback();

class Daemon {
 public:
  // Starts the binary and waits until `listeners` banners have appeared (at most 10 s).
  Daemon(const std::vector<std::string>& args, int listeners,
         const std::vector<std::string>& env = {}, const Launch& launch = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended (it is reaped when it has).
  bool Running();
  // Sends `sig` and waits up to `limit` for the process to end of it; true when it did.
  bool EndsOn(int sig, milliseconds limit);
  int port_v4() const { return port_v4_; }  // 0 when no IPv4 loopback banner was seen
  int port_v6() const { return port_v6_; }  // 0 when no IPv6 loopback banner was seen
  // The port the metrics listener's banner names, waiting up to `limit` for it to appear (it
  // follows the metadata listeners'); 0 when it does not.
  int MetricsPort(milliseconds limit = milliseconds(5000)) const;
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool ready_ = false;
  int port_v4_ = 0;
  int port_v6_ = 0;
};

using fakes::kIoTimeout;
using fakes::Response;
// The end-to-end tests' name for the one loopback client.
using Client = fakes::LoopbackClient;

// A distinct loopback source address per call within this process.
std::string NextClientAddress();

using fakes::Request;

// Checks what every answer shares: the status line, Date first and in IMF-fixdate, then
// Content-Type (when the body is not empty), then Content-Length matching the body
// (unless `head_request`), no Server header, and Connection, if any, last.
void ExpectAnswerShape(const Response& response, bool head_request = false);

// The value of "X-Ratelimit-Remaining", or -1 when absent or not a number.
int Remaining(const Response& response);

class DaemonTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static const Daemon& daemon() { return *daemon_; }
  // A fresh connection to the IPv4 listener from a fresh source address, or from `source`.
  static std::unique_ptr<Client> Connect4(const std::string& source = "");
  // Only where HasIPv6Loopback().
  static std::unique_ptr<Client> Connect6();
  // Sends `request` on a fresh IPv4 connection and reads its answer.
  static std::optional<Response> Exchange(const std::string& request, bool head_request = false);

 private:
  static std::unique_ptr<Daemon> daemon_;
};

}  // namespace qor::e2e

#endif  // QOR_TESTS_E2E_HARNESS_H_
