#include "http/context.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::http {
namespace {

TEST(PeerAddressTest, FormatsMappedAndNativeAddresses) {
  const PeerAddress v4 = PeerAddress::FromV4(127, 0, 0, 9);
  char text[48];
  EXPECT_EQ(std::string_view(text, v4.Format(text)), "127.0.0.9");
  PeerAddress v6;
  v6.bytes[0] = 0xfd, v6.bytes[2] = 0x0e, v6.bytes[3] = 0xc2;
  v6.bytes[14] = 0x02, v6.bytes[15] = 0x54;
  EXPECT_EQ(std::string_view(text, v6.Format(text)), "fd00:ec2::254");
}

}  // namespace
}  // namespace qor::http
