// Worker: one serving thread's event loop: its io_context, an epoll set of its own that holds its
// connections and the listeners, and the connections it serves.
//
// Why an epoll set beside Asio's: Asio starts every readiness wait with speculation off, so its
// reactor re-arms the descriptor with epoll_ctl each time; a connection waiting for its next
// request through Asio would cost a system call per request. Here each connection is registered
// once, edge-triggered, when it first has to wait, and close() drops the registration. The
// io_context waits on the set through its one descriptor, re-armed once per batch of ready
// descriptors; the batch is served in one pass. A served request so costs its read and its
// write, and a connection that asks to close after one request costs accept4, recv, send and
// close when its request is already there when it is accepted.
//
// Listeners are in every Worker's set, level-triggered: whichever Worker is woken accepts, and
// serves the connection from then on. Asio keeps the timers: the end of the goodbyes (one timer
// for all of them, since every goodbye lasts as long and they end in the order they began) and
// the pause of accepting after running out of descriptors or memory. No timer runs while there
// is nothing to time, so an idle Worker never wakes up.
//
// Threading: everything of a Worker runs on the one thread that runs its io_context, so a
// connection is never served by two threads at once and needs no lock. Serve() and
// AddListener() before that thread runs, or on it; the destructor after it has stopped.
//
// Out of memory: nothing the loop starts allocates inside an awaited operation; the handlers
// take their memory from HandlerMemory. A connection whose answer cannot be allocated ends; an
// accept that cannot be served pauses accepting for a moment.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "http/connection.h"
#include "http/io.h"
#include "http/listener.h"
#include "http/router.h"
#include "utils/error.h"

namespace qor::http {

class Worker {
 public:
  // `router` must outlive the Worker. `on_failure` is called (on the Worker's thread) when a
  // listener cannot go on; Failure() then says why.
  Worker(const Router& router, std::function<void()> on_failure = {});
  // Closes the connections still open; they count themselves off their listeners.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& IoContext() noexcept { return io_; }

  // Accepts from `listener` too; it must outlive the Worker.
  utils::Error AddListener(Listener& listener);
  // Serves the connected, non-blocking socket `fd`, counted in `live`; closes it on failure.
  void Serve(int fd, const PeerAddress& peer, std::atomic<size_t>& live) noexcept;
  // Starts waiting for the set's descriptors; call once.
  void Start();

  utils::Error Failure() const { return failure_; }

 private:
  struct ListenerEntry {
    Listener* listener;
    bool paused = false;
  };
  using Clock = std::chrono::steady_clock;

  void arm() noexcept;
  void onReady() noexcept;
  void accept(ListenerEntry& entry) noexcept;
  void serve(Connection* c, uint32_t events) noexcept;
  void startGoodbye(Connection* c) noexcept;
  void endGoodbyes() noexcept;
  // Sets the goodbye timer to end at `at`; false, with the failure reported, when it cannot be set.
  bool armGoodbyeTimer(Clock::time_point at) noexcept;
  void pauseAccepting(std::chrono::milliseconds pause) noexcept;
  void resumeAccepting() noexcept;
  void close(Connection* c) noexcept;

  struct List {
    Connection* head = nullptr;
    Connection* tail = nullptr;
    void PushBack(Connection* c) noexcept;
    void Remove(Connection* c) noexcept;
  };

  const Router& router_;
  std::function<void()> on_failure_;
  // Before the io_context: destroying it frees the handlers still queued into them.
  HandlerMemory set_memory_;
  HandlerMemory goodbye_memory_;
  HandlerMemory pause_memory_;
  asio::io_context io_{1};
  int epoll_fd_ = -1;
  asio::posix::basic_stream_descriptor<Executor> set_;
  Timer goodbye_timer_;
  Timer pause_timer_;
  bool goodbye_timer_armed_ = false;
  bool paused_ = false;
  std::vector<ListenerEntry> listeners_;
  List serving_;   // connections between or in requests
  List goodbyes_;  // in their goodbye, oldest first
  utils::Error failure_;
};

}  // namespace qor::http
