// StoreHooks: how a store tells the service that looks after it that there is work to do.
//
// A store calls SweepDue() when it has stored something that a later sweep will have to look at,
// and BoundReached() when its bound has turned something away (a count its report reads has
// grown). What they call is set once, through Set(), the one seam: the process-wide stores (the
// token store, the rate limit) are built during static initialisation, before the service whose
// housekeeping thread sweeps them exists, so it cannot be given to their constructors; start-up
// sets it when it has built that service. Until then, and for a call Set() left empty, the
// hooks do nothing.
//
// Thread-safe: Set() may run while other threads call the hooks, which see either nothing or the
// whole of what was set (a pointer published with release, read with acquire, never changed
// afterwards). A second Set() is refused. The functions set are called on the threads of the
// store's callers, so they must be safe to call from any thread, and must stay callable while
// the store is used; they are destroyed with the StoreHooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace qor::utils {

class StoreHooks {
 public:
  struct Calls {
    std::function<void()> sweep_due;
    std::function<void()> bound_reached;
  };

  StoreHooks() = default;
  StoreHooks(const StoreHooks&) = delete;
  StoreHooks& operator=(const StoreHooks&) = delete;

  // Makes `calls` the hooks for good; false, and nothing changes, when they were set before.
  [[nodiscard]] bool Set(Calls calls);

  void SweepDue() const {
    if (const Calls* c = calls_.load(std::memory_order_acquire); c != nullptr && c->sweep_due) {
      c->sweep_due();
    }
  }
  void BoundReached() const {
    if (const Calls* c = calls_.load(std::memory_order_acquire); c != nullptr && c->bound_reached) {
      c->bound_reached();
    }
  }

 private:
  // Written once, by the Set() that publishes it; read by no hook.
  std::unique_ptr<const Calls> owned_;
  std::atomic<const Calls*> calls_{nullptr};
};

}  // namespace qor::utils
