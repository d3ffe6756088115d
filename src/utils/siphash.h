// SipHash, the keyed hash for tables whose keys a client chooses: without the 128-bit key, nobody
// can pick inputs that share a value, so no chosen set of keys piles up in one bucket.
//
// SipHash<C, D> runs C compression rounds per 8-byte word and D finalisation rounds (Aumasson and
// Bernstein). SipHash<2, 4> is the reference variant with published test vectors; SipHash<1, 3>
// keeps enough margin against hash flooding at about half the cost, and is what the tables use.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qor::utils {

// The two 64-bit halves of the key, k0 from key bytes 0-7 and k1 from 8-15, little-endian.
using SipKey = std::array<uint64_t, 2>;

// The key read from 16 bytes as the reference reads them.
SipKey SipKeyFromBytes(std::span<const unsigned char, 16> bytes) noexcept;

template <int C, int D>
uint64_t SipHash(const SipKey& key, std::span<const unsigned char> message) noexcept;

extern template uint64_t SipHash<1, 3>(const SipKey&, std::span<const unsigned char>) noexcept;
extern template uint64_t SipHash<2, 4>(const SipKey&, std::span<const unsigned char>) noexcept;

}  // namespace qor::utils
