// Preloaded into the daemon (LD_PRELOAD) to make its C++ allocations fail on command, the way
// memory runs out on a real host: in windows, while clients are being served.
//
// SIGUSR1 opens a window, SIGUSR2 closes it. Inside a window every allocation through operator
// new fails (std::bad_alloc, or nullptr for the nothrow forms), or, when QOR_FAIL_NEW_ONE_IN=N is
// set, one allocation in N, picked by a fixed-seed generator. Outside windows every allocation
// goes to malloc. Deletion always goes to free, so the pair stays consistent whatever allocator
// the rest of the process links.
//
// The library is built without sanitizers: it only forwards to malloc and free, which a
// sanitizer runtime still intercepts.
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> failing{false};
std::atomic<uint64_t> draws{0};
uint64_t one_in = 0;  // 0: every allocation in a window fails

void onSignal(int sig) {
  failing.store(sig == SIGUSR1, std::memory_order_relaxed);
}

__attribute__((constructor)) void install() {
  if (const char* n = std::getenv("QOR_FAIL_NEW_ONE_IN")) one_in = std::strtoull(n, nullptr, 10);
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
}

bool shouldFail() {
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

}  // namespace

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
