// Feeds arbitrary bytes to the listen-list parser and to the host:port split, and checks what
// their callers rely on: a successful list is non-empty, parallel, trimmed and made of elements
// that split again into the same host; a failed one leaves nothing behind; a successful split
// rebuilds the input exactly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/listen.h"
#include "utils/host_port.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

void checkList(std::string_view text) {
  const qor::utils::Result<qor::cli::ListenList> parsed = qor::cli::parseListenAddresses(text);
  if (!parsed.Ok()) {
    const std::string_view message = parsed.Failure().Message();
    check((message == "listen address cannot be empty") == text.empty());
    check(message == "listen address cannot be empty" ||
          message == "empty address found in the list" ||
          startsWithAny(message, {"invalid address '", "empty host in address '",
                                  "empty port in address '"}));
    return;
  }
  const qor::cli::ListenList& list = *parsed;
  const size_t elements = static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  check(list.addresses.size() == elements && list.hosts.size() == elements);
  for (size_t i = 0; i < elements; ++i) {
    const std::string& address = list.addresses[i];
    const std::string& host = list.hosts[i];
    check(!address.empty() && qor::cli::TrimSpace(address) == address);
    check(address.find(',') == std::string::npos && text.find(address) != std::string_view::npos);
    check(!host.empty() && address.find(host) != std::string::npos);
    const qor::utils::Result<qor::utils::HostPort> split = qor::utils::SplitHostPort(address);
    check(split.Ok() && split->host == host && !split->port.empty());
  }
}

void checkSplit(std::string_view text) {
  const qor::utils::Result<qor::utils::HostPort> split = qor::utils::SplitHostPort(text);
  if (!split.Ok()) {
    const std::string_view message = split.Failure().Message();
    const std::string prefix = "address " + std::string(text) + ": ";
    check(text.empty() ? message == "missing port in address" : message.starts_with(prefix));
    return;
  }
  const std::string_view host = split->host, port = split->port;
  check(host.find_first_of("[]") == std::string_view::npos);
  check(port.find_first_of("[]:") == std::string_view::npos);
  const std::string plain = std::string(host) + ":" + std::string(port);
  const std::string bracketed = "[" + std::string(host) + "]:" + std::string(port);
  check(text == (text.starts_with('[') ? bracketed : plain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkList(text);
  checkSplit(text);
  return 0;
}
