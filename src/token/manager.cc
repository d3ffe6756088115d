// Invariants: every key in `tokens_` is the SHA-256 digest of a text this store handed out, and
// its expiry is the one computed when it was issued; an entry's expiry is never changed after it
// is stored, and its mark of having been presented is never cleared. `tokens_` never holds more
// than `capacity_` entries. Every entry not marked presented is in the queue (`queue_`'s links),
// in the order the entries were stored; a marked one may be too, until a writer takes it out. An
// entry is taken out of the queue before it leaves the table. The lock is held only around map
// and queue operations; hashing and clock readings stay outside it so that a slow hash or clock
// never stalls other request threads.
#include "token/manager.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <tuple>

#include "utils/clamp.h"
#include "utils/memory.h"

namespace qor::token {
namespace {

// 256 bits: far beyond guessing, and 32 bytes encode to a whole 43-character text.
constexpr size_t kRandomBytes = 32;
constexpr size_t kTokenChars = (kRandomBytes * 8 + 5) / 6;
static_assert(kTokenChars == 43);

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64UrlUnpadded(std::span<const unsigned char> in) {
  std::string out;
  out.reserve((in.size() * 8 + 5) / 6);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out.push_back(kBase64Url[v >> 18 & 63]);
    out.push_back(kBase64Url[v >> 12 & 63]);
    out.push_back(kBase64Url[v >> 6 & 63]);
    out.push_back(kBase64Url[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out.push_back(kBase64Url[v >> 18 & 63]);
    out.push_back(kBase64Url[v >> 12 & 63]);
    if (rest == 2) out.push_back(kBase64Url[v >> 6 & 63]);
  }
  return out;
}

// SHA-256 of `text` into `out`, without touching the heap: Validate runs on every request.
// OpenSSL 3.0's EVP layer frees and reallocates its provider context on every digest init, even
// on a reused EVP_MD_CTX, so the low-level interface is the allocation-free one; it is deprecated
// but present throughout 3.x and runs the same hardware-accelerated code. SHA256_Final wipes the
// buffered input from the context itself.
bool sha256(std::string_view text, TokenKey& out) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  return SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, text.data(), text.size()) == 1 &&
         SHA256_Final(out.data(), &ctx) == 1;
#pragma GCC diagnostic pop
}

}  // namespace

std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::now();
}

