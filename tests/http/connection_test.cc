// The connection code served in-process over loopback, with the tests' own small route table.
#include "http/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/io.h"
#include "http/listener.h"
#include "http/response.h"
#include "http/system_calls.h"
#include "http/worker.h"
#include "testing/loopback_client.h"
#include "testing/requests.h"
#include "testing/take_value.h"
#include "testing/test_router.h"

namespace qor::http {
namespace {

using qor::fakes::kRootBody;
using qor::fakes::LoopbackClient;
using qor::fakes::Request;
using std::chrono::milliseconds;
using End = LoopbackClient::End;

constexpr int64_t kNow = 1'700'000'000;

int statusOf(std::string_view answer) {
  return answer.size() >= 12
             ? int(std::strtol(std::string(answer.substr(9, 3)).c_str(), nullptr, 10))
             : 0;
}

// Splits a stream of answers, none of them to HEAD, into its answers.
std::vector<std::string> answersIn(std::string_view stream) {
  std::vector<std::string> answers;
  while (size_t n = qor::fakes::AnswerLength(stream, false)) {
    answers.emplace_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return answers;
}

// Sends to the descriptor in `failing_fd` fail as on a connection the peer has reset, and are
// counted; the rest go out, but for the next `full_sends` sends, which find no room (EAGAIN) as
// they would where the client reads slowly. The clock stands still but for the sends, each of
// which takes `send_takes` nanoseconds of it.
class FailingSends : public SystemCallsWrapper {
 public:
  std::atomic<int> failing_fd{-1};
  std::atomic<int> failed{0};
  std::atomic<int> full_sends{0};
  std::atomic<uint64_t> now{1'000'000'000};
  std::atomic<uint64_t> send_takes{0};

  ssize_t Send(int fd, const void* data, size_t size, int flags) noexcept override {
    now += send_takes.load();
    if (full_sends.load() > 0) {
      --full_sends;
      errno = EAGAIN;
      return -1;
    }
    if (fd != failing_fd.load()) return SystemCallsWrapper::Send(fd, data, size, flags);
    ++failed;
    errno = ECONNRESET;
    return -1;
  }
  uint64_t MonotonicNanos() noexcept override { return now.load(); }
};

// How long the tests' connections linger: long enough that Soon() never mistakes one that
// lingers for one that closed at once, short enough that no test waits long for one to end.
constexpr milliseconds kTestLingeringTime{800};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    qor::fakes::UseTestRoutes(router_);
    DateCache::Set(kNow);
    EXPECT_FALSE(acceptor_.Open());
    EXPECT_FALSE(queued_.Open());
    Worker::Options options;
    options.lingering_time = kTestLingeringTime;
    options.calls = &calls_;
    if (!fakes::TakeValue(Worker::Create(router_, std::move(options)), worker_)) {
      ADD_FAILURE() << "no Worker";
      std::abort();
    }
    EXPECT_FALSE(worker_->Watch(queued_.Fd(), [this] { runQueued(); }));
    serving_ = std::thread([this] { worker_->Run(); });
  }
  ~ConnectionTest() override {
    worker_->Stop();
    serving_.join();
    DateCache::Set(0);
  }

  // A peer from a source address of its own, whose connection is served in-process; `tune`
  // adjusts the served socket first.
  std::unique_ptr<LoopbackClient> Connect(const std::function<void(int fd)>& tune = {}) {
    auto peer = std::make_unique<LoopbackClient>("127.0.0.1", acceptor_.LocalEndpoint().port,
                                                 "127.0.1." + std::to_string(++sources_));
    EXPECT_TRUE(peer->connected());
    const Listener::Accepted a =
        fakes::ValueOr(acceptor_.Accept(SystemCalls::Default()), Listener::Accepted{});
    EXPECT_EQ(a.kind, Listener::Accepted::Kind::kConnection);
    if (tune) tune(a.fd);
    OnWorker([this, a] { worker_->Serve(a.fd, a.peer, acceptor_); });
    return peer;
  }

  static void SmallSendBuffer(int fd) {
    const int size = 2048;
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  }

  // Runs `work` on the Worker's thread, between two batches of events.
  void OnWorker(std::function<void()> work) {
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(work));
    }
    queued_.Notify();
  }

  // True once `done` holds, within a bound far below the lingering time.
  static bool Soon(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTestLingeringTime / 2;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    return done();
  }
  bool AllClosed() {
    return Soon([this] { return acceptor_.Live().load() == 0; });
  }

  // The Worker's counts as they stand after what it is doing now: read on its own thread,
  // between batches, so that a count made after the send that a client has already read from
  // is in.
  metrics::DaemonCounts Counted() {
    std::promise<metrics::DaemonCounts> counted;
    OnWorker([&] {
      metrics::DaemonCounts c;
      worker_->Counts().AddTo(c);
      counted.set_value(c);
    });
    return counted.get_future().get();
  }

