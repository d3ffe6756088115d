// The write of the HTTP layer's connections, behind a seam: a test can make a write fail the way
// a broken connection does, which no real socket does on demand, and count the writes made.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace qor::http {

using SendFunction = ssize_t (*)(int fd, const void* data, size_t size, int flags);

// ::send unless a test has put another in its place.
extern std::atomic<SendFunction> g_send;

inline ssize_t Send(int fd, const void* data, size_t size, int flags) {
  return g_send.load(std::memory_order_relaxed)(fd, data, size, flags);
}

}  // namespace qor::http
