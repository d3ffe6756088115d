// Feeds arbitrary bytes to the lifetime scanner and checks what must hold for every input: a
// number read implies a digit in the input and prints back to itself; bytes after the number,
// and white space before it, never change the outcome.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/ttl_scan.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<int64_t> got = qor::api::ScanTTL(input);

  if (got) {
    check(input.find_first_of("0123456789") != std::string_view::npos);
    check(qor::api::ScanTTL(std::to_string(*got)) == got);
  }
  // A non-digit after the input ends any number it holds, so the outcome is the same.
  check(qor::api::ScanTTL(std::string(input) + "x") == got);
  // Leading white space is skipped, in any of its encodings.
  check(qor::api::ScanTTL(" " + std::string(input)) == got);
  check(qor::api::ScanTTL("\u3000" + std::string(input)) == got);
  return 0;
}