  void runQueued() {
    queued_.Consume();
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(queue_mu_);
      work.swap(queue_);
    }
    for (auto& w : work) w();
  }

  Router router_;
  int sources_ = 0;
  FailingSends calls_;
  // The tests' own accepting socket, apart from the Worker; declared before it, since the
  // connections it destroys give their counts back to the listener.
  PeerConnections peers_;
  Listener acceptor_{"127.0.0.1:0", peers_};
  std::unique_ptr<Worker> worker_;
  Event queued_;
  std::mutex queue_mu_;
  std::vector<std::function<void()>> queue_;
  std::thread serving_;
};

// Requests of every kind, pipelined: the same bytes give the same answers however they arrive.
TEST_F(ConnectionTest, AnswersAlikeHoweverTheInputIsCut) {
  const std::string input =
      Request("GET", "/") + Request("HEAD", "/") + Request("POST", "/echo", {}, "echoed") +
      Request("POST", "/", {}, "body") +
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      Request("get", "/") + Request("GET", "/nope");
  const std::vector<int> statuses = {200, 200, 200, 405, 404, 400, 404};

  std::string first;
  for (size_t piece : {size_t(1), size_t(3), size_t(64), input.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(input, piece));
    std::string answers = peer->ReadAnswers(statuses.size(), {1});
    ASSERT_FALSE(answers.empty());
    if (first.empty()) first = answers;
    EXPECT_EQ(answers, first);
    // The connection stays open for more.
    ASSERT_TRUE(peer->Send(Request("GET", "/nope")));
    EXPECT_EQ(statusOf(peer->ReadAnswers(1)), 404);
  }
  std::vector<int> seen;
  for (std::string_view rest = first; !rest.empty();) {
    const size_t n = qor::fakes::AnswerLength(rest, seen.size() == 1);
    ASSERT_GT(n, 0u);
    seen.push_back(statusOf(rest));
    rest.remove_prefix(n);
  }
  EXPECT_EQ(seen, statuses);
  EXPECT_NE(first.find(kRootBody), std::string::npos);
  EXPECT_NE(first.find("echoed"), std::string::npos);
}

// A peer that does not read while it sends fills the server's send buffer: the answers then go
// out in partial writes as the socket takes them, all of them, in order.
TEST_F(ConnectionTest, SlowReaderGetsEveryAnswerInOrder) {
  auto peer = Connect(SmallSendBuffer);
  constexpr size_t kRequests = 2000;
  std::string input;
  for (size_t i = 0; i < kRequests; ++i) input += Request("GET", "/n" + std::to_string(i));
  ASSERT_TRUE(peer->Send(input));
  std::vector<std::string> answers = answersIn(peer->ReadAnswers(kRequests));
  ASSERT_EQ(answers.size(), kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(answers[i].ends_with("Cannot GET /n" + std::to_string(i))) << i;
  }
}

// A read space of requests whose answers are far larger than they are is answered a bounded
// amount a turn (exchange_test.cc): the rest, already read, is answered in the turns that
// follow, though the client sends nothing more and no readiness reports them.
TEST_F(ConnectionTest, RequestsLeftByATurnsBoundAreAnsweredUnasked) {
  auto peer = Connect();
  constexpr size_t kRequests = 60;
  std::string input;
  for (size_t i = 0; i < kRequests; ++i) input += Request("GET", "/large");
  ASSERT_TRUE(peer->Send(input));
  const std::vector<std::string> answers = answersIn(peer->ReadAnswers(kRequests));
  ASSERT_EQ(answers.size(), kRequests);
  for (const std::string& a : answers) EXPECT_EQ(statusOf(a), 200);
}

