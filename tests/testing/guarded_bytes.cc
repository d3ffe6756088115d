#include "testing/guarded_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qor::fakes {

GuardedBytes::GuardedBytes(std::string_view bytes) : size_(bytes.size()) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t readable = (bytes.size() + page - 1) / page * page + page;
  map_size_ = readable + page;
  map_ = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) std::abort();
  char* base = static_cast<char*>(map_);
  if (::mprotect(base + readable, page, PROT_NONE) != 0) std::abort();
  data_ = base + readable - bytes.size();
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedBytes::~GuardedBytes() {
  ::munmap(map_, map_size_);
}

}  // namespace qor::fakes
