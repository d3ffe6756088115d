// PeerConnections: how many connections each client address holds, across every listener, and
// the bound on that.
//
// Without a bound per address, one client could open connections until the listener's cap is
// reached and every other client is answered 503: four addresses sufficed. With one, filling the
// cap takes hundreds of addresses. Every process of the host reaches the daemon from one address
// (the metadata address itself: the kernel gives a local destination as its own source), so the
// bound must hold all of them at once; see kMaxConnectionsPerPeer.
//
// The table holds an entry only while its address holds a connection, so its size is bounded by
// the connections served. Addresses are chosen by clients, so the table is keyed by SipHash under
// a secret drawn when it is made: nobody can make addresses collide to lengthen the probes.
//
// Thread-safe: the table is split into shards by hash, each behind a lock of its own, held only
// for one probe. Admit() and Release() cost one hash and one short hold, per connection, never
// per request; neither allocates but when a shard grows or shrinks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/peer_address.h"
#include "utils/mutex.h"
#include "utils/siphash.h"
#include "utils/thread_annotations.h"

namespace qor::http {

// Connections one client address may hold at once; the next is answered 503 and closed, as at the
// listener's cap. The busiest client is the host itself, all of whose processes share its
// address: a keep-alive connection each for a few hundred of them fits, and the 5 requests a
// second the rate limit allows the address give no use for many more. A host whose processes
// hold more gets the 503 for the rest. One address cannot fill a listener's cap of 262144; 512
// addresses can, and any local user has as many as 127/8 holds: the bound stops one client and
// a handful, the cap stops the rest.
inline constexpr uint32_t kMaxConnectionsPerPeer = 512;

class PeerConnections {
 public:
  // `bound` is the most one address may hold (tests lower it).
  explicit PeerConnections(uint32_t bound = kMaxConnectionsPerPeer);
  PeerConnections(const PeerConnections&) = delete;
  PeerConnections& operator=(const PeerConnections&) = delete;

  enum class Admitted {
    kYes,          // counted: Release() it when the connection ends
    kAtBound,      // the address holds `bound` already: refuse the connection
    kOutOfMemory,  // the table could not grow: refuse, and wait for memory
  };
  Admitted Admit(const PeerAddress& peer) noexcept;
  // Gives back a connection that Admit() counted.
  void Release(const PeerAddress& peer) noexcept;

  // The connections `peer` holds now.
  uint32_t Of(const PeerAddress& peer) const noexcept;

 private:
  // A slot is free while its count is 0.
  struct Slot {
    PeerAddress peer;
    uint32_t count = 0;
  };
  // Linear probing with backward-shift deletion, so that no tombstone lengthens a probe. The
  // slots grow by doubling past half full and shrink past an eighth, down to kMinSlots.
  struct alignas(64) Shard {
    mutable utils::Mutex mu;
    std::vector<Slot> slots GUARDED_BY(mu);
    size_t used GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 16;
  static constexpr size_t kMinSlots = 16;

  uint64_t hash(const PeerAddress& peer) const noexcept;
  Shard& shardOf(uint64_t h) const noexcept { return shards_[h >> 60]; }
  static size_t find(const std::vector<Slot>& slots, const PeerAddress& peer, uint64_t h) noexcept;
  bool resize(Shard& shard, size_t size) const noexcept REQUIRES(shard.mu);

  const uint32_t bound_;
  const utils::SipKey key_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace qor::http
