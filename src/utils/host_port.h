// The split of a listen address into host and port, shared by the listen list's check and the
// listener that binds it, so that both read an address the same way.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace qor::utils {

// The two parts of a "host:port" text, pointing into it.
struct HostPort {
  std::string_view host;  // without the square brackets of an IPv6 host
  std::string_view port;
};

// Splits "host:port" or "[host]:port"; the port is whatever follows the last colon and may be
// empty, as may the host. The failure's message is "address " + hostport + ": " + reason (the
// reason alone when hostport is empty), the reason being one of "missing port in address",
// "missing ']' in address", "too many colons in address", "unexpected '[' in address",
// "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace qor::utils
