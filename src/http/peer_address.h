// PeerAddress: a client's IP address, the key of everything the daemon counts per client (its
// connections, its rate limit).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor::http {

// A peer's IP address: 16 bytes, IPv4 addresses (also those that reach an IPv6 socket as
// IPv4-mapped addresses) in the mapped form ::ffff:a.b.c.d, so that one machine has one key.
struct PeerAddress {
  // The address a.b.c.d, in its mapped form.
  static PeerAddress FromV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept {
    PeerAddress peer;
    peer.bytes[10] = peer.bytes[11] = 0xff;
    peer.bytes[12] = a, peer.bytes[13] = b, peer.bytes[14] = c, peer.bytes[15] = d;
    return peer;
  }

  std::array<uint8_t, 16> bytes{};
  bool IsV4() const noexcept;
  // Dotted decimal for IPv4, RFC 5952 text for IPv6. Writes at most 46 bytes; returns the length.
  size_t Format(char* out) const noexcept;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace qor::http
