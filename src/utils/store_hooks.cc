// Invariants: `calls_` goes from null to the object `owned_` holds exactly once, and that object
// is complete before it is published and is never changed or freed before the StoreHooks is.
#include "utils/store_hooks.h"

#include <utility>

namespace qor::utils {

bool StoreHooks::Set(Calls calls) {
  auto fresh = std::make_unique<const Calls>(std::move(calls));
  const Calls* none = nullptr;
  if (!calls_.compare_exchange_strong(none, fresh.get(), std::memory_order_release,
                                      std::memory_order_relaxed)) {
    return false;
  }
  // Only the Set() that won the exchange gets here, and no hook reads `owned_`.
  owned_ = std::move(fresh);
  return true;
}

}  // namespace qor::utils
