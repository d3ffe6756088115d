// GuardedBytes: a copy of some bytes placed at the very end of readable memory, followed by a
// page that cannot be read, so that a parser that reads one byte past its input crashes rather
// than reading whatever follows. The parser tests run every input through it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::fakes {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  // Writable, as the parsers that canonicalise in place need.
  char* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qor::fakes
