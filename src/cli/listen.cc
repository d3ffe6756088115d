#include "cli/listen.h"

#include "utils/host_port.h"
#include "utils/space.h"

namespace qor::cli {

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = utils::LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = utils::TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

utils::Result<ListenList> parseListenAddresses(std::string_view text) {
  if (text.empty()) return utils::Error("listen address cannot be empty");

  ListenList list;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view element = TrimSpace(text.substr(0, comma));
    if (element.empty()) return utils::Error("empty address found in the list");
    std::string quoted(1, '\'');
    quoted.append(element).push_back('\'');

    const utils::Result<utils::HostPort> split = utils::SplitHostPort(element);
    if (!split.Ok()) {
      return utils::Error::Wrap(
          "invalid address " + quoted + ": " + std::string(split.Failure().Message()),
          split.Failure());
    }
    if (split->host.empty()) return utils::Error("empty host in address " + quoted);
    if (split->port.empty()) return utils::Error("empty port in address " + quoted);
    list.addresses.emplace_back(element);
    list.hosts.emplace_back(split->host);

    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace qor::cli
