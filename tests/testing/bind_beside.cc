#include "testing/bind_beside.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor::fakes {

const std::vector<BindAttempt>& BindAttempts() {
  static const std::vector<BindAttempt> kAttempts = {
      {"no option", false, false, false},
      {"SO_REUSEADDR", true, false, false},
      {"SO_REUSEPORT", false, true, false},
      {"SO_REUSEADDR and SO_REUSEPORT", true, true, false},
      {"both, and a reuseport program that picks its own socket", true, true, true},
  };
  return kAttempts;
}

int BindBeside(const std::string& host, uint16_t port, const BindAttempt& attempt) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return EINVAL;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  int err = 0;
  if (attempt.reuse_address) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (attempt.reuse_port) (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (attempt.reuseport_program) {
    sock_filter pick_first[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, pick_first};
    (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 16) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

}  // namespace qor::fakes
