// Accepting, the Worker's part of it (worker.h says how the Workers share a listener's socket).
//
// Invariants:
// - A listener's socket is in this Worker's set unless its entry is paused: accepting from it
//   has paused, or the set refused to take it back. A paused one leaves the socket to the other
//   Workers, and nothing is accepted from it here until a resume has put it back.
// - While `paused_` the pause timer is set, and its end resumes every paused listener; one that
//   the set refuses again pauses accepting again, so that none stays out for want of a resume.
//   Where the timer itself cannot be set, a listener the set refused twice stays out of this
//   Worker until its next pause; the other Workers go on accepting from it.
// - The load a Worker publishes is the connections on its lists: at the end of every pass, and
//   at once when it takes a connection and compares itself with the others.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>

#include "http/worker.h"

namespace qor::http {

utils::Error Worker::AddListener(Listener& listener) {
  listeners_.push_back({&listener});
  epoll_event ev = listenerEvent(listeners_.size() - 1);
  if (calls_.EpollCtl(epoll_.Fd(), EPOLL_CTL_ADD, listener.Fd(), &ev) == 0) return {};
  utils::Error err = utils::SystemError("epoll_ctl", errno);
  listeners_.pop_back();
  return err;
}

// In a long pass, every connection waiting when the pass came to the listener is taken and has its
// first turn in this pass, so that a client whose connection waits behind many of another's (a
// flood queues its own ahead of everyone) waits one pass, not one pass per connection ahead of
// it. Those that come meanwhile wait for the next pass: a flood of connections, each taken as
// soon as the last, would otherwise hold the Worker in its accepts while its other connections
// waited. Where the kernel does not say how many wait (an emulator that gives TCP_INFO short),
// a long pass takes a batch's worth, or what there is: a bound all the same, and no fewer than
// a queue of up to a batch. A short pass takes one connection, without asking the kernel how
// many wait: the next pass follows at once, and a connection that asks to close after one
// request then costs no more system calls than its own.
void Worker::accept(size_t i, bool drain) noexcept {
  ListenerEntry& entry = listeners_[i];
  bool took = false;
  const size_t waiting = drain ? std::max<size_t>(1, entry.listener->Waiting(calls_, kBatch)) : 1;
  for (size_t n = 0; n < waiting && !entry.paused; ++n) {
    Listener::Accepted a;
    try {
      utils::Result<Listener::Accepted> accepted = entry.listener->Accept(calls_);
      if (!accepted.Ok()) {
        fail(accepted.Failure());
        break;
      }
      a = *accepted;
    } catch (const std::bad_alloc&) {
      // The failure's text could not be built: the kernel is short of memory, as a pause is for.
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
  return uint32_t(serving_.size + ready_.size + lingering_.size);
}

void Worker::publishLoad() noexcept {
  if (options_.loads.empty()) return;
  std::atomic<uint32_t>& published = options_.loads[options_.load_index].connections;
  const uint32_t now = load();
  if (published.load(std::memory_order_relaxed) != now) {
    published.store(now, std::memory_order_relaxed);
  }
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
