// Replays every file of a seed corpus through a fuzz target, so that `make test` checks the
// corpus without libFuzzer. Exits non-zero when the directory holds no file; a target that
// crashes (a failed check aborts, a sanitizer reports) ends the replay with that crash, and the
// replay first names the input on standard error, so that the failing CTest says which one.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Present only in sanitizer builds, whose runtime then owns the fatal signals.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being replayed, as a line ready to write from a signal handler.
char current_line[4096] = "replay: ended before the first input\n";

void nameCurrentInput() {
  const ssize_t ignored = ::write(STDERR_FILENO, current_line, std::strlen(current_line));
  (void)ignored;
}

void onFatalSignal(int signal) {
  nameCurrentInput();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void nameInputOnCrash() {
  if (&__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(nameCurrentInput);
  } else {
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, onFatalSignal);
  }
  // The targets' checks abort; no sanitizer handles SIGABRT by default.
  std::signal(SIGABRT, onFatalSignal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  nameInputOnCrash();
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::snprintf(current_line, sizeof current_line, "replay: ended while replaying %s\n",
                  entry.path().c_str());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++replayed;
  }
  std::snprintf(current_line, sizeof current_line, "replay: ended after the last input\n");
  std::printf("%zu passed, 0 failed\n", replayed);
  return replayed > 0 ? 0 : 1;
}
