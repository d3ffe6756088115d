// Invariants:
// - Every Connection of this Worker is on exactly one of `serving_`, `ready_` and the lingering
//   close's list, as its `place` says, and only there; the destructor closes what is left.
// - `ready_` holds the connections whose turn ended with input that may be left in the socket or
//   already in the buffer. Edge-triggered registration raises no new edge for either, so they
//   are served again after the next pass whatever the kernel reports; while any is there the
//   Worker does not block in epoll_wait. A connection served for an event while it is on
//   `ready_` has had its turn and leaves it. `ready_` is in the order of the passes in which
//   each connection yielded, so those of earlier passes come first.
// - An epoll entry's data is a Connection pointer (low bits clear), or an index into
//   `listeners_` or `watches_` shifted left, tagged in its two low bits. Within a batch a
//   connection is destroyed only by the serving of its own event, which epoll reports once per
//   batch; lingering closes that the timer ends are destroyed after the batch. So no event of a
//   batch names a freed connection.
#include "http/worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>

namespace qor::http {
namespace {

constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Ready descriptors served per pass; more are reported by the next epoll_wait, which takes them
// from the ready list in turn.
constexpr int kBatch = 64;

// The low bits of an epoll entry's data say what it names.
constexpr uint64_t kTagMask = 3;
constexpr uint64_t kConnectionTag = 0;
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWatchTag = 2;
static_assert(alignof(Connection) > kTagMask, "a Connection pointer has its low bits clear");

}  // namespace

Worker::Worker(const Router& router, Options options) noexcept
    : router_(router),
      options_(std::move(options)),
      calls_(*options_.calls),
      lingering_(options_.lingering_time) {}

utils::Error Worker::Create(const Router& router, Options options,
                            std::unique_ptr<Worker>* worker) {
  std::unique_ptr<Worker> w(new Worker(router, std::move(options)));
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return SystemError("epoll_create1", errno);
  w->epoll_ = Descriptor(epoll_fd);
  for (utils::Error err : {w->wake_.Open(), w->lingering_.Open(), w->pause_timer_.Open()}) {
    if (err) return err;
  }
  Worker* self = w.get();
  // A set that refuses a registration is as fatal to a Worker as a descriptor it cannot have.
  if (utils::Error err = w->Watch(w->wake_.Fd(), [self] { self->wake_.Consume(); })) return err;
  if (utils::Error err =
          w->Watch(w->lingering_.TimerFd(), [self] { self->lingering_.TimerFired(); })) {
    return err;
  }
  if (utils::Error err = w->Watch(w->pause_timer_.Fd(), [self] {
        self->pause_timer_.Consume();
        self->resumeAccepting();
      })) {
    return err;
  }
  *worker = std::move(w);
  return {};
}

Worker::~Worker() {
  serving_.DestroyAll();
  ready_.DestroyAll();
}

// Builds no error text: resuming after running out of memory calls it too.
bool Worker::add(int fd, uint32_t events, uint64_t data) noexcept {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Exclusive: a new connection wakes one waiting Worker, not all of them. Level-triggered: a Worker
// that was busy when it came finds the socket ready at its next wait.
bool Worker::registerListener(size_t i) noexcept {
  const ListenerEntry& entry = listeners_[i];
  return add(entry.listener->Fd(), EPOLLIN | EPOLLEXCLUSIVE, (uint64_t(i) << 2) | kListenerTag);
}

utils::Error Worker::AddListener(Listener& listener) {
  listeners_.push_back({&listener});
  if (registerListener(listeners_.size() - 1)) return {};
  const int err = errno;
  listeners_.pop_back();
  return SystemError("epoll_ctl", err);
}

utils::Error Worker::Watch(int fd, std::function<void()> on_readable) {
  if (registerWatch(fd, on_readable)) return {};
  return SystemError("epoll_ctl", errno);
}

// Leaves the kernel's errno for the caller when the set refuses `fd`.
bool Worker::registerWatch(int fd, std::function<void()>& on_readable) {
  // Room first: once the set names the entry, nothing may fail.
  watches_.reserve(watches_.size() + 1);
  if (!add(fd, EPOLLIN, (uint64_t(watches_.size()) << 2) | kWatchTag)) return false;
  watches_.push_back(std::move(on_readable));
  return true;
}

// Registers `c` for what it waits for: its input always, room to write only from the first
// answer that had to wait for room on. A fresh socket has room, so registering every connection
// for it would report each once for nothing. Adding or changing a registration reports what is
// already pending: nothing that arrived since the last read or write is missed.
bool Worker::registerConnection(Connection* c) noexcept {
  const uint32_t want = c->registered | kInputEvents | (c->WritePending() ? uint32_t{EPOLLOUT} : 0);
  if (want == c->registered) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  const int op = c->registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (calls_.EpollCtl(epoll_.Fd(), op, c->Fd(), &ev) != 0) return false;
  c->registered = want;
  return true;
}

void Worker::Run() noexcept {
  epoll_event events[kBatch];
  while (!stopping_.load(std::memory_order_acquire)) {
    ++pass_;
    // Connections with work left must not wait for an event that may never come.
    const bool block = ready_.head == nullptr;
    if (block) waiting_.store(true);
    const int n = ::epoll_wait(epoll_.Fd(), events, kBatch, block ? -1 : 0);
    if (block) waiting_.store(false);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a fault of this code (a bad set or buffer) makes it fail: the Worker cannot serve.
      return fail(SystemError("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      switch (data & kTagMask) {
        case kConnectionTag:
          serveConnection(static_cast<Connection*>(events[i].data.ptr), events[i].events);
          break;
        case kListenerTag:
          // A pass with more to do than one batch is a long one: what waits meanwhile is taken
          // whole. A short pass takes one, and the next wait, at once, reports the rest.
          accept(data >> 2, n == kBatch || ready_.head != nullptr);
          break;
        default:
          watches_[data >> 2]();
          break;
      }
    }
    lingering_.EndDue();
    serveReady();
    publishLoad();
    // Only a pass that came to its end answers: one stuck in a turn never does.
    if (const uint64_t round = asked_.load(std::memory_order_relaxed);
        round != answered_.load(std::memory_order_relaxed)) {
      answered_.store(round, std::memory_order_relaxed);
    }
  }
}

// One more turn for each connection that was ready before this pass, oldest first. One whose
// turn in this pass ended with work left (served for an event, or here) waits for the next
// pass, so no connection has two turns in one pass.
void Worker::serveReady() noexcept {
  while (Connection* c = ready_.head) {
    if (c->ready_pass == pass_) break;
    serveConnection(c, EPOLLIN);
  }
}

void Worker::Stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake_.Notify();
}

void Worker::fail(utils::Error error) noexcept {
  if (!failure_) failure_ = std::move(error);
  if (options_.on_failure) options_.on_failure();
}

// In a long pass, every connection waiting when the pass came to the listener is taken and has its
// first turn in this pass, so that a client whose connection waits behind many of another's (a
// flood queues its own ahead of everyone) waits one pass, not one pass per connection ahead of
// it. Those that come meanwhile wait for the next pass: a flood of connections, each taken as
// soon as the last, would otherwise hold the Worker in its accepts while its other connections
// waited. A short pass takes one connection, without asking the kernel how many wait: the next
// pass follows at once, and a connection that asks to close after one request then costs no
// more system calls than its own.
void Worker::accept(size_t i, bool drain) noexcept {
  ListenerEntry& entry = listeners_[i];
  bool took = false;
  const size_t waiting = drain ? std::max<size_t>(1, entry.listener->Waiting(calls_, kBatch)) : 1;
  for (size_t n = 0; n < waiting && !entry.paused; ++n) {
    Listener::Accepted a;
    try {
      a = entry.listener->Accept(calls_);
    } catch (const std::bad_alloc&) {
      ReportTaskFailure(std::current_exception());
      a.kind = Listener::Accepted::Kind::kPause;
      a.pause = kAcceptPause;
    }
    switch (a.kind) {
      case Listener::Accepted::Kind::kConnection:
        // Before the first is served, so that a client that connects again as soon as it has
        // its answer already finds this Worker at the back of the line.
        if (!took) stepBack(i, 1);
        took = true;
        Serve(a.fd, a.peer, *entry.listener);
        continue;
      case Listener::Accepted::Kind::kNext:
        continue;
      case Listener::Accepted::Kind::kNone:
        break;
      case Listener::Accepted::Kind::kPause:
        pauseAccepting(a.pause);
        break;
      case Listener::Accepted::Kind::kFailed:
        fail(std::move(a.error));
        break;
    }
    break;
  }
}

// To the back of the line the kernel wakes, when another Worker holds fewer connections than this
// one with the `taking` it is about to serve: the next connection then goes to a Worker that
// idles with less, not to this one again. The load is published at once, for the others' next
// decision. A socket the set refuses to take back is out of it until the pause it starts ends
// (resumeAccepting).
void Worker::stepBack(size_t i, uint32_t taking) noexcept {
  if (options_.loads.size() < 2) return;
  const uint32_t mine = load() + taking;
  options_.loads[options_.load_index].connections.store(mine, std::memory_order_relaxed);
  bool others_hold_less = false;
  for (size_t w = 0; w < options_.loads.size(); ++w) {
    if (w == options_.load_index) continue;
    if (options_.loads[w].connections.load(std::memory_order_relaxed) < mine) {
      others_hold_less = true;
      break;
    }
  }
  if (!others_hold_less) return;
  ListenerEntry& entry = listeners_[i];
  const int fd = entry.listener->Fd();
  if (calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_DEL, fd, nullptr) != 0) return;
  if (registerListener(i)) return;
  entry.paused = true;
  pauseAccepting(kAcceptPause);
  // No timer to end a pause: try again at once rather than never.
  if (!paused_) entry.paused = !registerListener(i);
}

