// Invariants:
// - A connection holds an Exchange only while it reads or answers. One given back to the pool
//   has been cleared in every part, so nothing of one client ever reaches another.
// - Answers not yet written are in the Exchange's `out`. Nothing waits on the peer while `out`
//   holds an answer: it is written before every wait, so a batch of pipelined answers goes out in
//   one write, and "100 Continue" is never held back.
// - No exception reaches the io_context: I/O results come back as error codes, and whatever a
//   handler throws ends its own connection.
#include "http/connection.h"

#include <asio.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "http/exchange.h"
#include "log/log.h"

namespace qor::http {
namespace {

using asio::ip::tcp;
using Step = Exchange::Step;

// Per-thread free list of Exchanges. A connection may give one back on another thread than the
// one it took it on, which only moves it between lists.
class ExchangePool {
 public:
  static std::unique_ptr<Exchange> Take() {
    auto& list = freeList();
    if (list.empty()) {
      auto x = std::make_unique<Exchange>();
      x->out.reserve(512);
      return x;
    }
    auto x = std::move(list.back());
    list.pop_back();
    return x;
  }

  static void Give(std::unique_ptr<Exchange> x) noexcept {
    x->Clear();
    try {
      auto& list = freeList();
      if (list.size() < kMaxCached) list.push_back(std::move(x));
    } catch (const std::bad_alloc&) {
      // Not kept, only freed.
    }
  }

 private:
  static constexpr size_t kMaxCached = 64;
  static std::vector<std::unique_ptr<Exchange>>& freeList() {
    thread_local std::vector<std::unique_ptr<Exchange>> list;
    return list;
  }
};

PeerAddress peerOf(const Socket& socket) {
  PeerAddress peer;
  asio::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return peer;
  const asio::ip::address a = ep.address();
  if (a.is_v4()) {
    peer.bytes[10] = peer.bytes[11] = 0xff;
    const auto v4 = a.to_v4().to_bytes();
    std::memcpy(peer.bytes.data() + 12, v4.data(), 4);
  } else {
    const auto v6 = a.to_v6().to_bytes();
    std::memcpy(peer.bytes.data(), v6.data(), 16);
  }
  return peer;
}

// The bounded goodbye after an answer that closes the connection (see the header). The read
// waits and the timer complete on one strand, so the timer's cancel never runs beside a wait
// being started.
class Goodbye : public std::enable_shared_from_this<Goodbye> {
 public:
  static void Start(Socket socket, std::atomic<size_t>& live) {
    auto self = std::make_shared<Goodbye>(std::move(socket), live);
    asio::dispatch(self->strand_, [self] { self->begin(); });
  }

  Goodbye(Socket socket, std::atomic<size_t>& live)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        strand_(socket_.get_executor()),
        live_(live) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Goodbye() { live_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  // Both run on the strand, straight from the io_context: what they throw ends the goodbye early.
  void begin() noexcept {
    try {
      shutAndWait();
    } catch (...) {
      ReportTaskFailure(std::current_exception());
      stopTimer();
    }
  }

  void shutAndWait() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    timer_.expires_after(kGoodbyeTime);
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec) {
          if (!ec) self->socket_.cancel(ec);
        }));
    awaitInput();
  }

  void awaitInput() {
    socket_.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(
            strand_, [self = shared_from_this()](asio::error_code ec) { self->onInput(ec); }));
  }

  void onInput(asio::error_code ec) noexcept {
    while (!ec && discarded_ < kGoodbyeBytes) {
      char sink[4096];
      const size_t n = socket_.read_some(asio::buffer(sink), ec);
      discarded_ += n;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        try {
          awaitInput();
          return;
        } catch (...) {
          ReportTaskFailure(std::current_exception());
          break;
        }
      }
    }
    // The peer has closed, failed, sent too much or taken too long: the last holder closes.
    stopTimer();
  }

  // Lets go of the timer's hold on the goodbye. Cancelling fails only with a broken reactor;
  // the timer then holds it until it fires.
  void stopTimer() noexcept {
    try {
      timer_.cancel();
    } catch (...) {
    }
  }

  Socket socket_;
  Timer timer_;
  asio::strand<Executor> strand_;
  std::atomic<size_t>& live_;
  size_t discarded_ = 0;
};

