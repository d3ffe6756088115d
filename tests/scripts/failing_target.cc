// A fuzz target that fails on purpose, linked with the corpus replay to check that a failure
// fails the replay (tests/scripts/fuzz_failures_test.sh): an input starting with "abort" aborts,
// as a target's failed check does; one starting with "exit" ends the process with status 1;
// every other input passes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("abort")) std::abort();
  if (input.starts_with("exit")) std::exit(1);
  return 0;
}
