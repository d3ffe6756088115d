// The split follows Go's net.SplitHostPort test for test, in the same order, because the reason
// a malformed element is rejected is printed to the operator and must not depend on which of
// several faults was looked at first.
#include "cli/listen.h"

#include "utils/space.h"

namespace qor::cli {
namespace {

utils::Error addressError(std::string_view hostport, std::string_view reason) {
  if (hostport.empty()) return utils::Error(std::string(reason));
  std::string message = "address ";
  message.append(hostport);
  message.append(": ");
  message.append(reason);
  return utils::Error(std::move(message));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = utils::LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = utils::TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

utils::Error SplitHostPort(std::string_view hostport, std::string_view* host,
                           std::string_view* port) {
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
  *host = host_part;
  *port = hostport.substr(last_colon + 1);
  return {};
}

utils::Error parseListenAddresses(std::string_view text, ListenList* out) {
  out->addresses.clear();
  out->hosts.clear();
  if (text.empty()) return utils::Error("listen address cannot be empty");

  ListenList list;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view element = TrimSpace(text.substr(0, comma));
    if (element.empty()) return utils::Error("empty address found in the list");
    std::string quoted(1, '\'');
    quoted.append(element).push_back('\'');

    std::string_view host;
    std::string_view port;
    if (utils::Error err = SplitHostPort(element, &host, &port)) {
      return utils::Error("invalid address " + quoted + ": " + std::string(err.Message()));
    }
    if (host.empty()) return utils::Error("empty host in address " + quoted);
    if (port.empty()) return utils::Error("empty port in address " + quoted);
    list.addresses.emplace_back(element);
    list.hosts.emplace_back(host);

    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *out = std::move(list);
  return {};
}

}  // namespace qor::cli