TEST_F(ConnectionTest, InterimAnswerBeforeTheBody) {
  auto peer = Connect();
  ASSERT_TRUE(peer->Send("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(peer->ReadAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(peer->Send("hello"));
  const std::string answer = peer->ReadAnswers(1);
  EXPECT_EQ(statusOf(answer), 404);
  EXPECT_TRUE(answer.ends_with("Cannot POST /x"));
}

// The regression: an exception while answering a pipelined batch ended the connection but left
// the batch's earlier answers in the pooled buffer, and the next connection on the thread sent
// them, token and all, to its own client.
TEST_F(ConnectionTest, AnswersOfAFailedConnectionReachNoOtherClient) {
  auto a = Connect();
  ASSERT_TRUE(a->Send(Request("POST", "/echo", {}, "secret of a") + Request("GET", "/throw")));
  std::string got;
  EXPECT_NE(a->ReadToEnd(&got, milliseconds(5000)), End::kOpen);
  EXPECT_EQ(got, "");

  auto b = Connect();
  ASSERT_TRUE(b->Send(Request("GET", "/")));
  const std::string answer = b->ReadAnswers(1);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(kRootBody)) << answer;
  EXPECT_EQ(answer.find("secret of a"), std::string::npos) << answer;
  std::string more;
  EXPECT_EQ(b->ReadToEnd(&more, milliseconds(100)), End::kOpen);
  EXPECT_EQ(more, "");
}

// A client that resets while its answers are still being written ends its connection alone.
TEST_F(ConnectionTest, ResetDuringAnAnswerEndsOnlyThatConnection) {
  auto peer = Connect(SmallSendBuffer);
  std::string input;
  for (int i = 0; i < 1000; ++i) input += Request("GET", "/");
  ASSERT_TRUE(peer->Send(input));
  ASSERT_FALSE(peer->ReadAnswers(1).empty());
  peer->Reset();

  auto next = Connect();
  ASSERT_TRUE(next->Send(Request("GET", "/")));
  EXPECT_TRUE(next->ReadAnswers(1).ends_with(kRootBody));
}

// Answers that close the connection while the client is still sending: the client reads the
// whole answer and then an orderly end of stream, not a reset that could have destroyed it. The
// answers the layer writes itself follow the HEAD rule too: the length of their text, not the text.
TEST_F(ConnectionTest, RefusalEndsInAnOrderlyClose) {
  struct Case {
    const char* label;
    std::string input;
    int status;
    bool head = false;
  };
  const std::string flood(8192, 'b');
  const std::vector<Case> cases = {
      {"body over the limit", Request("POST", "/x", {"Content-Length: 9000"}) + flood, 413},
      {"malformed head", "GET / HTTP/1.1\r\nX : y\r\n\r\n" + flood, 400},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(12000, 'h'), 431},
      {"Connection: close", Request("GET", "/", {"Connection: close"}) + flood, 200},
      {"HEAD, malformed header line", "HEAD / HTTP/1.1\r\nX : y\r\n\r\n", 400, true},
      {"HEAD, head over the limit", "HEAD / HTTP/1.1\r\nX: " + std::string(5000, 'h') + "\r\n\r\n",
       431, true},
      {"HEAD, body over the limit", Request("HEAD", "/", {"Content-Length: 5000"}), 413, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(c.input));
    std::string got;
    EXPECT_EQ(peer->ReadToEnd(&got, milliseconds(5000)), End::kClosed);
    EXPECT_EQ(statusOf(got), c.status);
    EXPECT_EQ(qor::fakes::AnswerLength(got, c.head), got.size()) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    if (c.head) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
    }
  }
  // Each refusal closes lingering; the closing answer with bytes after it does too unless its
  // request was read before the bytes came, which the test cannot order.
  const uint64_t refusals = uint64_t(
      std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.status != 200; }));
  const uint64_t lingered = Counted().lingering_closes;
  EXPECT_GE(lingered, refusals);
  EXPECT_LE(lingered, cases.size());
}

// Each answer's duration runs from the recv that completed its request to the send that wrote
// its last byte, pipelined ones and ones that wait for room included; each answer is counted
// once by its status, and each connection once.
TEST_F(ConnectionTest, TimesEachAnswerFromItsReadToItsLastByteWritten) {
  constexpr uint64_t kSend = 30'000;  // what a send takes of the test's clock
  calls_.send_takes = kSend;
  const metrics::DaemonCounts before = Counted();
  ASSERT_EQ(before.connections_accepted, 0u);

  auto one = Connect();
  ASSERT_TRUE(one->Send(Request("GET", "/")));
  ASSERT_EQ(statusOf(one->ReadAnswers(1)), 200);
  metrics::DaemonCounts c = Counted();
  EXPECT_EQ(c.connections_accepted, 1u);
  EXPECT_EQ(c.requests[*metrics::StatusSlot(200)], 1u);
  EXPECT_EQ(c.request_durations.buckets[metrics::RequestDurationBucket(kSend)], 1u);
  EXPECT_EQ(c.request_durations.sum_nanoseconds, kSend);

  // Three answers written by one send: each has that one send's duration.
  auto three = Connect();
  ASSERT_TRUE(three->Send(Request("GET", "/") + Request("GET", "/nope") + Request("GET", "/")));
  ASSERT_EQ(answersIn(three->ReadAnswers(3)).size(), 3u);
  c = Counted();
  EXPECT_EQ(c.connections_accepted, 2u);
  EXPECT_EQ(c.requests[*metrics::StatusSlot(200)], 3u);
  EXPECT_EQ(c.requests[*metrics::StatusSlot(404)], 1u);
  EXPECT_EQ(c.request_durations.buckets[metrics::RequestDurationBucket(kSend)], 4u);
  EXPECT_EQ(c.request_durations.sum_nanoseconds, 4 * kSend);

  // Answers that wait for room: timed when their last byte is written, two sends later, after
  // the wait for room that the first send's EAGAIN began.
  auto slow = Connect();
  calls_.full_sends = 1;
  ASSERT_TRUE(slow->Send(Request("GET", "/") + Request("GET", "/")));
  ASSERT_EQ(answersIn(slow->ReadAnswers(2)).size(), 2u);
  const metrics::DaemonCounts after = Counted();
  EXPECT_EQ(after.requests[*metrics::StatusSlot(200)], 5u);
  EXPECT_EQ(after.request_durations.buckets[metrics::RequestDurationBucket(2 * kSend)], 2u);
  EXPECT_EQ(after.request_durations.sum_nanoseconds, 4 * kSend + 2 * (2 * kSend));
  uint64_t timed = 0;
  for (const uint64_t n : after.request_durations.buckets) timed += n;
  EXPECT_EQ(timed, 6u);
}

