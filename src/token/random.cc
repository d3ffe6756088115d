#include "token/random.h"

#include <openssl/rand.h>

#include <climits>

namespace qor::token {

bool OsRandom(std::span<unsigned char> out) {
  if (out.size() > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace qor::token
