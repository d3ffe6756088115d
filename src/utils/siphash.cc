// Follows the reference implementation word for word: message words and the key are read
// little-endian whatever the host's byte order, and the last word carries the message length
// in its top byte.
#include "utils/siphash.h"

#include <bit>

namespace qor::utils {
namespace {

uint64_t readLittle64(const unsigned char* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void Round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  template <int C>
  void Compress(uint64_t m) noexcept {
    v3 ^= m;
    for (int i = 0; i < C; ++i) Round();
    v0 ^= m;
  }
};

}  // namespace

SipKey SipKeyFromBytes(std::span<const unsigned char, 16> bytes) noexcept {
  return {readLittle64(bytes.data()), readLittle64(bytes.data() + 8)};
}

template <int C, int D>
uint64_t SipHash(const SipKey& key, std::span<const unsigned char> message) noexcept {
  State s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
          key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
  const size_t whole = message.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.Compress<C>(readLittle64(message.data() + i));
  uint64_t last = uint64_t(message.size()) << 56;
  for (size_t i = whole; i < message.size(); ++i) last |= uint64_t(message[i]) << (8 * (i - whole));
  s.Compress<C>(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t SipHash<1, 3>(const SipKey&, std::span<const unsigned char>) noexcept;
template uint64_t SipHash<2, 4>(const SipKey&, std::span<const unsigned char>) noexcept;

}  // namespace qor::utils