// A closing answer to a request read whole, with nothing after it, ends the connection at once:
// no lingering close holds it for a client that keeps its end open.
TEST_F(ConnectionTest, ClosingAnswerWithNothingUnreadClosesAtOnce) {
  struct Case {
    const char* label;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"Connection: close", Request("GET", "/", {"Connection: close"})},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
      {"close after pipelined requests",
       Request("GET", "/") + Request("GET", "/", {"Connection: close"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(c.input));
    std::string got;
    EXPECT_EQ(peer->ReadToEnd(&got, milliseconds(5000)), End::kClosed);
    EXPECT_TRUE(got.ends_with(kRootBody)) << got;
    EXPECT_TRUE(AllClosed());
  }
  EXPECT_EQ(Counted().lingering_closes, 0u);
}

// A failed write ends the connection with nothing more written. (It used to be taken for a
// failed read: a 502 was queued and written again to the broken connection.)
TEST_F(ConnectionTest, FailedWriteIsTheLastWrite) {
  struct Case {
    const char* label;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"a request, then part of the next", Request("GET", "/") + "GET / HTTP/1.1\r\nX-A: "},
      {"one request", Request("GET", "/")},
      {"a refused request", "GET / HTTP/1.1\r\nX : y\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    calls_.failed = 0;
    auto peer = Connect([this](int fd) { calls_.failing_fd = fd; });
    ASSERT_TRUE(peer->Send(c.input));
    EXPECT_TRUE(Soon([this] { return calls_.failed.load() > 0; }));
    EXPECT_TRUE(AllClosed());
    EXPECT_EQ(calls_.failed.load(), 1);
  }
  calls_.failing_fd = -1;
}

// A lingering close is bounded: a client that goes on sending is cut off after a bounded amount.
TEST_F(ConnectionTest, LingeringCloseReadsABoundedAmount) {
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Request("POST", "/x", {"Content-Length: 9000"})));
  const std::string answer = peer->ReadAnswers(1);
  EXPECT_EQ(statusOf(answer), 413);
  // Far more than a lingering close reads plus what kernel buffers can hold.
  constexpr size_t kFlood = size_t(64) << 20;
  const std::string chunk(65536, 'b');
  size_t sent = 0;
  while (sent < kFlood && peer->Send(chunk)) sent += chunk.size();
  EXPECT_LT(sent, kFlood) << "the server kept reading";
  std::string rest;
  EXPECT_NE(peer->ReadToEnd(&rest, milliseconds(100)), End::kOpen);
}

// A lingering close that the timer ends while its socket has input is ended after the batch in
// which
// both are reported: serving the socket's event must not find the connection freed by the
// timer's, earlier in the batch. The Worker is held up twice: first until the socket's last
// readiness (the acknowledgements of the answer and of the shut side) is reported and served,
// then until the lingering time is over and the client has sent more, so that the next batch
// reports
// the timer and then the socket.
TEST_F(ConnectionTest, LingeringCloseEndsAfterTheBatchThatReportsIt) {
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Request("POST", "/x", {"Content-Length: 9000"})));
  EXPECT_EQ(statusOf(peer->ReadAnswers(1)), 413);
  ASSERT_TRUE(peer->PeerClosed());  // the lingering close has begun
  std::promise<void> held;
  OnWorker([&] {
    std::this_thread::sleep_for(milliseconds(200));
    OnWorker([&] {
      std::this_thread::sleep_for(kTestLingeringTime + milliseconds(100));
      (void)peer->Send("more");
      held.set_value();
    });
  });
  ASSERT_EQ(held.get_future().wait_for(kTestLingeringTime * 5), std::future_status::ready);
  EXPECT_TRUE(AllClosed());
}

}  // namespace
}  // namespace qor::http
