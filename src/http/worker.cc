// Invariants:
// - Every Connection of this Worker is on exactly one of `serving_`, `ready_` and `goodbyes_`,
//   and only there; the destructor closes what is left on all three.
// - `ready_` holds the connections whose turn ended with input that may be left in the socket or
//   already in the buffer. Edge-triggered registration raises no new edge for either, so they
//   are served again after the next pass whatever the kernel reports; while any is there the
//   Worker does not block in epoll_wait. A connection served for an event while it is on
//   `ready_` has had its turn and leaves it. `ready_` is in the order of the passes in which
//   each connection yielded, so those of earlier passes come first.
// - An epoll entry's data is a Connection pointer (low bits clear), or an index into
//   `listeners_` or `watches_` shifted left, tagged in its two low bits. Within a batch a
//   connection is deleted only by the serving of its own event, which epoll reports once per
//   batch; goodbyes that the timer ends are deleted after the batch. So no event of a batch
//   names a freed connection.
// - `goodbyes_` is ordered by goodbye_end: every goodbye lasts kGoodbyeTime from when it began.
//   The goodbye timer is set for the first one's end while the list is not empty (or has just
//   fired, and the end of the batch ends what is due and sets it again), and unset once the list
//   empties.
#include "http/worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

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

// Registers `c` for what it waits for: its input always, room to write only from the first
// answer that had to wait for room on. A fresh socket has room, so registering every connection
// for it would report each once for nothing. Adding or changing a registration reports what is
// already pending: nothing that arrived since the last read or write is missed.
bool registerConnection(int epoll_fd, Connection* c) noexcept {
  const uint32_t want = c->registered | kInputEvents | (c->WritePending() ? uint32_t{EPOLLOUT} : 0);
  if (want == c->registered) return true;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  const int op = c->registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_fd, op, c->Fd(), &ev) != 0) return false;
  c->registered = want;
  return true;
}

utils::Error systemError(const char* step, int err) {
  return utils::Error(std::string(step) + ": " + std::generic_category().message(err));
}

}  // namespace

void Worker::List::PushBack(Connection* c) noexcept {
  c->prev = tail;
  c->next = nullptr;
  (tail != nullptr ? tail->next : head) = c;
  tail = c;
}

void Worker::List::Remove(Connection* c) noexcept {
  (c->prev != nullptr ? c->prev->next : head) = c->next;
  (c->next != nullptr ? c->next->prev : tail) = c->prev;
  c->prev = c->next = nullptr;
}

