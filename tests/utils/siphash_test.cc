#include "utils/siphash.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qor::utils {
namespace {

std::vector<unsigned char> ascendingBytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

SipKey referenceKey() {
  const std::vector<unsigned char> bytes = ascendingBytes(16);
  return SipKeyFromBytes(std::span<const unsigned char, 16>(bytes.data(), 16));
}

// The reference test vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(SipHashTest, MatchesTheReferenceVectors) {
  struct Case {
    const char* label;
    size_t length;
    uint64_t expected;
  };
  const Case cases[] = {
      {"empty", 0, 0x726fdb47dd0e0e31ull},
      {"one byte", 1, 0x74f839c593dc67fdull},
      {"seven bytes", 7, 0xab0200f58b01d137ull},
      {"one word", 8, 0x93f5f5799a932462ull},
      {"fifteen bytes", 15, 0xa129ca6149be45e5ull},
      {"two words, an address's length", 16, 0x3f2acc7f57c29bdbull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ((SipHash<2, 4>(referenceKey(), ascendingBytes(c.length))), c.expected);
  }
}

// The reduced variant shares rounds and padding with the reference one, which its vectors pin
// down; what is left to show is that the key takes part, down to a single bit.
TEST(SipHashTest, EveryKeyBitChangesTheValue) {
  const std::vector<unsigned char> message = ascendingBytes(16);
  const SipKey key = referenceKey();
  const uint64_t base = SipHash<1, 3>(key, message);
  EXPECT_NE(base, (SipHash<2, 4>(key, message)));
  for (int bit = 0; bit < 128; ++bit) {
    SCOPED_TRACE(bit);
    SipKey flipped = key;
    flipped[bit / 64] ^= uint64_t{1} << (bit % 64);
    EXPECT_NE((SipHash<1, 3>(flipped, message)), base);
  }
}

}  // namespace
}  // namespace qor::utils
