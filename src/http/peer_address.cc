#include "http/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qor::http {

bool PeerAddress::IsV4() const noexcept {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

size_t PeerAddress::Format(char* out) const noexcept {
  // inet_ntop writes RFC 5952 text for IPv6 (lower case, longest zero run compressed).
  if (IsV4()) {
    if (inet_ntop(AF_INET, bytes.data() + 12, out, INET_ADDRSTRLEN) == nullptr) return 0;
  } else {
    if (inet_ntop(AF_INET6, bytes.data(), out, INET6_ADDRSTRLEN) == nullptr) return 0;
  }
  return std::strlen(out);
}

}  // namespace qor::http
