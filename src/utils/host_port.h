// The split of a listen address into host and port, shared by the listen list's check and the
// listener that binds it, so that both read an address the same way.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace qor::utils {

// Splits "host:port" or "[host]:port"; the port is whatever follows the last colon and may be
// empty, as may the host. On failure *host and *port are left untouched and the message is
// "address " + hostport + ": " + reason (the reason alone when hostport is empty), the reason being
// one of "missing port in address", "missing ']' in address", "too many colons in address",
// "unexpected '[' in address", "unexpected ']' in address".
utils::Error SplitHostPort(std::string_view hostport, std::string_view* host,
                           std::string_view* port);

}  // namespace qor::utils