uint32_t Worker::load() const noexcept {
  return uint32_t(serving_.size + ready_.size + lingering_.Size());
}

void Worker::publishLoad() noexcept {
  if (options_.loads.empty()) return;
  std::atomic<uint32_t>& published = options_.loads[options_.load_index].connections;
  const uint32_t now = load();
  if (published.load(std::memory_order_relaxed) != now) {
    published.store(now, std::memory_order_relaxed);
  }
}

void Worker::Serve(int fd, const PeerAddress& peer, Listener& listener) noexcept {
  Connection* c = new (std::nothrow) Connection(fd, peer, router_, listener);
  if (c == nullptr) {
    ::close(fd);
    listener.Release(peer);
    pauseAccepting(kAcceptPause);
    return;
  }
  serving_.PushBack(c);
  // Most clients send their request at once: it is usually there already.
  serveConnection(c, EPOLLIN);
}

void Worker::serveConnection(Connection* c, uint32_t events) noexcept {
  if (c->place == Connection::Place::kLingering) return lingering_.Read(c, calls_);
  if (c->place == Connection::Place::kReady) {
    ready_.Remove(c);
    serving_.PushBack(c);
    c->place = Connection::Place::kServing;
  }
  Connection::Next next = Connection::Next::kClose;
  try {
    next = c->Serve(calls_, (events & (EPOLLRDHUP | EPOLLHUP)) != 0);
  } catch (...) {
    ReportTaskFailure(std::current_exception());
  }
  switch (next) {
    case Connection::Next::kWait:
      if (!registerConnection(c)) close(c);
      break;
    case Connection::Next::kYield:
      serving_.Remove(c);
      ready_.PushBack(c);
      c->place = Connection::Place::kReady;
      c->ready_pass = pass_;
      break;
    case Connection::Next::kLinger:
      serving_.Remove(c);
      lingering_.Begin(c, calls_,
                       [this](Connection* lingering) { return registerConnection(lingering); });
      break;
    case Connection::Next::kClose:
      close(c);
      break;
  }
}

void Worker::close(Connection* c) noexcept {
  (c->place == Connection::Place::kReady ? ready_ : serving_).Remove(c);
  delete c;
}

// The listeners leave the set for the pause: level-triggered, they would report the same
// pending connection on every pass.
void Worker::pauseAccepting(std::chrono::milliseconds pause) noexcept {
  // Without a timer to end a pause there is none: accepting goes on.
  if (paused_ || !pause_timer_.SetAfter(pause)) return;
  paused_ = true;
  for (ListenerEntry& entry : listeners_) {
    if (entry.paused) continue;  // still out of the set since a resume that failed
    entry.paused = calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_DEL, entry.listener->Fd(), nullptr) == 0;
  }
}

// A listener the set refuses to take back (the kernel out of memory, as the pause may well have
// been) would never be accepted from again, since nothing else ends a pause: accepting pauses
// again, from every listener, and the set is asked again after it.
void Worker::resumeAccepting() noexcept {
  paused_ = false;
  bool refused = false;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    ListenerEntry& entry = listeners_[i];
    if (!entry.paused) continue;
    entry.paused = !registerListener(i);
    refused = refused || entry.paused;
  }
  if (refused) pauseAccepting(kAcceptPause);
}

}  // namespace qor::http
