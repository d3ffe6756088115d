// bind_beside HOST PORT: tries every way another program could join a listening address
// (testing/bind_beside.h) and says which worked. Exit status 0 when every attempt failed with
// "address already in use", 1 when one did not, 2 on bad arguments. Run as root in a private
// network namespace by tests/e2e/takeover_test.sh, beside the daemon.
#include "testing/bind_beside.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const auto port = uint16_t(std::strtoul(argv[2], nullptr, 10));
  int status = 0;
  for (const qor::fakes::BindAttempt& attempt : qor::fakes::BindAttempts()) {
    const int err = qor::fakes::BindBeside(host, port, attempt);
    if (err == EADDRINUSE) {
      std::printf("ok: %s:%u with %s: %s\n", argv[1], unsigned(port), attempt.label,
                  std::strerror(err));
    } else {
      std::printf("FAIL: %s:%u with %s: %s\n", argv[1], unsigned(port), attempt.label,
                  err == 0 ? "bound and listening beside the daemon" : std::strerror(err));
      status = 1;
    }
  }
  return status;
}
