#include "utils/memory.h"

#include <malloc.h>

namespace qor::utils {

void ReleaseFreedMemory() noexcept {
  (void)::malloc_trim(0);
}

}  // namespace qor::utils