// A connection between requests is only a pending readiness wait whose handler owns it. When the
// peer sends, the handler takes an Exchange, reads, answers what it can and writes without
// blocking; only a request or an answer that does not fit into that one pass (a partial request,
// a slow reader, a body still on its way) continues in a coroutine until it is done.
class Connection {
 public:
  Connection(Socket socket, const Router& router, std::atomic<size_t>& live)
      : socket_(std::move(socket)), router_(router), live_(live) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() {
    if (x_) ExchangePool::Give(std::move(x_));
    live_.fetch_sub(1, std::memory_order_relaxed);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static void Start(std::unique_ptr<Connection> self) {
    asio::error_code ec;
    self->socket_.non_blocking(true, ec);
    self->socket_.set_option(tcp::no_delay(true), ec);
    self->peer_ = peerOf(self->socket_);
    awaitRequest(std::move(self));
  }

 private:
  enum class Fill { kData, kNothing, kEnd, kFailed };
  // How a connection goes on once a burst is finished.
  enum class Fate { kIdle, kGoodbye, kGone };

  static void awaitRequest(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    c.socket_.async_wait(tcp::socket::wait_read,
                         [self = std::move(self)](asio::error_code ec) mutable {
                           if (!ec) onReadable(std::move(self));
                         });
  }

  // Handlers run straight from the io_context, where an exception would end the process: what
  // they throw (in practice std::bad_alloc, from a buffer, a handler or a coroutine frame) ends
  // this connection alone. Wherever `self` is by then, unwinding destroys it and closes the socket.
  static void onReadable(std::unique_ptr<Connection> self) noexcept {
    try {
      serveReadable(std::move(self));
    } catch (...) {
      ReportTaskFailure(std::current_exception());
    }
  }

  static void serveReadable(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    c.x_ = ExchangePool::Take();
    const Fill f = c.readAvailable();
    if (f == Fill::kEnd || f == Fill::kFailed) return;  // a peer that leaves between requests
    const Step step = c.x_->Advance(c.router_, c.peer_);
    if (step == Step::kDrained) {
      if (!c.writeAvailable()) return;  // the peer is gone
      if (c.x_->out.empty()) {
        ExchangePool::Give(std::move(c.x_));
        awaitRequest(std::move(self));
        return;
      }
    }
    asio::co_spawn(
        c.socket_.get_executor(), c.finish(step),
        [self = std::move(self)](const std::exception_ptr& e, Fate fate) mutable noexcept {
          ReportTaskFailure(e);
          if (e) return;
          try {
            if (fate == Fate::kIdle) {
              awaitRequest(std::move(self));
            } else if (fate == Fate::kGoodbye) {
              Goodbye::Start(std::move(self->socket_), self->live_);
            }
          } catch (...) {
            ReportTaskFailure(std::current_exception());
          }
        });
  }

  // Carries a burst that one pass could not finish to its end.
  Awaitable<Fate> finish(Step step) {
    for (;;) {
      switch (step) {
        case Step::kClose:
          co_return co_await flush() ? Fate::kGoodbye : Fate::kGone;
        case Step::kDrained: {
          const bool sent = co_await flush();
          ExchangePool::Give(std::move(x_));
          co_return sent ? Fate::kIdle : Fate::kGone;
        }
        case Step::kNeedInput: {
          const Fill f = co_await fill();
          if (f == Fill::kData) {
            step = x_->Advance(router_, peer_);
            break;
          }
          // A peer that closes in the middle of a request gets no answer; one whose connection
          // failed gets one, should it still read.
          if (f == Fill::kFailed) {
            x_->AnswerReadFailure();
            co_await flush();
          }
          co_return Fate::kGone;
        }
      }
    }
  }

  // Reads what the socket holds after the buffered input, without waiting.
  Fill readAvailable() {
    RequestReader& reader = x_->reader;
    const std::span<char> space = reader.ReadSpace();
    asio::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (!ec) {
      reader.Commit(n);
      return Fill::kData;
    }
    if (ec == asio::error::eof) return Fill::kEnd;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Fill::kNothing;
    return Fill::kFailed;
  }

  // Reads at least one more byte, after sending the answers still pending.
  Awaitable<Fill> fill() {
    if (!co_await flush()) co_return Fill::kFailed;
    for (;;) {
      const Fill f = readAvailable();
      if (f != Fill::kNothing) co_return f;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return Fill::kFailed;
    }
  }

  // Writes what the socket takes without waiting and drops it from `out`; false when the peer
  // is gone.
  bool writeAvailable() {
    std::string& out = x_->out;
    if (out.empty()) return true;
    asio::error_code ec;
    const size_t n = socket_.write_some(asio::buffer(out), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) {
      out.clear();
      return false;
    }
    out.erase(0, n);
    return true;
  }

  // Writes everything in `out`; false when the peer is gone.
  Awaitable<bool> flush() {
    if (!writeAvailable()) co_return false;
    std::string& out = x_->out;
    if (out.empty()) co_return true;
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    (void)written;
    out.clear();
    co_return !ec;
  }

  Socket socket_;
  const Router& router_;
  std::atomic<size_t>& live_;
  PeerAddress peer_;
  std::unique_ptr<Exchange> x_;  // held only while a request is read or answered
};

}  // namespace

void ReportTaskFailure(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::string line = "internal error";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      line.append(": ").append(ex.what());
    } catch (...) {
    }
    log::Print(line);
  } catch (...) {
    // The line needs memory, which may be what ran out: then it stays unwritten.
  }
}

void ServeConnection(Socket socket, const Router& router, std::atomic<size_t>& live) {
  Connection::Start(std::make_unique<Connection>(std::move(socket), router, live));
}

}  // namespace qor::http
