// The HTTP layer's Asio vocabulary: its executor, socket and timer types, handler memory that
// cannot run out, and the report of a failed task.
//
// Why handler memory of its own: running out of memory may end one connection, never the daemon,
// and an Asio operation that cannot allocate its handler's state fails where no connection can
// take the blame (in Asio 1.22, inside a noexcept await_suspend when awaited: the process ends).
// An operation whose handler is bound to a HandlerMemory (BindMemory) allocates nothing that can
// fail. A HandlerMemory holds the handler of one pending operation at a time:
// Asio frees it before the handler runs, so a handler may start the next operation on the same
// memory. Not thread-safe: the operations bound to one HandlerMemory follow each other.
#pragma once

#include <asio/basic_waitable_timer.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>

namespace qor::http {

// Sockets and timers bound to the io_context's own executor type: their handlers then carry one
// pointer where a polymorphic executor would carry dozens of bytes, for every pending wait.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

class HandlerMemory {
 public:
  // Room for the largest operation the layer starts; checked at compile time.
  static constexpr size_t kSize = 384;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate() noexcept {
    // Two operations on one memory at once would be a fault of the caller: this one then comes
    // from the heap, as any other allocation.
    if (used_) return nullptr;
    used_ = true;
    return storage_;
  }
  // False for memory that is not this one's.
  bool Deallocate(void* p) noexcept {
    if (p != storage_) return false;
    used_ = false;
    return true;
  }

 private:
  alignas(std::max_align_t) std::byte storage_[kSize];
  bool used_ = false;
};

template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;  // NOLINT(readability-identifier-naming): the Allocator interface

  explicit HandlerAllocator(HandlerMemory& memory) noexcept : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(size_t n) {  // NOLINT(readability-identifier-naming): the Allocator interface
    static_assert(sizeof(T) <= HandlerMemory::kSize, "HandlerMemory::kSize is too small");
    if (n == 1) {
      if (void* p = memory_->Allocate()) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // NOLINTNEXTLINE(readability-identifier-naming): the Allocator interface
  void deallocate(T* p, size_t n) noexcept {
    (void)n;
    if (!memory_->Deallocate(p)) ::operator delete(p);
  }

  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

// `handler_or_token` with its operation's memory taken from `memory`.
template <typename T>
auto BindMemory(HandlerMemory& memory, T&& handler_or_token) {
  return asio::bind_allocator(HandlerAllocator<void>(memory), std::forward<T>(handler_or_token));
}

// Logs, at error priority, the exception that ended a task of the HTTP layer (a connection's pass,
// an accept, a periodic task): "internal error: ..."; nothing for none. Such a line means a fault
// or memory running out, and that a client went without its answer, which nothing else records.
void ReportTaskFailure(const std::exception_ptr& e) noexcept;

}  // namespace qor::http
