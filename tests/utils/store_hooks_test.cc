#include "utils/store_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qor::utils {
namespace {

// Before Set() the hooks do nothing; afterwards each runs what was set for it, an empty one
// nothing; a second Set() changes nothing, so a store's hooks cannot be taken over.
TEST(StoreHooksTest, SetOnceThenCalledAsSet) {
  StoreHooks hooks;
  hooks.SweepDue();
  hooks.BoundReached();

  int sweeps = 0, others = 0;
  ASSERT_TRUE(hooks.Set({.sweep_due = [&sweeps] { ++sweeps; }, .bound_reached = {}}));
  hooks.SweepDue();
  hooks.SweepDue();
  hooks.BoundReached();
  EXPECT_EQ(sweeps, 2);

  EXPECT_FALSE(
      hooks.Set({.sweep_due = [&others] { ++others; }, .bound_reached = [&others] { ++others; }}));
  hooks.SweepDue();
  hooks.BoundReached();
  EXPECT_EQ(sweeps, 3);
  EXPECT_EQ(others, 0);
}

// Set while other threads already call the hooks, as start-up does on stores that static
// initialisation built: each call sees nothing or the whole of what was set (ThreadSanitizer
// checks the publication), and once one has seen it every later one does.
TEST(StoreHooksTest, SetWhileOtherThreadsCall) {
  StoreHooks hooks;
  std::atomic<int> calls{0};
  std::atomic<bool> set{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!set.load()) hooks.SweepDue();
      const int before = calls.load();
      for (int i = 0; i < 100; ++i) hooks.SweepDue();
      EXPECT_GE(calls.load(), before + 100);
    });
  }
  ASSERT_TRUE(hooks.Set({.sweep_due = [&calls] { calls.fetch_add(1); }, .bound_reached = {}}));
  set.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_GE(calls.load(), 400);
}

}  // namespace
}  // namespace qor::utils
