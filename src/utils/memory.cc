#include "utils/memory.h"

#include <malloc.h>

namespace qor::utils {

void ReleaseFreedMemory() noexcept {
  (void)::malloc_trim(0);
}

void FixTrimThreshold() noexcept {
  // glibc's initial threshold; setting it turns the raising off.
  constexpr int kTrimThreshold = 128 * 1024;
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace qor::utils
