// The split follows Go's net.SplitHostPort test for test, in the same order, because the reason
// a malformed element is rejected is printed to the operator and must not depend on which of
// several faults was looked at first.
#include "utils/host_port.h"

#include <string>

namespace qor::utils {
namespace {

Error addressError(std::string_view hostport, std::string_view reason) {
  if (hostport.empty()) return Error(std::string(reason));
  std::string message = "address ";
  message.append(hostport);
  message.append(": ");
  message.append(reason);
  return Error(std::move(message));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  constexpr auto kNone = std::string_view::npos;

  const size_t last_colon = hostport.rfind(':');
  if (last_colon == kNone) return addressError(hostport, kMissingPort);

  std::string_view host_part;
  // Where the "unexpected '['" and "unexpected ']'" scans start: past the brackets that belong.
  size_t open_scan = 0;
  size_t close_scan = 0;
  if (hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == kNone) return addressError(hostport, "missing ']' in address");
    if (close + 1 == hostport.size()) return addressError(hostport, kMissingPort);
    if (close + 1 != last_colon) {
      return addressError(hostport, hostport[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host_part = hostport.substr(1, close - 1);
    open_scan = 1;
    close_scan = close + 1;
  } else {
    host_part = hostport.substr(0, last_colon);
    if (host_part.find(':') != kNone) return addressError(hostport, kTooManyColons);
  }
  if (hostport.find('[', open_scan) != kNone) {
    return addressError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', close_scan) != kNone) {
    return addressError(hostport, "unexpected ']' in address");
  }
  return HostPort{host_part, hostport.substr(last_colon + 1)};
}

}  // namespace qor::utils
