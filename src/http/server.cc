// Invariants:
// - An idle keep-alive connection is its socket and a pending readiness wait: it holds a pooled
//   buffer only while it reads or answers requests, and a coroutine only while a request or an
//   answer is unfinished.
// - Answers not yet written are in `out`. Nothing waits on the peer while `out` holds an answer:
//   it is written before every wait, so a batch of pipelined answers goes out in one write.
// - No exception escapes the request path: I/O results come back as error codes.
#include "http/server.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "http/request_parser.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "log/log.h"

namespace qor::http {
namespace {

using asio::ip::tcp;
// Sockets bound to the io_context's own executor type: its handlers then carry one pointer where
// a polymorphic executor would carry dozens of bytes, for every pending operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Awaitable = asio::awaitable<T, Executor>;
// Coroutines get I/O results as values, never as exceptions.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>());

// Everything a connection needs only while it reads or answers requests.
struct Buffers {
  RequestReader reader;
  Context ctx;
  std::string out;  // answers not yet written
};

// Per-thread free list of buffers; a connection may return a buffer on another thread than the
// one it took it on, which only moves the buffer between lists.
class BufferPool {
 public:
  static std::unique_ptr<Buffers> Take() {
    auto& list = freeList();
    if (list.empty()) {
      auto b = std::make_unique<Buffers>();
      b->out.reserve(512);
      return b;
    }
    auto b = std::move(list.back());
    list.pop_back();
    return b;
  }
  static void Give(std::unique_ptr<Buffers> b) {
    b->reader.Reset();  // a pooled buffer holds no input and no body buffer
    auto& list = freeList();
    if (list.size() < kMaxCached) list.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxCached = 64;
  static std::vector<std::unique_ptr<Buffers>>& freeList() {
    thread_local std::vector<std::unique_ptr<Buffers>> list;
    return list;
  }
};

PeerAddress peerOf(const Socket& socket) {
  PeerAddress peer;
  asio::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return peer;
  asio::ip::address a = ep.address();
  if (a.is_v4()) {
    peer.bytes[10] = peer.bytes[11] = 0xff;
    auto v4 = a.to_v4().to_bytes();
    std::memcpy(peer.bytes.data() + 12, v4.data(), 4);
  } else {
    auto v6 = a.to_v6().to_bytes();
    std::memcpy(peer.bytes.data(), v6.data(), 16);
  }
  return peer;
}

void reportTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Print(std::string("internal error: ") + ex.what());
  } catch (...) {
    log::Print("internal error: unknown exception");
  }
}

// A connection between requests is only a pending readiness wait whose handler owns it: no
// coroutine frame and no buffer, which keeps an idle keep-alive connection to a few hundred
// bytes. When the peer sends, the handler takes a buffer, reads, answers what it can and writes
// without blocking; only a request or an answer that does not fit into that one pass (a partial
// request, a slow reader, a body still on its way) continues in a coroutine until it is done.
class Connection {
 public:
  Connection(Socket socket, const Router& router, std::atomic<size_t>& live)
      : socket_(std::move(socket)), router_(router), live_(live) {
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() {
    if (b_) BufferPool::Give(std::move(b_));
    live_.fetch_sub(1, std::memory_order_relaxed);
  }

  static void Start(std::unique_ptr<Connection> self) {
    asio::error_code ec;
    self->socket_.non_blocking(true, ec);
    self->socket_.set_option(tcp::no_delay(true), ec);
    self->peer_ = peerOf(self->socket_);
    awaitRequest(std::move(self));
  }

 private:
  // What the buffered input allows after answering every request it holds.
  enum class Step {
    kDrained,    // every byte read is answered; the answers may still be unsent
    kNeedInput,  // a request is incomplete
    kClose,      // the last answer ends the connection
  };
  enum class Fill { kData, kNothing, kEnd, kFailed };

  static void awaitRequest(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    c.socket_.async_wait(tcp::socket::wait_read,
                         [self = std::move(self)](asio::error_code ec) mutable {
                           if (!ec) onReadable(std::move(self));
                         });
  }

  static void onReadable(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    c.b_ = BufferPool::Take();
    c.b_->reader.Reset();
    Fill f = c.readAvailable();
    if (f == Fill::kEnd || f == Fill::kFailed) return;  // a peer that leaves between requests
    Step step;
    try {
      step = c.advance();
    } catch (...) {
      // Out of memory while answering: this connection ends, the daemon goes on.
      reportTaskFailure(std::current_exception());
      return;
    }
    if (step == Step::kDrained) {
      if (!c.writeAvailable()) return;  // the peer is gone
      if (c.b_->out.empty()) {
        BufferPool::Give(std::move(c.b_));
        awaitRequest(std::move(self));
        return;
      }
    }
    asio::co_spawn(c.socket_.get_executor(), c.finish(step),
                   [self = std::move(self)](std::exception_ptr e, bool stays_open) mutable {
                     reportTaskFailure(e);
                     if (!e && stays_open) awaitRequest(std::move(self));
                   });
  }

  // Carries a burst that one pass could not finish to its end. True when the connection stays
  // open, with every byte read answered and every answer sent.
  Awaitable<bool> finish(Step step) {
    for (;;) {
      switch (step) {
        case Step::kClose: {
          co_await flush();
          asio::error_code ignored;
          socket_.shutdown(tcp::socket::shutdown_send, ignored);
          co_return false;
        }
        case Step::kDrained: {
          bool sent = co_await flush();
          BufferPool::Give(std::move(b_));
          co_return sent;
        }
        case Step::kNeedInput: {
          Fill f = co_await fill();
          if (f != Fill::kData) {
            // A reset in the middle of a request gets an answer, should the peer still read.
            if (f == Fill::kFailed) {
              AppendPlainResponse(b_->out, 502, "Bad Gateway", ConnectionHeader::kClose);
              co_await flush();
            }
            co_return false;
          }
          step = advance();
          break;
        }
      }
    }
  }

  // Reads what the socket holds after the buffered input, without waiting.
  Fill readAvailable() {
    RequestReader& reader = b_->reader;
    std::span<char> space = reader.ReadSpace();
    asio::error_code ec;
    size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
    if (!ec) {
      reader.Commit(n);
      return Fill::kData;
    }
    if (ec == asio::error::eof) return Fill::kEnd;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Fill::kNothing;
    return Fill::kFailed;
  }

  // Reads at least one more byte; sends pending answers first, so that pipelined answers and
  // "100 Continue" are not held back while waiting.
  Awaitable<Fill> fill() {
    if (!co_await flush()) co_return Fill::kFailed;
    for (;;) {
      Fill f = readAvailable();
      if (f != Fill::kNothing) co_return f;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return Fill::kFailed;
    }
  }

  // Writes what the socket takes without waiting and drops it from `out`; false when the peer
  // is gone.
  bool writeAvailable() {
    std::string& out = b_->out;
    if (out.empty()) return true;
    asio::error_code ec;
    size_t n = socket_.write_some(asio::buffer(out), ec);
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
    std::string& out = b_->out;
    if (out.empty()) co_return true;
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    (void)written;
    out.clear();
    co_return !ec;
  }

  void answerError(ParseError error, bool head_request = false) {
    ErrorAnswer a = AnswerFor(error);
    AppendPlainResponse(b_->out, a.status, a.body, ConnectionHeader::kClose, head_request);
  }

  // Answers every complete request in the buffered input, appending the answers to `out`.
  // Reads and writes nothing.
  Step advance() {
    RequestReader& reader = b_->reader;
    for (;;) {
      if (reader.Empty()) return Step::kDrained;
      RequestReader::Result r = reader.Read();
      if (r.send_continue) b_->out.append(kContinueResponse);
      if (r.status == RequestReader::Status::kNeedInput) return Step::kNeedInput;
      if (r.status == RequestReader::Status::kError) {
        answerError(r.error, r.head_read && reader.Head().method == "HEAD");
        return Step::kClose;
      }
      const bool keep_alive = reader.Head().keep_alive;
      respond(reader.Head(), reader.Body());
      reader.Consume();
      if (!keep_alive) return Step::kClose;
    }
  }

  void respond(const RequestHead& head, std::string_view body) {
    ConnectionHeader connection = !head.keep_alive            ? ConnectionHeader::kClose
                                  : head.keep_alive_requested ? ConnectionHeader::kKeepAlive
                                                              : ConnectionHeader::kNone;
    std::optional<Method> method = ParseMethod(head.method);
    if (!method) {
      AppendPlainResponse(b_->out, 400, "Invalid http method", connection);
      return;
    }
    Context& ctx = b_->ctx;
    ctx.Reset(*method, head.path, &head.headers, body, peer_);
    if (Error err = router_.Dispatch(ctx)) {
      ctx.Status(err.status());
      ctx.SetContentType(kDefaultContentType);
      ctx.SetBody(err.text());
    }
    AppendResponse(b_->out, ctx, *method == Method::kHead, connection);
  }

  Socket socket_;
  const Router& router_;
  std::atomic<size_t>& live_;
  PeerAddress peer_;
  // Held only while a request is read or answered; see BufferPool.
  std::unique_ptr<Buffers> b_;
};

struct Listener {
  Acceptor acceptor;
  std::atomic<size_t> live{0};
  explicit Listener(asio::io_context& io) : acceptor(io.get_executor()) {}
};

bool isTransientAcceptError(const asio::error_code& ec) {
  // Errors of the one pending connection that Linux reports through accept; the listening
  // socket itself is fine, so the next accept goes ahead at once.
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool isResourceAcceptError(const asio::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void failListen(std::string_view address, std::string_view step,
                             const std::string& reason) {
  std::string message = "failed to listen: listen tcp ";
  message.append(address).append(": ").append(step).append(": ").append(reason);
  log::Fatal(message);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
  return s;
}

tcp::endpoint resolveListenAddress(asio::io_context& io, const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon == std::string::npos ? 0 : colon);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto results =
      resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) {
    // Port names ("http") are resolved too, but only if the numeric reading failed.
    results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  }
  if (ec || results.empty()) {
    failListen(address, "lookup " + host, lowerFirst(ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

std::string bannerFor(const tcp::endpoint& ep, size_t handlers) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  std::string url = "http://" + host + ":" + std::to_string(ep.port());
  std::vector<std::string> lines = {
      std::string("qor-imds http ") + QOR_IMDS_VERSION,
      "listening on " + url,
      "handlers " + std::to_string(handlers) + "   processes 1   pre-fork disabled",
      "pid " + std::to_string(::getpid()),
  };
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.size());
  std::string rule = "+" + std::string(width + 4, '-') + "+\n";
  std::string banner = rule;
  for (const auto& l : lines) {
    banner += "|  " + l + std::string(width - l.size(), ' ') + "  |\n";
  }
  banner += rule;
  return banner;
}

}  // namespace

unsigned UsableCPUs() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 1;
}

struct Server::Impl {
  asio::io_context io{int(UsableCPUs())};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<size_t> listeners_alive{0};

