#include "token/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qor::token {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when the test says so.
class FakeClock {
 public:
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  Clock AsClock() {
    return [this] { return now; };
  }
};

// A random source that always yields the same bytes, so texts and keys are known in advance.
RandomSource fixedBytes(std::vector<unsigned char> bytes) {
  return [bytes = std::move(bytes)](std::span<unsigned char> out) {
    if (out.size() != bytes.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  };
}

std::vector<unsigned char> ascending() {
  std::vector<unsigned char> v(32);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>(i);
  return v;
}

bool failingSource(std::span<unsigned char>) {
  return false;
}

bool isBase64UrlText(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Reference values computed independently (coreutils sha256sum over the printed text).
TEST(TokenTextAndKeyTest, KnownBytesGiveKnownTextAndKey) {
  std::vector<unsigned char> url_only_chars;
  for (int i = 0; i < 10; ++i) url_only_chars.insert(url_only_chars.end(), {0xfb, 0xff, 0xbf});
  url_only_chars.insert(url_only_chars.end(), {0xfb, 0xff});
  struct Case {
    const char* label;
    std::vector<unsigned char> bytes;
    std::string text, hex_key;
  };
  const Case cases[] = {
      {"all zero bytes", std::vector<unsigned char>(32), std::string(43, 'A'),
       "0f007385b6f9d4b7eeb2748605afe1a984a0a3bfa3f014d09e2a784ce9e5cd1a"},
      {"ascending bytes", ascending(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
       "ea866a757e4c38babfa8127cbe9a409d3e1f93a00ff1488ff735fcf917afffd0"},
      {"bytes that need the url-safe letters", url_only_chars,
       "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8",
       "59eab8db06b79bd76724ecc35ba053e623411f98c0cf3dcf4d5b14e7f0186aa6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const utils::Result<_token> made = generateToken(fixedBytes(c.bytes));
    ASSERT_TRUE(made.Ok()) << made.Failure().Message();
    EXPECT_EQ(made->Token, c.text);
    EXPECT_EQ(ToHex(made->HashedToken), c.hex_key);
  }
}

TEST(TokenTextAndKeyTest, RandomFailureYieldsNoToken) {
  const utils::Result<_token> made = generateToken(failingSource);
  ASSERT_FALSE(made.Ok());
  EXPECT_EQ(made.Failure().Message(), "failed to read random bytes");
}

TEST(ManagerTest, TextsAreDistinctUnpaddedBase64UrlAndValidate) {
  Manager store;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    utils::Result<Manager::Created> c = store.Create(60);
    ASSERT_TRUE(c.Ok()) << c.Failure().Message();
    EXPECT_EQ(c->text.size(), 43u) << c->text;
    EXPECT_TRUE(isBase64UrlText(c->text)) << c->text;
    EXPECT_TRUE(seen.insert(c->text).second) << "repeated " << c->text;
  }
  for (const std::string& t : seen) EXPECT_TRUE(store.Validate(t)) << t;
  EXPECT_EQ(store.Size(), seen.size());
}

// Each lifetime is checked both by the instant returned and by Validate's answer either side of
// it, so a store that keeps a different instant than it reports is caught too.
TEST(ManagerTest, ClampsLifetimeAndExpiresExactlyThen) {
  struct Case {
    const char* label;
    int64_t ttl;
    seconds lives;
  };
  const Case cases[] = {
      {"zero becomes minimum", 0, seconds(1)},
      {"negative becomes minimum", -5, seconds(1)},
      {"minimum kept", 1, seconds(1)},
      {"ordinary", 60, seconds(60)},
      {"maximum kept", 21600, seconds(21600)},
      {"just above maximum", 21601, seconds(21600)},
      {"far above maximum", 1000000000, seconds(21600)},
      {"lowest int64", std::numeric_limits<int64_t>::min(), seconds(1)},
      {"highest int64", std::numeric_limits<int64_t>::max(), seconds(21600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeClock clock;
    Manager store(OsRandom, clock.AsClock());
    const TimePoint issued = clock.now;
    utils::Result<Manager::Created> created = store.Create(c.ttl);
    ASSERT_TRUE(created.Ok()) << created.Failure().Message();
    EXPECT_EQ(created->expiry - issued, c.lives);

    EXPECT_TRUE(store.Validate(created->text)) << "at issue";
    clock.now = issued + c.lives - nanoseconds(1);
    EXPECT_TRUE(store.Validate(created->text)) << "just before expiry";
    clock.now = issued + c.lives;
    EXPECT_FALSE(store.Validate(created->text)) << "at expiry";
    clock.now = issued + c.lives + std::chrono::hours(24);
    EXPECT_FALSE(store.Validate(created->text)) << "a day later";
  }
}

TEST(ManagerTest, RejectsEverythingButTheExactText) {
  Manager store(fixedBytes(ascending()));
  utils::Result<Manager::Created> created = store.Create(60);
  ASSERT_TRUE(created.Ok());
  const std::string& text = created->text;
  ASSERT_EQ(text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  std::string swapped_case = text;
  for (char& ch : swapped_case) {
    const auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  std::string lower_case = text;
  for (char& ch : lower_case) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  struct Case {
    const char* label;
    std::string presented;
  };
  const Case cases[] = {
      {"empty", ""},
      {"the hex key", "ea866a757e4c38babfa8127cbe9a409d3e1f93a00ff1488ff735fcf917afffd0"},
      {"blank appended", text + " "},
      {"blank prepended", " " + text},
      {"padding appended", text + "="},
      {"line break appended", text + "\r\n"},
      {"letter case swapped", swapped_case},
      {"lower case", lower_case},
      {"last character dropped", text.substr(0, 42)},
      {"never issued", std::string(43, 'A')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(store.Validate(c.presented));
  }
  EXPECT_TRUE(store.Validate(text));
}

TEST(ManagerTest, RandomFailureStoresNothing) {
  FakeClock clock;
  Manager store(failingSource, clock.AsClock());
  const utils::Result<Manager::Created> created = store.Create(60);
  ASSERT_FALSE(created.Ok());
  EXPECT_EQ(created.Failure().Message(), "failed to read random bytes");
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(store.Issued(), 0u);
}

TEST(ManagerTest, ReissuingTheSameTextReplacesItsExpiry) {
  FakeClock clock;
  Manager store(fixedBytes(ascending()), clock.AsClock());
  const utils::Result<Manager::Created> first = store.Create(10);
  const utils::Result<Manager::Created> second = store.Create(100);
  ASSERT_EQ(first->text, second->text);
  EXPECT_EQ(store.Size(), 1u);
  clock.now += seconds(50);
  EXPECT_TRUE(store.Validate(first->text));
}

TEST(ManagerTest, CleanupDropsOnlyExpiredEntriesAndKeepsAnswers) {
  FakeClock clock;
  Manager store(OsRandom, clock.AsClock());
  std::vector<std::string> tokens;
  for (int64_t ttl : {10, 20, 30}) tokens.push_back(store.Create(ttl)->text);

  struct Step {
    const char* label;
    seconds since_issue;
    size_t left_after_cleanup;
  };
  const Step steps[] = {
      {"nothing expired", seconds(0), 3},
      {"one second before the first expiry", seconds(9), 3},
      {"second expires this instant", seconds(20), 1},
      {"all expired", seconds(31), 0},
  };
  const TimePoint issued = clock.now;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    clock.now = issued + s.since_issue;
    std::vector<bool> before;
    for (const std::string& t : tokens) before.push_back(store.Validate(t));
    store.Cleanup();
    EXPECT_EQ(store.Size(), s.left_after_cleanup);
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(store.Validate(tokens[i]), before[i]) << "token " << i;
    }
  }
}

// After a burst of short-lived tokens the table kept the bucket array of its largest size for
// good, though the sweep had dropped every entry. A sweep that drops many rehashes what is left.
TEST(ManagerTest, CleanupAfterABurstShrinksTheTable) {
  FakeClock clock;
  Manager store(OsRandom, clock.AsClock());
  const std::string kept = store.Create(3600)->text;
  for (int i = 0; i < 50000; ++i) (void)store.Create(5);
  const size_t burst_buckets = store.Buckets();
  ASSERT_GE(burst_buckets, 50000u);

  clock.now += seconds(6);
  store.Cleanup();
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_LT(store.Buckets(), burst_buckets / 8);
  EXPECT_TRUE(store.Validate(kept));
}

// A sweep of many slices, with tokens stored between its holds: the table grows and rehashes
// under the sweep's cursor. Live tokens, old and new, must all stay. Expired ones that moved
// behind the cursor may outlast this sweep, but not the next one.
TEST(ManagerTest, SlicedCleanupKeepsLiveTokensWhileTokensArrive) {
  constexpr int kIssued = 16 * int(Manager::kCleanupSliceBuckets);
  struct Case {
    const char* label;
    int stored_per_slice;
    int stored_after_second_slice;
  };
  const Case cases[] = {
      {"nothing stored meanwhile", 0, 0},
      {"a few stored per slice", 3, 0},
      // As many again as the table holds: the load factor passes one, so the table rehashes.
      {"a burst that rehashes the table", 0, kIssued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeClock clock;
    Manager store(OsRandom, clock.AsClock());
    std::vector<std::string> live, expired;
    for (int i = 0; i < kIssued; ++i) {
      utils::Result<Manager::Created> created = store.Create(i % 2 == 0 ? 10 : 100);
      (i % 2 == 0 ? expired : live).push_back(std::move(created->text));
    }
    clock.now += seconds(50);

    size_t cursor = 0;
    int slices = 0;
    Manager::Dropped dropped;
    for (bool more = true; more;) {
      more = store.CleanupSlice(cursor, dropped);
      dropped.clear();
      ++slices;
      int stored = c.stored_per_slice + (slices == 2 ? c.stored_after_second_slice : 0);
      for (int i = 0; i < stored; ++i) live.push_back(store.Create(i % 2 == 0 ? 1 : 60)->text);
    }
    EXPECT_GT(slices, 8);
    if (c.stored_per_slice == 0 && c.stored_after_second_slice == 0) {
      EXPECT_EQ(store.Size(), live.size());
    }
    EXPECT_GE(store.Size(), live.size());
    for (const std::string& t : live) ASSERT_TRUE(store.Validate(t)) << t;

    store.Cleanup();
    EXPECT_EQ(store.Size(), live.size());
    for (const std::string& t : live) ASSERT_TRUE(store.Validate(t)) << t;
    for (const std::string& t : expired) ASSERT_FALSE(store.Validate(t)) << t;
  }
}

// A store of four tokens, on a clock that moves only when the test says so.
class BoundedManagerTest : public ::testing::Test {
 protected:
  static constexpr size_t kCapacity = 4;

  BoundedManagerTest() : store_(OsRandom, clock_.AsClock(), kCapacity) {
    EXPECT_TRUE(store_.SetHooks(
        {.sweep_due = [this] { ++sweeps_due_; }, .bound_reached = [this] { ++bound_hooks_; }}));
  }

  std::string create(int64_t ttl = 600) {
    utils::Result<Manager::Created> created = store_.Create(ttl);
    EXPECT_TRUE(created.Ok()) << created.Failure().Message();
    return created->text;
  }

  FakeClock clock_;
  Manager store_;
  int bound_hooks_ = 0;
  int sweeps_due_ = 0;
};

// At the bound each new token lets go the oldest one never presented; a presented one is never
// let go, however many unused ones come after it; when every token stored has been presented,
// the request is refused and nothing is stored or let go.
TEST_F(BoundedManagerTest, FullStoreLetsGoTheOldestNeverPresentedThenRefuses) {
  std::vector<std::string> t;
  for (size_t i = 0; i < kCapacity; ++i) t.push_back(create());
  ASSERT_TRUE(store_.Validate(t[1]));
  EXPECT_EQ(bound_hooks_, 0);

  const std::string fifth = create();  // lets t[0] go: the oldest, never presented
  EXPECT_FALSE(store_.Validate(t[0]));
  EXPECT_EQ(store_.Size(), kCapacity);
  EXPECT_EQ(store_.LetGo(), 1u);
  EXPECT_EQ(bound_hooks_, 1);

  // A flood of tokens nobody presents: each lets the oldest of its own kind go, never t[1].
  std::string last;
  for (int i = 0; i < 100; ++i) last = create();
  EXPECT_TRUE(store_.Validate(t[1]));
  EXPECT_TRUE(store_.Validate(last));
  EXPECT_FALSE(store_.Validate(fifth));
  EXPECT_EQ(store_.LetGo(), 101u);
  EXPECT_EQ(store_.Size(), kCapacity);

  // Two more, presented: the store then holds only presented tokens, and refuses the next.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_.Validate(create()));
  EXPECT_EQ(store_.LetGo(), 103u);
  const utils::Result<Manager::Created> refused = store_.Create(600);
  EXPECT_TRUE(refused->full);
  EXPECT_TRUE(refused.Ok());
  EXPECT_TRUE(refused->text.empty());
  EXPECT_EQ(refused->expiry, TimePoint{});
  EXPECT_EQ(store_.Refused(), 1u);
  EXPECT_EQ(store_.LetGo(), 103u);
  EXPECT_EQ(store_.Issued(), kCapacity + 1 + 100 + 2);
  EXPECT_EQ(store_.Size(), kCapacity);
  EXPECT_EQ(bound_hooks_, 104);
  // Each token stored makes the sweep due; the refused one stored nothing.
  EXPECT_EQ(uint64_t(sweeps_due_), store_.Issued());
  EXPECT_TRUE(store_.Validate(t[1]));
  EXPECT_TRUE(store_.Validate(last));
}

// An expired token first in line makes room at once, presented or not; letting it go is not
// counted, since it could never be accepted again.
TEST_F(BoundedManagerTest, AnExpiredTokenFirstInLineMakesRoom) {
  for (bool presented : {false, true}) {
    SCOPED_TRACE(presented ? "presented" : "never presented");
    Manager store(OsRandom, clock_.AsClock(), kCapacity);
    const std::string short_lived = store.Create(10)->text;
    if (presented) {
      ASSERT_TRUE(store.Validate(short_lived));
    }
    std::vector<std::string> kept;
    for (size_t i = 1; i < kCapacity; ++i) {
      kept.push_back(store.Create(600)->text);
      ASSERT_TRUE(store.Validate(kept.back()));
    }
    clock_.now += seconds(10);
    const utils::Result<Manager::Created> created = store.Create(600);
    ASSERT_FALSE(created->full);
    EXPECT_TRUE(store.Validate(created->text));
    EXPECT_EQ(store.LetGo(), 0u);
    EXPECT_EQ(store.Size(), kCapacity);
    for (const std::string& k : kept) EXPECT_TRUE(store.Validate(k));
  }
}

// A new token at the bound takes over the entry of the one let go. The entry's mark of having been
// presented must not come with it: a token in the entry of an expired, presented one would
// otherwise count as presented without ever having been, and never be let go.
TEST_F(BoundedManagerTest, ATokenInTheEntryOfAPresentedOneStartsNeverPresented) {
  ASSERT_TRUE(store_.Validate(create(10)));
  for (size_t i = 1; i < kCapacity; ++i) ASSERT_TRUE(store_.Validate(create()));
  clock_.now += seconds(10);
  const std::string in_reused_entry = create();
  EXPECT_EQ(store_.LetGo(), 0u);
  const utils::Result<Manager::Created> next = store_.Create(600);
  EXPECT_FALSE(next->full) << "the token in the reused entry counted as presented";
  EXPECT_EQ(store_.LetGo(), 1u);
  EXPECT_FALSE(store_.Validate(in_reused_entry));
}

// Presented tokens that have left the line stay there until the sweep frees them, however long:
// the store full of them refuses until then, and not a moment longer.
TEST_F(BoundedManagerTest, PresentedTokensThatExpiredAreFreedByTheSweep) {
  for (size_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(store_.Validate(create(10)));
  ASSERT_TRUE(store_.Create(600)->full);  // takes all four out of the line
  clock_.now += seconds(10);
  EXPECT_TRUE(store_.Create(600)->full);
  store_.Cleanup();
  EXPECT_EQ(store_.Size(), 0u);
  EXPECT_FALSE(store_.Create(600)->full);
}

// A Create steps over at most a bounded number of presented tokens to find one to let go, so that
// its hold of the lock stays short however many were presented in a row; the tokens it stepped
// over have left the line, and the next Create goes on from there.
TEST(ManagerBoundTest, ALongRunOfPresentedTokensIsSteppedOverInBoundedPieces) {
  FakeClock clock;
  constexpr size_t kPresented = 3000;
  Manager store(OsRandom, clock.AsClock(), kPresented + 1);
  std::vector<std::string> presented;
  for (size_t i = 0; i < kPresented; ++i) {
    presented.push_back(store.Create(600)->text);
    ASSERT_TRUE(store.Validate(presented.back()));
  }
  const std::string unused = store.Create(600)->text;
  int refused = 0;
  utils::Result<Manager::Created> created = store.Create(600);
  for (; created.Ok() && created->full; created = store.Create(600)) ++refused;
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 3);
  EXPECT_FALSE(store.Validate(unused));
  EXPECT_EQ(store.LetGo(), 1u);
  for (const std::string& t : presented) ASSERT_TRUE(store.Validate(t));
  EXPECT_TRUE(store.Validate(created->text));
}

// The sweep takes presented tokens out of the line, so that a later Create at the bound need not
// step over them: after it, a store full of presented tokens and one unused one lets the unused
// one go at the first try.
TEST(ManagerBoundTest, CleanupTakesPresentedTokensOutOfTheLine) {
  FakeClock clock;
  constexpr size_t kPresented = 3000;
  Manager store(OsRandom, clock.AsClock(), kPresented + 1);
  for (size_t i = 0; i < kPresented; ++i) ASSERT_TRUE(store.Validate(store.Create(600)->text));
  const std::string unused = store.Create(600)->text;
  store.Cleanup();
  EXPECT_FALSE(store.Create(600)->full);
  EXPECT_FALSE(store.Validate(unused));
  EXPECT_EQ(store.Refused(), 0u);
}

TEST(ManagerTest, NewStartsEmpty) {
  std::unique_ptr<Manager> store = New();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Size(), 0u);
  EXPECT_FALSE(store->Validate("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"));
}

// Many threads issue and check tokens at once, while another sweeps; every token issued must
// validate, both at once and after all threads are done.
TEST(ManagerConcurrentTest, CreateAndValidateFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  Manager store;
  std::vector<std::vector<std::string>> issued(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  std::thread sweeper([&] {
    for (int i = 0; i < 10000 && !done.load(); ++i) store.Cleanup();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        utils::Result<Manager::Created> c = store.Create(60);
        if (!c.Ok() || !store.Validate(c->text)) failures.fetch_add(1);
        if (store.Validate(c->text + "=")) failures.fetch_add(1);
        issued[t].push_back(std::move(c->text));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done.store(true);
  sweeper.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.Size(), size_t{kThreads} * kPerThread);
  for (const auto& per_thread : issued) {
    for (const std::string& t : per_thread) EXPECT_TRUE(store.Validate(t)) << t;
  }
}

// At the bound, with threads issuing, presenting and sweeping at once: a token presented once
// is never let go while it lives, and the store never holds more than its capacity.
TEST(ManagerConcurrentTest, PresentedTokensSurviveAConcurrentFloodAtTheBound) {
  constexpr size_t kCapacity = 64;
  constexpr int kFloodThreads = 4, kPerThread = 2000;
  Manager store(OsRandom, SteadyNow, kCapacity);
  std::vector<std::string> presented;
  for (int i = 0; i < 16; ++i) {
    presented.push_back(store.Create(3600)->text);
    ASSERT_TRUE(store.Validate(presented.back()));
  }
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      store.Cleanup();
      if (store.Size() > kCapacity) failures.fetch_add(1);
    }
  });
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreads; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        const utils::Result<Manager::Created> c = store.Create(3600);
        if (c->full) failures.fetch_add(1);
        if (i % 64 == 0) {
          for (const std::string& kept : presented) {
            if (!store.Validate(kept)) failures.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : flood) t.join();
  done.store(true);
  sweeper.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.Size(), kCapacity);
  EXPECT_EQ(store.LetGo(), uint64_t{kFloodThreads} * kPerThread + 16 - kCapacity);
  for (const std::string& t : presented) EXPECT_TRUE(store.Validate(t));
}

// Validate marks a token under the read side of the lock, and a Create at the bound takes the
// write side to choose the token it lets go, so a token that Validate has once accepted is never
// let go while it lives, however close the two come. Clients that present their tokens just as
// they come to the front of the line, beside a flood of tokens nobody presents in a store with
// little room to spare, find every token they were told was valid still valid at the end. (With
// the mark set just after the lock is given up, one run in ten failed; with a yield between the
// two, nine in ten.)
TEST(ManagerConcurrentTest, ATokenAcceptedOnceIsNeverLetGoByAConcurrentCreate) {
  constexpr size_t kCapacity = 64, kAcceptedEach = 24, kLag = 3;
  constexpr int kFloodThreads = 3, kClients = 2, kTries = 20000;
  Manager store(OsRandom, SteadyNow, kCapacity);
  std::atomic<int> clients_left{kClients};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4 * kTries && clients_left.load() > 0; ++i) (void)store.Create(3600);
    });
  }
  std::vector<std::vector<std::string>> accepted(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Each presents the token it took kLag tokens before, which is then about the oldest never
      // presented, the next to be let go: so the presentation and the letting go often meet.
      std::deque<std::string> taken;
      for (int i = 0; i < kTries && accepted[c].size() < kAcceptedEach; ++i) {
        taken.push_back(store.Create(3600)->text);
        if (taken.size() <= kLag) continue;
        std::string token = std::move(taken.front());
        taken.pop_front();
        if (!token.empty() && store.Validate(token)) accepted[c].push_back(std::move(token));
      }
      clients_left.fetch_sub(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(store.LetGo(), 0u) << "nothing was let go: the bound was never reached";
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(accepted[c].size(), kAcceptedEach);
    for (const std::string& t : accepted[c]) EXPECT_TRUE(store.Validate(t));
  }
}

}  // namespace
}  // namespace qor::token
