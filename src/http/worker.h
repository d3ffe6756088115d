// Worker: one serving thread's event loop: an epoll set of its own that holds its connections,
// the listeners' sockets it shares with the other Workers, and its timers.
//
// Why a loop of its own rather than a general-purpose reactor's: one that starts every readiness
// wait with speculation off re-arms the descriptor with epoll_ctl each time. Here the thread
// blocks in one epoll_wait on its set, and each connection is registered once, edge-triggered,
// when it first has to wait (for its input; for room to send as well, by one more call, once an
// answer has had to wait for room); close drops the registration. A served request so costs its
// recv and its send, and a connection that asks to close after one request costs accept4, recv,
// send and close when its request is already there when it is accepted.
//
// Turns are fair: a connection's turn is one recv and the answers to what it brought, sent in
// one send. One whose input may go on (the recv filled the space it was given) goes on a ready
// list and is served again after the rest of the next pass; while that list is not empty the
// Worker polls instead of blocking. So a client that keeps its connection's input full holds its
// Worker for one turn at a time, not for as long as it sends.
//
// Life: the Worker alone makes, moves and destroys its connections. Each is on exactly one of its
// lists (serving, ready, lingering), the one its place names; one operation moves it from list
// to list and sets the place, and one destroys it, whatever ends it: its own turn, its lingering
// close, the lingering closes' timer, or the destructor. The links and the place live beside the
// Connection, in an entry of the Worker's (88 bytes, the Connection 48 of them), and nothing
// outside the Worker sees them or holds a connection.
//
// Accepting (worker_accept.cc; this header is its interface): every Worker of a service has the
// one socket of every listener in its set (listener.h says why one), registered with
// EPOLLEXCLUSIVE: the kernel wakes one Worker for a new connection, the first in the socket's
// wait queue that is waiting in epoll_wait, and so passes over the Workers that are busy serving.
// Left at that, an idle daemon would always wake the same Worker first and every connection
// opened while it idles would end up on one thread; so a Worker that has taken connections and
// now holds more than the least loaded one of its service moves to the back of that queue (one
// EPOLL_CTL_DEL and ADD), and connections go round the Workers while they idle. Busy Workers find
// the socket ready at their next pass. A Worker in a long pass accepts every connection waiting
// when it comes to the socket (as many as TCP_INFO says wait, or a batch's worth where the
// kernel or an emulator does not say) and serves each one's first turn in the same pass, so no
// waiting client, however many connections another holds or queues, waits for more than one
// pass; a short pass accepts one, and the next follows at once. Out of descriptors or memory,
// accepting pauses for a moment.
//
// Timers are descriptors in the same set (io.h): the end of the lingering closes (one for all:
// they all linger as long, so they end in the order they began), the pause of accepting, and
// whatever Watch() adds. No timer is set while there is nothing to time, so an idle Worker never
// wakes up.
//
// Proof of life (heartbeat.h): the Worker has come round its loop since Ask(round) when a pass
// has ended since, or when it is blocked in its epoll_wait, where nothing can hold it but the
// lack of work. So asking wakes nobody, and a thread that no longer comes round (stopped,
// deadlocked, spinning in one turn) stops answering.
//
// Counting (metrics/serving_counts.h): the Worker's counts are its own, written on its thread
// alone, on lines no other thread writes: the answers and durations of its connections (the
// connections count them), what its handlers count, the connections it serves and those that
// close lingering. Counts() may be read from any thread at any time.
//
// Threading: everything of a Worker runs on the one thread in Run(), so a connection is never
// served by two threads at once and needs no lock. AddListener() and Watch() before Run();
// Serve() before it or on its thread; Stop(), Ask() and CameRound() from anywhere; the
// destructor once Run() has returned.
//
// Out of memory: the loop allocates nothing of its own. A connection whose answer cannot be
// allocated ends; an accept that cannot be served pauses accepting for a moment.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "http/io.h"
#include "http/lingering_close.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/system_calls.h"
#include "metrics/serving_counts.h"
#include "utils/error.h"
#include "utils/result.h"

namespace qor::http {

// How many connections a Worker holds, as it published at the end of its last pass; the Workers of
// a service read each other's to decide who steps back. Each on lines of its own, so that a
// Worker's store never moves another's line.
struct alignas(128) WorkerLoad {
  std::atomic<uint32_t> connections{0};
};

class Worker {
 public:
  struct Options {
    // Called (on the Worker's thread) when a listener cannot go on; Failure() then says why.
    std::function<void()> on_failure;
    // How long a connection lingers after a closing answer (lingering_close.h).
    std::chrono::milliseconds lingering_time = kLingeringTime;
    // The kernel calls a test may fail or answer short; must outlive the Worker.
    SystemCalls* calls = &SystemCalls::Default();
    // The loads of every Worker of the service, this one's at `load_index`; they must outlive the
    // Worker. Without them the Worker never steps back.
    std::span<WorkerLoad> loads;
    size_t load_index = 0;
  };