  Awaitable<void> every(std::chrono::milliseconds period, std::function<void()> task) {
    Timer timer(io.get_executor());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += period;
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return;
      task();
    }
  }

  Awaitable<void> refuse(Socket socket) {
    std::string out;
    AppendOverloadResponse(out);
    co_await asio::async_write(socket, asio::buffer(out), use_tuple);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Awaitable<void> accept(Listener& l, const Router& router, std::string address) {
    Timer pause(io.get_executor());
    for (;;) {
      auto [ec, socket] = co_await l.acceptor.async_accept(use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (isTransientAcceptError(ec)) continue;
        std::chrono::milliseconds wait{0};
        if (ec == asio::error::timed_out) wait = std::chrono::seconds(1);
        // Out of descriptors or memory: a flood must not end the daemon; wait for room.
        if (isResourceAcceptError(ec)) wait = std::chrono::milliseconds(100);
        if (wait.count() == 0) failListen(address, "accept", lowerFirst(ec.message()));
        pause.expires_after(wait);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      if (l.live.load(std::memory_order_relaxed) >= kMaxConnectionsPerListener) {
        asio::co_spawn(io, refuse(std::move(socket)), reportTaskFailure);
        continue;
      }
      try {
        Connection::Start(std::make_unique<Connection>(std::move(socket), router, l.live));
      } catch (...) {
        // Out of memory for one more connection: drop it and keep accepting.
        reportTaskFailure(std::current_exception());
      }
    }
    if (listeners_alive.fetch_sub(1) == 1) io.stop();
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

void Server::Every(std::chrono::milliseconds period, std::function<void()> task) {
  impl_->tasks.emplace_back(period, std::move(task));
}

void Server::Serve(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  // A peer that has gone away must never end the process through a write.
  ::signal(SIGPIPE, SIG_IGN);
  router_.Finalize();
  DateCache::Tick();

  Impl& impl = *impl_;
  for (const std::string& address : addresses) {
    tcp::endpoint ep = resolveListenAddress(impl.io, address);
    auto l = std::make_unique<Listener>(impl.io);
    asio::error_code ec;
    l->acceptor.open(ep.protocol(), ec);
    if (ec) failListen(address, "socket", lowerFirst(ec.message()));
    l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    l->acceptor.bind(ep, ec);
    if (ec) failListen(address, "bind", lowerFirst(ec.message()));
    l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) failListen(address, "listen", lowerFirst(ec.message()));
    log::WriteAll(STDOUT_FILENO, bannerFor(l->acceptor.local_endpoint(ec), router_.HandlerCount()));
    impl.listeners.push_back(std::move(l));
  }

  impl.listeners_alive = impl.listeners.size();
  for (size_t i = 0; i < impl.listeners.size(); ++i) {
    asio::co_spawn(impl.io, impl.accept(*impl.listeners[i], router_, addresses[i]),
                   reportTaskFailure);
  }
  impl.tasks.emplace_back(std::chrono::seconds(1), [] { DateCache::Tick(); });
  for (auto& [period, task] : impl.tasks) {
    asio::co_spawn(impl.io, impl.every(period, task), reportTaskFailure);
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < UsableCPUs(); ++i) {
    threads.emplace_back([&impl] { impl.io.run(); });
  }
  impl.io.run();
  for (auto& t : threads) t.join();
}

}  // namespace qor::http
