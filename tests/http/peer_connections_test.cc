#include "http/peer_connections.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

namespace qor::http {
namespace {

PeerAddress v4(uint32_t n) {
  return PeerAddress::FromV4(10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n));
}

// The table against a plain map, through enough addresses that every shard grows, wraps its
// probes round the end and shrinks again: a slot lost or found twice by the backward shift would
// show as a count that differs from the map's.
TEST(PeerConnectionsTest, CountsEveryAddressAsAMapWould) {
  PeerConnections table(3);
  std::map<uint32_t, uint32_t> model;
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that a failure replays.
  std::mt19937 random(20270104);
  for (int step = 0; step < 200000; ++step) {
    const uint32_t n = random() % 4096;
    if (random() % 2 == 0) {
      const PeerConnections::Admitted admitted = table.Admit(v4(n));
      if (model[n] < 3) {
        ASSERT_EQ(admitted, PeerConnections::Admitted::kYes) << "step " << step;
        ++model[n];
      } else {
        ASSERT_EQ(admitted, PeerConnections::Admitted::kAtBound) << "step " << step;
      }
    } else if (model[n] > 0) {
      table.Release(v4(n));
      --model[n];
    }
    if (step % 1000 == 0) {
      for (const auto& [address, count] : model) {
        ASSERT_EQ(table.Of(v4(address)), count) << "step " << step << ", address " << address;
      }
    }
  }
  for (const auto& [address, count] : model) {
    for (uint32_t i = 0; i < count; ++i) table.Release(v4(address));
  }
  for (uint32_t n = 0; n < 4096; ++n) ASSERT_EQ(table.Of(v4(n)), 0u);
}

// IPv4 and IPv6 addresses are keys of their own; a mapped IPv4 address is the IPv4 one.
TEST(PeerConnectionsTest, EachAddressHasItsOwnBound) {
  PeerConnections table(1);
  PeerAddress v6;
  v6.bytes[0] = 0xfd;
  v6.bytes[15] = 1;
  EXPECT_EQ(table.Admit(PeerAddress::FromV4(127, 0, 0, 1)), PeerConnections::Admitted::kYes);
  EXPECT_EQ(table.Admit(PeerAddress::FromV4(127, 0, 0, 1)), PeerConnections::Admitted::kAtBound);
  EXPECT_EQ(table.Admit(PeerAddress::FromV4(127, 0, 0, 2)), PeerConnections::Admitted::kYes);
  EXPECT_EQ(table.Admit(v6), PeerConnections::Admitted::kYes);
  EXPECT_EQ(table.Admit(v6), PeerConnections::Admitted::kAtBound);
  table.Release(v6);
  EXPECT_EQ(table.Admit(v6), PeerConnections::Admitted::kYes);
}

// Serving threads admit and release at once: no count is lost or taken twice, and none passes the
// bound.
TEST(PeerConnectionsTest, ThreadsThatAdmitAtOnceNeverPassTheBound) {
  constexpr uint32_t kBound = 8;
  PeerConnections table(kBound);
  std::vector<std::thread> threads;
  std::atomic<int> over{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PeerAddress> held;
      for (int i = 0; i < 20000; ++i) {
        const PeerAddress peer = v4(uint32_t(i % 16));
        if (table.Admit(peer) == PeerConnections::Admitted::kYes) held.push_back(peer);
        if (table.Of(peer) > kBound) ++over;
        if (held.size() > size_t(t) + 4) {
          table.Release(held.front());
          held.erase(held.begin());
        }
      }
      for (const PeerAddress& peer : held) table.Release(peer);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(over.load(), 0);
  for (uint32_t n = 0; n < 16; ++n) EXPECT_EQ(table.Of(v4(n)), 0u);
}

}  // namespace
}  // namespace qor::http