std::string ToHex(const TokenKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (unsigned char b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

utils::Result<_token> generateToken(const RandomSource& random) {
  std::array<unsigned char, kRandomBytes> raw{};
  if (!random(raw)) return utils::Error("failed to read random bytes");
  _token made;
  made.Token = base64UrlUnpadded(raw);
  // The text carries all the entropy from here on; the raw bytes need not outlive this call.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!sha256(made.Token, made.HashedToken)) return utils::Error("failed to hash token");
  return made;
}

size_t Manager::KeyHash::operator()(const TokenKey& key) const noexcept {
  size_t h;
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

Manager::Manager(RandomSource random, Clock clock, size_t capacity)
    : random_(std::move(random)),
      clock_(std::move(clock)),
      capacity_(capacity),
      queue_(std::piecewise_construct, std::tuple<>(), std::tuple<>()) {
  utils::WriterLock lock(mu_);
  queue_.second.older = queue_.second.newer = &queue_;
}

// The newest end of the queue.
void Manager::enqueue(Item& item) {
  Item& newest = *queue_.second.older;
  item.second.older = &newest;
  item.second.newer = &queue_;
  newest.second.newer = &item;
  queue_.second.older = &item;
}

void Manager::dequeue(Item& item) {
  if (item.second.older == nullptr) return;
  item.second.older->second.newer = item.second.newer;
  item.second.newer->second.older = item.second.older;
  item.second.older = item.second.newer = nullptr;
}

// Presented entries met on the way leave the queue for good: they stay until they expire, and
// the sweep frees them then. An expired entry is taken whatever its mark, since no Validate can
// accept it again.
Manager::Table::node_type Manager::makeRoom(std::chrono::steady_clock::time_point now,
                                            bool& let_go) {
  for (size_t steps = 0; steps < kMaxQueueSteps; ++steps) {
    Item* oldest = queue_.second.newer;
    if (oldest == &queue_) break;
    dequeue(*oldest);
    const bool expired = oldest->second.expiry <= now;
    if (!expired && oldest->second.presented.load(std::memory_order_relaxed)) continue;
    let_go = !expired;
    return tokens_.extract(oldest->first);
  }
  return {};
}

utils::Result<Manager::Created> Manager::Create(int64_t ttl_seconds) {
  const int64_t ttl = utils::Clamp(ttl_seconds, minTTLSeconds, maxTTLSeconds);
  utils::Result<_token> generated = generateToken(random_);
  if (!generated.Ok()) return generated.Failure();
  _token& made = *generated;
  const auto now = clock_();
  const auto expiry = now + std::chrono::seconds(ttl);
  bool let_go = false, full = false;
  {
    utils::WriterLock lock(mu_);
    if (tokens_.size() < capacity_) {
      const auto [it, inserted] = tokens_.try_emplace(made.HashedToken);
      it->second.expiry = expiry;
      if (inserted) enqueue(*it);
    } else if (const auto it = tokens_.find(made.HashedToken); it != tokens_.end()) {
      it->second.expiry = expiry;
    } else if (Table::node_type node = makeRoom(now, let_go); !node.empty()) {
      // The entry let go becomes the new one: at the bound a token costs no allocation, and
      // the table's size, so its bucket array, stays as it is.
      node.key() = made.HashedToken;
      node.mapped().expiry = expiry;
      node.mapped().presented.store(false, std::memory_order_relaxed);
      enqueue(*tokens_.insert(std::move(node)).position);
    } else {
      full = true;
    }
  }
  if (full || let_go) {
    (full ? refused_ : let_go_).fetch_add(1, std::memory_order_relaxed);
    hooks_.BoundReached();
  }
  if (full) return Created{.text = {}, .expiry = {}, .full = true};
  issued_.fetch_add(1, std::memory_order_relaxed);
  hooks_.SweepDue();
  return Created{std::move(made.Token), expiry};
}

bool Manager::Validate(std::string_view token) const {
  if (token.empty()) return false;
  TokenKey key;
  if (!sha256(token, key)) return false;
  std::chrono::steady_clock::time_point expiry;
  {
    utils::ReaderLock lock(mu_);
    const auto it = tokens_.find(key);
    if (it == tokens_.end()) return false;
    expiry = it->second.expiry;
    // Loaded first, so that only the first presentation writes to the entry's line.
    std::atomic<bool>& presented = it->second.presented;
    if (!presented.load(std::memory_order_relaxed)) {
      presented.store(true, std::memory_order_relaxed);
    }
  }
  return clock_() < expiry;
}

// After a burst the table keeps the bucket array of its largest size, and the allocator the
// entries' memory: a sweep that dropped many gives both back. The allocator first, outside the
// lock: the first large allocation after a million frees makes it merge them all, which would
// otherwise happen inside the rehash, under the lock, for the best part of 200 ms. Rehashing
// moves every entry left, so it runs only while few are left, and it is one short hold.
void Manager::Cleanup() {
  Dropped dropped;
  dropped.reserve(2 * kCleanupSliceBuckets);
  size_t freed = 0;
  for (size_t cursor = 0;;) {
    const bool more = CleanupSlice(cursor, dropped);
    freed += dropped.size();
    dropped.clear();
    if (!more) break;
  }
  if (freed < utils::kReleaseAfterFreed) return;
  dropped.shrink_to_fit();
  utils::ReleaseFreedMemory();
  utils::WriterLock lock(mu_);
  if (utils::WorthShrinking(tokens_.size(), tokens_.bucket_count())) tokens_.rehash(0);
}

// The sweep walks the table by bucket number, a slice per hold, so the cursor is all it keeps
// between holds. Extracting never rehashes and leaves every other entry's iterators valid, so
// the walk within a slice is safe. Between holds a Create may rehash: the bucket count grows and
// entries move to other buckets. The cursor is then a position in the new table, and an entry
// that moved behind it waits for the next Cleanup while one that moved ahead of it is visited a
// second time; neither harms, because visiting decides only on the entry's own expiry. The
// cursor is checked against the bucket count of each hold, so it never indexes past the table,
// and the sweep ends once it passes the count of the table as it then is.
bool Manager::CleanupSlice(size_t& cursor, Dropped& dropped) {
  // Read before locking: an entry at or past this instant is already refused by every Validate
  // that could still look it up, because their clock readings come later.
  const auto now = clock_();
  utils::WriterLock lock(mu_);
  const size_t end = std::min(tokens_.bucket_count(), cursor + kCleanupSliceBuckets);
  for (; cursor < end; ++cursor) {
    for (auto it = tokens_.begin(cursor); it != tokens_.end(cursor);) {
      Item& item = *it++;
      const bool expired = item.second.expiry <= now;
      if (expired || item.second.presented.load(std::memory_order_relaxed)) dequeue(item);
      if (expired) dropped.push_back(tokens_.extract(item.first));
    }
  }
  return cursor < tokens_.bucket_count();
}

size_t Manager::Size() const {
  utils::ReaderLock lock(mu_);
  return tokens_.size();
}

size_t Manager::Buckets() const {
  utils::ReaderLock lock(mu_);
  return tokens_.bucket_count();
}

std::unique_ptr<Manager> New() {
  return std::make_unique<Manager>();
}

}  // namespace qor::token
