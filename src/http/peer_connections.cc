// Invariants, per shard: `slots` is empty or a power of two in size; every address with a count
// above 0 is in exactly one slot, reachable from its home slot (its hash modulo the size) without
// crossing a free slot; `used` counts the slots in use, at most half of them.
#include "http/peer_connections.h"

#include <sys/random.h>

#include <chrono>
#include <new>
#include <span>

namespace qor::http {
namespace {

// Unguessable where the kernel has entropy to give; otherwise still a key that differs from run
// to run, which keeps the table exact, only less hardened.
utils::SipKey drawKey(const void* self) noexcept {
  std::array<unsigned char, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) == ssize_t(bytes.size())) {
    return utils::SipKeyFromBytes(bytes);
  }
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return {uint64_t(ticks), uint64_t(reinterpret_cast<uintptr_t>(self))};
}

}  // namespace

PeerConnections::PeerConnections(uint32_t bound) : bound_(bound), key_(drawKey(this)) {}

uint64_t PeerConnections::hash(const PeerAddress& peer) const noexcept {
  return utils::SipHash<1, 3>(key_, peer.bytes);
}

size_t PeerConnections::find(const std::vector<Slot>& slots, const PeerAddress& peer,
                             uint64_t h) noexcept {
  const size_t mask = slots.size() - 1;
  size_t i = size_t(h) & mask;
  while (slots[i].count != 0 && !(slots[i].peer == peer)) i = (i + 1) & mask;
  return i;
}

// Builds the new slots before it gives up the old ones, so that a failed allocation leaves the
// shard as it was.
bool PeerConnections::resize(Shard& shard, size_t size) const noexcept {
  std::vector<Slot> grown;
  try {
    grown.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const Slot& slot : shard.slots) {
    if (slot.count != 0) grown[find(grown, slot.peer, hash(slot.peer))] = slot;
  }
  shard.slots.swap(grown);
  return true;
}

PeerConnections::Admitted PeerConnections::Admit(const PeerAddress& peer) noexcept {
  const uint64_t h = hash(peer);
  Shard& shard = shardOf(h);
  utils::MutexLock lock(shard.mu);
  if ((shard.used + 1) * 2 > shard.slots.size() &&
      !resize(shard, std::max(kMinSlots, shard.slots.size() * 2))) {
    return Admitted::kOutOfMemory;
  }
  Slot& slot = shard.slots[find(shard.slots, peer, h)];
  if (slot.count >= bound_) return Admitted::kAtBound;
  if (slot.count == 0) {
    slot.peer = peer;
    ++shard.used;
  }
  ++slot.count;
  return Admitted::kYes;
}

void PeerConnections::Release(const PeerAddress& peer) noexcept {
  const uint64_t h = hash(peer);
  Shard& shard = shardOf(h);
  utils::MutexLock lock(shard.mu);
  if (shard.slots.empty()) return;
  size_t i = find(shard.slots, peer, h);
  if (shard.slots[i].count == 0 || --shard.slots[i].count > 0) return;
  --shard.used;
  // Backward shift: each later slot of the run moves into the hole unless its home lies
  // cyclically in (hole, itself], where moving it would put it before its home.
  const size_t mask = shard.slots.size() - 1;
  for (size_t j = (i + 1) & mask; shard.slots[j].count != 0; j = (j + 1) & mask) {
    const size_t home = size_t(hash(shard.slots[j].peer)) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    shard.slots[i] = shard.slots[j];
    shard.slots[j].count = 0;
    i = j;
  }
  // A flood's table goes back with it; shrinking can only fail to allocate, and then it waits.
  if (shard.slots.size() > kMinSlots && shard.used * 8 < shard.slots.size()) {
    (void)resize(shard, shard.slots.size() / 2);
  }
}

uint32_t PeerConnections::Of(const PeerAddress& peer) const noexcept {
  const uint64_t h = hash(peer);
  Shard& shard = shardOf(h);
  utils::MutexLock lock(shard.mu);
  if (shard.slots.empty()) return 0;
  return shard.slots[find(shard.slots, peer, h)].count;
}

}  // namespace qor::http