  // A Worker for `router`, which must outlive it. Fails when the kernel has no epoll set, timer
  // or wake-up to give, or the set refuses one: "STEP: REASON".
  static utils::Result<std::unique_ptr<Worker>> Create(const Router& router, Options options);
  // Closes the connections still open; they count themselves off their listeners.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Accepts from `listener` too; it must outlive the Worker.
  utils::Error AddListener(Listener& listener);
  // Calls `on_readable` on the Worker's thread whenever `fd` is readable; it must take what
  // makes it readable (Timer::Consume, Event::Consume), or it is called again at once. `fd`
  // must stay open as long as the Worker runs.
  utils::Error Watch(int fd, std::function<void()> on_readable);
  // Serves the connected, non-blocking socket `fd`, which `listener` admitted (Accept) and which
  // gives its counts back to it when it ends; closes it on failure.
  void Serve(int fd, const PeerAddress& peer, Listener& listener) noexcept;
  // Serves until Stop(), or until the set cannot be waited on (Failure() then says why). Once
  // stopped, it returns at once.
  void Run() noexcept;
  void Stop() noexcept;
  // The next pass to end answers `round`.
  void Ask(uint64_t round) noexcept { asked_.store(round, std::memory_order_relaxed); }
  // Whether a pass has ended since Ask(round) (true for round 0), or the loop waits for work.
  bool CameRound(uint64_t round) const noexcept {
    return answered_.load(std::memory_order_relaxed) >= round || waiting_.load();
  }

  utils::Error Failure() const { return failure_; }
  const metrics::ServingCounts& Counts() const noexcept { return counts_; }

 private:
  // Ready descriptors served per pass; more are reported by the next epoll_wait, which takes them
  // from the ready list in turn.
  static constexpr int kBatch = 64;

  struct ListenerEntry {
    Listener* listener;
    bool paused = false;
  };
  // Where a connection is, each place a list of the Worker's.
  enum class Place : uint8_t {
    kServing,    // waiting for an event, or being served
    kReady,      // its turn ended with input left: served again after the rest of the next pass
    kLingering,  // in its lingering close
  };
  class Entry;  // a Connection and the Worker's bookkeeping of it (worker.cc)
  // Entries in the order they came onto it, linked through their own links.
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    size_t size = 0;
  };

  Worker(const Router& router, Options options) noexcept;
  void fail(utils::Error error) noexcept;
  // The set's entries (worker.cc), each tagged with what it names. The loop's registrations
  // answer whether the set took them, and build nothing for a refusal (memory may be what ran
  // out); AddListener() and Watch(), before Run(), return the kernel's reason.
  epoll_event listenerEvent(size_t i) const noexcept;
  bool registerListener(size_t i) noexcept;
  bool registerConnection(Entry* e) noexcept;

  // Life (worker.cc): with Serve(), which makes a connection, the only code that moves and
  // destroys one.
  void moveTo(Entry* e, Place place) noexcept;
  void end(Entry* e) noexcept;
  void endAll(List& list) noexcept;
  static void link(List& list, Entry* e) noexcept;
  static void unlink(List& list, Entry* e) noexcept;
  List& listOf(Place place) noexcept;
  // Serving (worker.cc).
  void serve(Entry* e, uint32_t events) noexcept;
  void serveReady() noexcept;
  void linger(Entry* e) noexcept;
  void timeLingering() noexcept;
  // Accepting (worker_accept.cc).
  void accept(size_t i, bool drain) noexcept;
  void stepBack(size_t i, uint32_t taking) noexcept;
  uint32_t load() const noexcept;
  void publishLoad() noexcept;
  void pauseAccepting(std::chrono::milliseconds pause) noexcept;
  void resumeAccepting() noexcept;

  const Router& router_;
  Options options_;
  SystemCalls& calls_;
  Descriptor epoll_;
  Event wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> asked_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<bool> waiting_{false};  // blocked in epoll_wait
  std::vector<std::function<void()>> watches_;
  uint32_t pass_ = 0;  // counts the passes of Run(), to tell this pass's yields from older ones
  List serving_;
  List ready_;      // in the order the connections are served again
  List lingering_;  // in the order they began, and so the order they end in
  LingeringClose lingering_close_;
  Timer linger_timer_;  // for the end of the first on `lingering_`
  bool linger_timer_set_ = false;
  bool linger_due_ = false;  // the timer fired in the batch being served
  std::vector<ListenerEntry> listeners_;
  Timer pause_timer_;
  bool paused_ = false;
  utils::Error failure_;
  metrics::ServingCounts counts_;
};

}  // namespace qor::http
