// Invariants:
// - Every Connection of this Worker is on exactly one of `serving_` and `goodbyes_`, and only
//   there; the destructor closes what is left on both.
// - An epoll entry's data is a Connection pointer (low bit clear) or a listener's index shifted
//   left with the low bit set. A connection is deleted only by the pass that serves its own
//   event or by the goodbye timer, so no event of the batch being served names a freed one.
// - `goodbyes_` is ordered by goodbye_end: every goodbye lasts kGoodbyeTime from when it began.
//   The goodbye timer is armed exactly while the list is not empty.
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

constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// Ready descriptors served per pass; more wait for the next pass, after the io_context's other
// handlers have had their turn.
constexpr int kBatch = 64;

// Adding reports what is already pending: nothing that arrived since the last read is missed.
bool registerConnection(int epoll_fd, Connection* c) noexcept {
  if (c->registered) return true;
  epoll_event ev{};
  ev.events = kConnectionEvents;
  ev.data.ptr = c;
  c->registered = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->Fd(), &ev) == 0;
  return c->registered;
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
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      set_(io_.get_executor()),
      goodbye_timer_(io_.get_executor()),
      pause_timer_(io_.get_executor()) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  set_.assign(epoll_fd_);
}

Worker::~Worker() {
  for (List* list : {&serving_, &goodbyes_}) {
    while (Connection* c = list->head) {
      list->Remove(c);
      delete c;
    }
  }
}

utils::Error Worker::AddListener(Listener& listener) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = (uint64_t(listeners_.size()) << 1) | 1;
  listeners_.push_back({&listener});
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener.Fd(), &ev) != 0) {
    const int err = errno;
    listeners_.pop_back();
    return systemError("epoll_ctl", err);
  }
  return {};
}

void Worker::Start() {
  arm();
}

void Worker::arm() noexcept {
  try {
    set_.async_wait(asio::posix::descriptor_base::wait_read,
                    BindMemory(set_memory_, [this](asio::error_code ec) {
                      if (!ec) onReady();
                    }));
  } catch (...) {
    // Nothing is allocated there; should the reactor still fail, the Worker cannot serve.
    ReportTaskFailure(std::current_exception());
    if (on_failure_) on_failure_();
  }
}

void Worker::onReady() noexcept {
  epoll_event events[kBatch];
  const int n = ::epoll_wait(epoll_fd_, events, kBatch, 0);
  for (int i = 0; i < n; ++i) {
    const uint64_t data = events[i].data.u64;
    if ((data & 1) != 0) {
      accept(listeners_[data >> 1]);
    } else {
      serve(static_cast<Connection*>(events[i].data.ptr), events[i].events);
    }
  }
  arm();
}

void Worker::accept(ListenerEntry& entry) noexcept {
  if (entry.paused) return;
  Listener::Accepted a;
  try {
    a = entry.listener->Accept();
  } catch (const std::bad_alloc&) {
    ReportTaskFailure(std::current_exception());
    a.kind = Listener::Accepted::Kind::kPause;
    a.pause = std::chrono::milliseconds(100);
  }
  switch (a.kind) {
    case Listener::Accepted::Kind::kConnection:
      Serve(a.fd, a.peer, entry.listener->Live());
      break;
    case Listener::Accepted::Kind::kNone:
      break;
    case Listener::Accepted::Kind::kPause:
      pauseAccepting(a.pause);
      break;
    case Listener::Accepted::Kind::kFailed:
      if (!failure_) failure_ = a.error;
      if (on_failure_) on_failure_();
      break;
  }
}

void Worker::Serve(int fd, const PeerAddress& peer, std::atomic<size_t>& live) noexcept {
  Connection* c = new (std::nothrow) Connection(fd, peer, router_, live);
  if (c == nullptr) {
    ::close(fd);
    pauseAccepting(std::chrono::milliseconds(100));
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
  Connection::Next next = Connection::Next::kClose;
  try {
    next = c->Serve((events & (EPOLLRDHUP | EPOLLHUP)) != 0);
  } catch (...) {
    ReportTaskFailure(std::current_exception());
  }
  switch (next) {
    case Connection::Next::kWait:
      if (!registerConnection(epoll_fd_, c)) close(c);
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
  if (!c->Discard() || !registerConnection(epoll_fd_, c)) {
    close(c);
    return;
  }
  const Clock::time_point end = Clock::now() + kGoodbyeTime;
  if (!goodbye_timer_armed_ && !armGoodbyeTimer(end)) {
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
  if (next == nullptr || armGoodbyeTimer(next->goodbye_end)) return;
  // The timer cannot be set again: end the goodbyes now rather than never.
  while (Connection* c = goodbyes_.head) {
    goodbyes_.Remove(c);
    delete c;
  }
}

bool Worker::armGoodbyeTimer(Clock::time_point at) noexcept {
  try {
    goodbye_timer_.expires_at(at);
    goodbye_timer_.async_wait(BindMemory(goodbye_memory_, [this](asio::error_code ec) {
      goodbye_timer_armed_ = false;
      if (!ec) endGoodbyes();
    }));
    goodbye_timer_armed_ = true;
    return true;
  } catch (...) {
    ReportTaskFailure(std::current_exception());
    return false;
  }
}

void Worker::close(Connection* c) noexcept {
  (c->goodbye_end != Clock::time_point() ? goodbyes_ : serving_).Remove(c);
  delete c;
}

// The listeners leave the set for the pause: level-triggered, they would report the same
// pending connection on every pass.
void Worker::pauseAccepting(std::chrono::milliseconds pause) noexcept {
  if (paused_) return;
  try {
    pause_timer_.expires_after(pause);
    pause_timer_.async_wait(BindMemory(pause_memory_, [this](asio::error_code ec) {
      if (!ec) resumeAccepting();
    }));
  } catch (...) {
    // Without a timer to end a pause there is none: accepting goes on.
    ReportTaskFailure(std::current_exception());
    return;
  }
  paused_ = true;
  for (ListenerEntry& entry : listeners_) {
    entry.paused = ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.listener->Fd(), nullptr) == 0;
  }
}

void Worker::resumeAccepting() noexcept {
  paused_ = false;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    ListenerEntry& entry = listeners_[i];
    if (!entry.paused) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = (uint64_t(i) << 1) | 1;
    entry.paused = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, entry.listener->Fd(), &ev) != 0;
  }
}

}  // namespace qor::http
