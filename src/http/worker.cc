// Invariants:
// - Every connection of this Worker is in an Entry on exactly one of `serving_`, `ready_` and
//   `lingering_`, the one its place names. Serve() puts a new one on `serving_`, moveTo() alone
//   moves one, and end() alone takes one off and destroys it; the destructor ends what is left.
// - `ready_` holds the connections whose turn ended with input that may be left in the socket or
//   already in the buffer. Edge-triggered registration raises no new edge for either, so they
//   are served again after the next pass whatever the kernel reports; while any is there the
//   Worker does not block in epoll_wait. A connection served for an event while it is on
//   `ready_` has had its turn and leaves it. `ready_` is in the order of the passes in which
//   each connection yielded, so those of earlier passes come first.
// - `lingering_` is in the order the lingering closes began, and each lingers as long, so its
//   first is the first to end. At the end of every pass the lingering timer is set for the first
//   one's end while any lingers, and for nothing otherwise; `linger_timer_set_` says which.
// - An epoll entry's data is an Entry pointer (low bits clear), or an index into `listeners_` or
//   `watches_` shifted left, tagged in its two low bits. Within a batch a connection is destroyed
//   only by the serving of its own event, which epoll reports once per batch; lingering closes
//   that the timer ends are destroyed after the batch. So no event of a batch names a freed one.
#include "http/worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

#include "http/connection.h"

namespace qor::http {

namespace {

constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// The low bits of an epoll entry's data say what it names.
constexpr uint64_t kTagMask = 3;
constexpr uint64_t kConnectionTag = 0;
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWatchTag = 2;

}  // namespace

// A connection and the Worker's bookkeeping of it, beside it in one allocation. The place and
// the links are the lists' alone: only Serve(), moveTo() and end() write them, through link()
// and unlink().
class Worker::Entry {
 public:
  // What the connection's descriptor is registered for in the Worker's set.
  enum class Registration : uint8_t { kNone, kInput, kInputAndOutput };

  Entry(int fd, const PeerAddress& peer, const Router& router, Listener& listener) noexcept
      : connection(fd, peer, router, listener) {}

  Connection connection;
  LingeringClose::State linger;  // while it lingers
  Registration registered = Registration::kNone;

 private:
  friend class Worker;
  Place place_ = Place::kServing;
  uint32_t ready_pass_ = 0;  // on `ready_` since this pass
  Entry* prev_ = nullptr;
  Entry* next_ = nullptr;
};

Worker::Worker(const Router& router, Options options) noexcept
    : router_(router),
      options_(std::move(options)),
      calls_(*options_.calls),
      lingering_close_(options_.lingering_time) {}

utils::Result<std::unique_ptr<Worker>> Worker::Create(const Router& router, Options options) {
  std::unique_ptr<Worker> w(new Worker(router, std::move(options)));
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return utils::SystemError("epoll_create1", errno);
  w->epoll_ = Descriptor(epoll_fd);
  for (utils::Error err : {w->wake_.Open(), w->linger_timer_.Open(), w->pause_timer_.Open()}) {
    if (err) return err;
  }
  Worker* self = w.get();
  // A set that refuses a registration is as fatal to a Worker as a descriptor it cannot have.
  if (utils::Error err = w->Watch(w->wake_.Fd(), [self] { self->wake_.Consume(); })) return err;
  if (utils::Error err = w->Watch(w->linger_timer_.Fd(), [self] {
        self->linger_timer_.Consume();
        self->linger_due_ = true;
      })) {
    return err;
  }
  if (utils::Error err = w->Watch(w->pause_timer_.Fd(), [self] {
        self->pause_timer_.Consume();
        self->resumeAccepting();
      })) {
    return err;
  }
  return w;
}

Worker::~Worker() {
  for (List* list : {&serving_, &ready_, &lingering_}) endAll(*list);
}

// The loop's registration of a listener, again after a step back or a pause: it builds no
// error text, since memory may be what ran out, and its caller copes with a refusal on the spot.
bool Worker::registerListener(size_t i) noexcept {
  epoll_event ev = listenerEvent(i);
  return calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_ADD, listeners_[i].listener->Fd(), &ev) == 0;
}

