// TcpInfoCalls: the serving loop's kernel calls with TCP_INFO given as a test chooses: whole, as
// the kernel gives it; short, one int of it, as qemu's user mode copies it; or refused. A
// listening socket's accept queue length lies past that first int, so only a whole one says how
// many connections wait. Every other call goes through. For the HTTP layer's tests only
// (header-only: it uses the layer's seam, which the helpers' library may not link).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/system_calls.h"

namespace qor::fakes {

class TcpInfoCalls : public http::SystemCallsWrapper {
 public:
  enum class Given { kWhole, kOneInt, kRefused };

  explicit TcpInfoCalls(Given given) noexcept : given_(given) {}

  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) noexcept override {
    if (level != IPPROTO_TCP || name != TCP_INFO || given_ == Given::kWhole) {
      return SystemCallsWrapper::GetSockOpt(fd, level, name, value, length);
    }
    if (given_ == Given::kRefused) {
      errno = ENOPROTOOPT;
      return -1;
    }
    tcp_info whole{};
    socklen_t whole_length = sizeof whole;
    if (const int rc = SystemCallsWrapper::GetSockOpt(fd, level, name, &whole, &whole_length)) {
      return rc;
    }
    *length = std::min<socklen_t>(*length, sizeof(int));
    std::memcpy(value, &whole, *length);
    return 0;
  }

 private:
  const Given given_;
};

}  // namespace qor::fakes
