// Preloaded into the daemon (LD_PRELOAD) to make its C++ allocations fail on command, the way
// memory runs out on a real host: in windows, while clients are being served.
//
// SIGUSR1 opens a window, SIGUSR2 closes it. Inside a window every allocation through operator
// new fails (std::bad_alloc, or nullptr for the nothrow forms), or, when QOR_FAIL_NEW_ONE_IN=N is
// set, one allocation in N, picked by a fixed-seed generator. Outside windows every allocation
// goes to malloc. Deletion always goes to free, so the pair stays consistent whatever allocator
// the rest of the process links.
//
// With QOR_FAIL_NEW_AT=N the Nth allocation through operator new after main() begins fails, once,
// and the library writes "failing_new: allocation N failed" to standard error as it does; the
// count starts at main() so that it does not hang on how many allocations the static
// initialisers of a given build make, and a run that never writes the line made fewer than N.
//
// The library is built without sanitizers: it only forwards to malloc and free, which a
// sanitizer runtime still intercepts.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

namespace {

std::atomic<bool> failing{false};
std::atomic<uint64_t> draws{0};
uint64_t one_in = 0;   // 0: every allocation in a window fails
uint64_t fail_at = 0;  // 0: no allocation fails but in a window
std::atomic<bool> in_main{false};
std::atomic<uint64_t> since_main{0};

void onSignal(int sig) {
  failing.store(sig == SIGUSR1, std::memory_order_relaxed);
}

__attribute__((constructor)) void install() {
  if (const char* n = std::getenv("QOR_FAIL_NEW_ONE_IN")) one_in = std::strtoull(n, nullptr, 10);
  if (const char* n = std::getenv("QOR_FAIL_NEW_AT")) fail_at = std::strtoull(n, nullptr, 10);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

// Writes without allocating: "failing_new: allocation N failed".
void reportFailedAllocation(uint64_t n) {
  char text[64] = "failing_new: allocation ";
  size_t len = sizeof "failing_new: allocation " - 1;
  char digits[24];
  size_t d = 0;
  do {
    digits[d++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (d > 0) text[len++] = digits[--d];
  for (const char c : std::string_view(" failed\n")) text[len++] = c;
  (void)!write(STDERR_FILENO, text, len);
}

bool shouldFail() {
  if (fail_at > 0 && in_main.load(std::memory_order_relaxed)) {
    const uint64_t n = since_main.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == fail_at) {
      reportFailedAllocation(n);
      return true;
    }
  }
  if (!failing.load(std::memory_order_relaxed)) return false;
  if (one_in == 0) return true;
  // splitmix64 over a shared counter: a fixed sequence, whatever thread draws.
  uint64_t z = draws.fetch_add(1, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return (z ^ (z >> 31)) % one_in == 0;
}

void* allocate(size_t size, size_t align) noexcept {
  if (shouldFail()) return nullptr;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

void* allocateOrThrow(size_t size, size_t align) {
  void* p = allocate(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

using MainFunction = int (*)(int, char**, char**);
MainFunction real_main = nullptr;

int countingMain(int argc, char** argv, char** envp) {
  in_main.store(true, std::memory_order_relaxed);
  return real_main(argc, argv, envp);
}

}  // namespace

// glibc's entry to main(), taken over to start the count of QOR_FAIL_NEW_AT there.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): glibc's own name.
extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(),
                                 void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
  const auto start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  real_main = main;
  return start(countingMain, argc, argv, init, fini, rtld_fini, stack_end);
}

void* operator new(size_t size) {
  return allocateOrThrow(size, 0);
}
void* operator new[](size_t size) {
  return allocateOrThrow(size, 0);
}
void* operator new(size_t size, std::align_val_t align) {
  return allocateOrThrow(size, size_t(align));
}
void* operator new[](size_t size, std::align_val_t align) {
  return allocateOrThrow(size, size_t(align));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, size_t(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate(size, size_t(align));
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