// Exclusive: a new connection wakes one waiting Worker, not all of them. Level-triggered: a Worker
// that was busy when it came finds the socket ready at its next wait.
epoll_event Worker::listenerEvent(size_t i) const noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = (uint64_t(i) << 2) | kListenerTag;
  return ev;
}

utils::Error Worker::Watch(int fd, std::function<void()> on_readable) {
  // Room first: once the set names the entry, nothing may fail.
  watches_.reserve(watches_.size() + 1);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (uint64_t(watches_.size()) << 2) | kWatchTag;
  if (calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return utils::SystemError("epoll_ctl", errno);
  }
  watches_.push_back(std::move(on_readable));
  return {};
}

void Worker::fail(utils::Error error) noexcept {
  if (!failure_) failure_ = std::move(error);
  if (options_.on_failure) options_.on_failure();
}

void Worker::Stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake_.Notify();
}

void Worker::Run() noexcept {
  epoll_event events[kBatch];
  timeLingering();  // for connections served before Run() that linger already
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
      return fail(utils::SystemError("epoll_wait", errno));
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      switch (data & kTagMask) {
        case kConnectionTag:
          serve(static_cast<Entry*>(events[i].data.ptr), events[i].events);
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
    serveReady();
    timeLingering();
    publishLoad();
    // Only a pass that came to its end answers: one stuck in a turn never does.
    if (const uint64_t round = asked_.load(std::memory_order_relaxed);
        round != answered_.load(std::memory_order_relaxed)) {
      answered_.store(round, std::memory_order_relaxed);
    }
  }
}

void Worker::Serve(int fd, const PeerAddress& peer, Listener& listener) noexcept {
  Entry* e = new (std::nothrow) Entry(fd, peer, router_, listener);
  if (e == nullptr) {
    ::close(fd);
    listener.Release(peer);
    pauseAccepting(kAcceptPause);
    return;
  }
  link(listOf(e->place_), e);
  counts_.http.connections_accepted.Add();
  // Most clients send their request at once: it is usually there already.
  serve(e, EPOLLIN);
}

// From the list of its place to the back of the list of `place`.
void Worker::moveTo(Entry* e, Place place) noexcept {
  unlink(listOf(e->place_), e);
  e->place_ = place;
  if (place == Place::kReady) e->ready_pass_ = pass_;
  link(listOf(place), e);
}

// Every connection ends here: it leaves its list and is destroyed, which closes its descriptor
// (and with it the registration) and gives its counts back to its listener.
void Worker::end(Entry* e) noexcept {
  unlink(listOf(e->place_), e);
  delete e;
}

// Each one's successor is taken before it ends: ending one touches no other.
void Worker::endAll(List& list) noexcept {
  for (Entry* e = list.head; e != nullptr;) {
    Entry* const after = e->next_;
    end(e);
    e = after;
  }
}

void Worker::link(List& list, Entry* e) noexcept {
  e->prev_ = list.tail;
  e->next_ = nullptr;
  (list.tail != nullptr ? list.tail->next_ : list.head) = e;
  list.tail = e;
  ++list.size;
}

void Worker::unlink(List& list, Entry* e) noexcept {
  (e->prev_ != nullptr ? e->prev_->next_ : list.head) = e->next_;
  (e->next_ != nullptr ? e->next_->prev_ : list.tail) = e->prev_;
  --list.size;
}

Worker::List& Worker::listOf(Place place) noexcept {
  switch (place) {
    case Place::kReady:
      return ready_;
    case Place::kLingering:
      return lingering_;
    case Place::kServing:
      break;
  }
  return serving_;
}