Worker::Worker(const Router& router, std::function<void()> on_failure)
    : router_(router),
      on_failure_(std::move(on_failure)),
      epoll_(CheckedFd(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")) {
  // A set that refuses a registration is as fatal to a Worker as a descriptor it cannot have.
  const auto watch_or_throw = [this](int fd, std::function<void()> on_readable) {
    if (!watch(fd, on_readable)) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  };
  watch_or_throw(wake_.Fd(), [this] { wake_.Consume(); });
  watch_or_throw(goodbye_timer_.Fd(), [this] {
    goodbye_timer_.Consume();
    goodbyes_due_ = true;
  });
  watch_or_throw(pause_timer_.Fd(), [this] {
    pause_timer_.Consume();
    resumeAccepting();
  });
}

Worker::~Worker() {
  for (List* list : {&serving_, &ready_, &goodbyes_}) {
    while (Connection* c = list->head) {
      list->Remove(c);
      delete c;
    }
  }
}

// Builds no error text: resuming after running out of memory calls it too.
bool Worker::add(int fd, uint32_t events, uint64_t data) noexcept {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return ::epoll_ctl(epoll_.Fd(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Level-triggered: a connection left pending after one accept is reported again by the next
// wait. The socket is this Worker's alone, so no other thread is woken for it.
bool Worker::addListener(size_t i) noexcept {
  const ListenerEntry& entry = listeners_[i];
  return add(entry.listener->Fd(entry.socket), EPOLLIN, (uint64_t(i) << 2) | kListenerTag);
}

utils::Error Worker::AddListener(Listener& listener, size_t socket) {
  listeners_.push_back({&listener, socket});
  if (addListener(listeners_.size() - 1)) return {};
  const int err = errno;
  listeners_.pop_back();
  return systemError("epoll_ctl", err);
}

utils::Error Worker::Watch(int fd, std::function<void()> on_readable) {
  if (watch(fd, on_readable)) return {};
  return systemError("epoll_ctl", errno);
}

// Leaves the kernel's errno for the caller when the set refuses `fd`.
bool Worker::watch(int fd, std::function<void()>& on_readable) {
  // Room first: once the set names the entry, nothing may fail.
  watches_.reserve(watches_.size() + 1);
  if (!add(fd, EPOLLIN, (uint64_t(watches_.size()) << 2) | kWatchTag)) return false;
  watches_.push_back(std::move(on_readable));
  return true;
}

void Worker::Run() noexcept {
  epoll_event events[kBatch];
  while (!stopping_.load(std::memory_order_acquire)) {
    ++pass_;
    // Connections with work left must not wait for an event that may never come.
    const int n = ::epoll_wait(epoll_.Fd(), events, kBatch, ready_.head != nullptr ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a fault of this code (a bad set or buffer) makes it fail: the Worker cannot serve.
      return fail(systemError("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      switch (data & kTagMask) {
        case kConnectionTag:
          serve(static_cast<Connection*>(events[i].data.ptr), events[i].events);
          break;
        case kListenerTag:
          accept(listeners_[data >> 2]);
          break;
        default:
          watches_[data >> 2]();
          break;
      }
    }
    if (goodbyes_due_) {
      goodbyes_due_ = false;
      endGoodbyes();
    }
    serveReady();
  }
}

// One more turn for each connection that was ready before this pass, oldest first. One whose
// turn in this pass ended with work left (served for an event, or here) waits for the next
// pass, so no connection has two turns in one pass.
void Worker::serveReady() noexcept {
  while (Connection* c = ready_.head) {
    if (c->ready_pass == pass_) break;
    serve(c, EPOLLIN);
  }
}

void Worker::Stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake_.Notify();
}

void Worker::fail(utils::Error error) noexcept {
  if (!failure_) failure_ = std::move(error);
  if (on_failure_) on_failure_();
}

void Worker::accept(ListenerEntry& entry) noexcept {
  if (entry.paused) return;
  Listener::Accepted a;
  try {
    a = entry.listener->Accept(entry.socket);
  } catch (const std::bad_alloc&) {
    ReportTaskFailure(std::current_exception());
    a.kind = Listener::Accepted::Kind::kPause;
    a.pause = kAcceptPause;
  }
  switch (a.kind) {
    case Listener::Accepted::Kind::kConnection:
      start(a.fd, a.peer, entry.listener->Live());
      break;
    case Listener::Accepted::Kind::kNone:
      break;
    case Listener::Accepted::Kind::kPause:
      pauseAccepting(a.pause);
      break;
    case Listener::Accepted::Kind::kFailed:
      fail(std::move(a.error));
      break;
  }
}

void Worker::Serve(int fd, const PeerAddress& peer, std::atomic<size_t>& live) noexcept {
  live.fetch_add(1, std::memory_order_relaxed);
  start(fd, peer, live);
}

void Worker::start(int fd, const PeerAddress& peer, std::atomic<size_t>& live) noexcept {
  Connection* c = new (std::nothrow) Connection(fd, peer, router_, live);
  if (c == nullptr) {
    ::close(fd);
    live.fetch_sub(1, std::memory_order_relaxed);
    pauseAccepting(kAcceptPause);
    return;
  }
  serving_.PushBack(c);
  // Most clients send their request at once: it is usually there already.
  serve(c, EPOLLIN);
}

void Worker::serve(Connection* c, uint32_t events) noexcept {
  if (c->goodbye_end != Clock::time_point()) {
    if (!c->Discard()) close(c);
    return;
  }
  if (c->ready) {
    ready_.Remove(c);
    serving_.PushBack(c);
    c->ready = false;
  }
  Connection::Next next = Connection::Next::kClose;
  try {
    next = c->Serve((events & (EPOLLRDHUP | EPOLLHUP)) != 0);
  } catch (...) {
    ReportTaskFailure(std::current_exception());
  }
  switch (next) {
    case Connection::Next::kWait:
      if (!registerConnection(epoll_.Fd(), c)) close(c);
      break;
    case Connection::Next::kYield:
      serving_.Remove(c);
      ready_.PushBack(c);
      c->ready = true;
      c->ready_pass = pass_;
      break;
    case Connection::Next::kGoodbye:
      startGoodbye(c);
      break;
    case Connection::Next::kClose:
      close(c);
      break;
  }
}

void Worker::startGoodbye(Connection* c) noexcept {
  // Input already in the socket raises no new edge: take it now.
  if (!c->Discard() || !registerConnection(epoll_.Fd(), c)) {
    close(c);
    return;
  }
  const Clock::time_point end = Clock::now() + kGoodbyeTime;
  if (goodbyes_.head == nullptr && !goodbye_timer_.SetAt(end)) {
    // No timer to end it: no goodbye, the answer has been written all the same.
    close(c);
    return;
  }
  c->goodbye_end = end;
  serving_.Remove(c);
  goodbyes_.PushBack(c);
}

void Worker::endGoodbyes() noexcept {
  const Clock::time_point now = Clock::now();
  while (Connection* c = goodbyes_.head) {
    if (c->goodbye_end > now) break;
    goodbyes_.Remove(c);
    delete c;
  }
  Connection* next = goodbyes_.head;
  if (next == nullptr || goodbye_timer_.SetAt(next->goodbye_end)) return;
  // The timer cannot be set again: end the goodbyes now rather than never.
  while (Connection* c = goodbyes_.head) {
    goodbyes_.Remove(c);
    delete c;
  }
}

// A goodbye the client ends early may leave none: the timer then goes, so that it wakes no idle
// Worker.
void Worker::close(Connection* c) noexcept {
  const bool in_goodbye = c->goodbye_end != Clock::time_point();
  (in_goodbye ? goodbyes_ : c->ready ? ready_ : serving_).Remove(c);
  if (in_goodbye && goodbyes_.head == nullptr) goodbye_timer_.Cancel();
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
    entry.paused = ::epoll_ctl(epoll_.Fd(), EPOLL_CTL_DEL, entry.listener->Fd(), nullptr) == 0;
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
    entry.paused = !addListener(i);
    refused = refused || entry.paused;
  }
  if (refused) pauseAccepting(kAcceptPause);
}

}  // namespace qor::http