// Registers `e` for what it waits for: its input always, room to send only from the first answer
// that had to wait for room on. A fresh socket has room, so registering every connection for it
// would report each once for nothing. Adding or changing a registration reports what is already
// pending: nothing that arrived since the last recv or send is missed.
bool Worker::registerConnection(Entry* e) noexcept {
  using Registration = Entry::Registration;
  const Registration want =
      e->registered == Registration::kInputAndOutput || e->connection.WritePending()
          ? Registration::kInputAndOutput
          : Registration::kInput;
  if (want == e->registered) return true;
  epoll_event ev{};
  ev.events = kInputEvents | (want == Registration::kInputAndOutput ? uint32_t{EPOLLOUT} : 0);
  static_assert(alignof(Entry) > kTagMask, "an Entry pointer has its low bits clear");
  ev.data.ptr = e;
  const int op = e->registered == Registration::kNone ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (calls_.EpollCtl(epoll_.Fd(), op, e->connection.Fd(), &ev) != 0) return false;
  e->registered = want;
  return true;
}

void Worker::serve(Entry* e, uint32_t events) noexcept {
  if (e->place_ == Place::kLingering) {
    if (!LingeringClose::Drain(e->connection.Fd(), e->linger, calls_)) end(e);
    return;
  }
  if (e->place_ == Place::kReady) moveTo(e, Place::kServing);
  Connection::After after = Connection::After::kClose;
  try {
    after = e->connection.Serve(calls_, counts_, (events & (EPOLLRDHUP | EPOLLHUP)) != 0);
  } catch (...) {
    ReportTaskFailure(std::current_exception());
  }
  switch (after) {
    case Connection::After::kWait:
      if (!registerConnection(e)) end(e);
      break;
    case Connection::After::kYield:
      moveTo(e, Place::kReady);
      break;
    case Connection::After::kLinger:
      linger(e);
      break;
    case Connection::After::kClose:
      end(e);
      break;
  }
}

// One more turn for each connection that was ready before this pass, oldest first. One whose
// turn in this pass ended with work left (served for an event, or here) waits for the next
// pass, so no connection has two turns in one pass. A turn moves or ends its own connection and
// no other, so the one after it is still there after the turn.
void Worker::serveReady() noexcept {
  for (Entry* e = ready_.head; e != nullptr && e->ready_pass_ != pass_;) {
    Entry* const after = e->next_;
    serve(e, EPOLLIN);
    e = after;
  }
}

// A connection that cannot linger (its client has gone, the set refuses it) ends at once: the
// answer has been written all the same. Its end is timed after the pass (timeLingering). It is
// counted as it begins, however soon it ends: its sending side is shut and what the client sent
// is read and dropped either way.
void Worker::linger(Entry* e) noexcept {
  moveTo(e, Place::kLingering);
  counts_.http.lingering_closes.Add();
  if (!lingering_close_.Begin(e->connection.Fd(), e->linger, calls_) || !registerConnection(e)) {
    end(e);
  }
}

// After each pass: once the timer has fired, the lingering closes whose time is up end (not
// before, since the batch may still name them); then the timer is set for the first of the rest,
// or cancelled once none lingers (the last may have ended early), so that it wakes no idle
// Worker. A timer that cannot be set would leave them lingering for ever: they end now.
void Worker::timeLingering() noexcept {
  if (linger_due_) {
    linger_due_ = false;
    linger_timer_set_ = false;  // a timer that fired is set for nothing
    const LingeringClose::Clock::time_point now = LingeringClose::Clock::now();
    for (Entry* e = lingering_.head; e != nullptr && e->linger.end <= now;) {
      Entry* const after = e->next_;
      end(e);
      e = after;
    }
  }
  if (lingering_.head == nullptr) {
    if (linger_timer_set_) linger_timer_.Cancel();
    linger_timer_set_ = false;
  } else if (!linger_timer_set_) {
    linger_timer_set_ = linger_timer_.SetAt(lingering_.head->linger.end);
    if (!linger_timer_set_) endAll(lingering_);
  }
}

}  // namespace qor::http
