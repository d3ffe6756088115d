#include "http/worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/request_reader.h"
#include "http/system_calls.h"
#include "testing/loopback_client.h"
#include "testing/take_value.h"
#include "testing/tcp_info_calls.h"
#include "testing/test_router.h"

namespace qor::http {
namespace {

// The kernel calls that pause and resume accepting, failing as the kernel does under pressure
// for as many calls as a test asks; the rest go through.
class FailingCalls : public SystemCallsWrapper {
 public:
  // accept4 calls left to fail with EMFILE, and adds of `listener_fd` with ENOMEM.
  std::atomic<int> failing_accepts{0};
  std::atomic<int> failing_listener_adds{0};
  std::atomic<int> listener_fd{-1};
  // Adds of any kind to let through before one fails with ENOSPC; negative: none fails.
  std::atomic<int> adds_before_refusal{-1};
  // accept4 calls left to fail with EINVAL, which no listener can go on from.
  std::atomic<int> broken_accepts{0};

  // Accepts from `listener_fd` after a failed one and before the Worker added it back to its set:
  // a paused Worker that still accepts.
  std::atomic<int> accepts_while_paused{0};
  std::atomic<int> resumes{0};

  int Accept4(int fd, sockaddr* address, socklen_t* length, int flags) noexcept override {
    if (fd == listener_fd.load() && paused_.load()) ++accepts_while_paused;
    if (takeOne(failing_accepts)) {
      if (fd == listener_fd.load()) paused_ = true;
      errno = EMFILE;
      return -1;
    }
    if (takeOne(broken_accepts)) {
      errno = EINVAL;
      return -1;
    }
    return SystemCallsWrapper::Accept4(fd, address, length, flags);
  }

  int EpollCtl(int epoll_fd, int op, int fd, epoll_event* event) noexcept override {
    if (op == EPOLL_CTL_ADD && refuseThisAdd()) {
      errno = ENOSPC;
      return -1;
    }
    if (op == EPOLL_CTL_ADD && fd == listener_fd.load() && takeOne(failing_listener_adds)) {
      errno = ENOMEM;
      return -1;
    }
    const int result = SystemCallsWrapper::EpollCtl(epoll_fd, op, fd, event);
    if (op == EPOLL_CTL_ADD && fd == listener_fd.load() && result == 0 && paused_.exchange(false)) {
      ++resumes;
    }
    return result;
  }

 private:
  static bool takeOne(std::atomic<int>& left) {
    int n = left.load();
    while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

  bool refuseThisAdd() {
    int n = adds_before_refusal.load();
    while (n >= 0 && !adds_before_refusal.compare_exchange_weak(n, n - 1)) {
    }
    return n == 0;
  }

  std::atomic<bool> paused_{false};
};

// The timerfds of this process that are set to fire, read from /proc.
int armedTimers() {
  int armed = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[timerfd]")
      continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("it_value:") && line != "it_value: (0, 0)") ++armed;
    }
  }
  return armed;
}

// Polls `done` for at most five seconds.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The set may refuse a Worker its own wake-up or timers (the user's epoll watches or the kernel's
// memory used up): Create() then fails with the step and the reason, which start-up reports as a
// failed start. It was once an exception that start-up let through to an abort.
TEST(WorkerStartTest, RefusedRegistrationOfItsOwnFailsCreate) {
  Router router;
  for (int passed : {0, 1, 2}) {
    SCOPED_TRACE(passed);
    FailingCalls calls;
    calls.adds_before_refusal = passed;
    Worker::Options options;
    options.calls = &calls;
    const utils::Result<std::unique_ptr<Worker>> worker =
        Worker::Create(router, std::move(options));
    ASSERT_FALSE(worker.Ok());
    EXPECT_EQ(worker.Failure().Message(), "epoll_ctl: no space left on device");
  }
}

// A Worker with the tests' routes and one listener on loopback; each test runs it.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    fakes::UseTestRoutes(router_);
    EXPECT_FALSE(listener_.Open());
    calls_.listener_fd = listener_.Fd();
    Worker::Options options;
    options.calls = &calls_;
    EXPECT_TRUE(fakes::TakeValue(Worker::Create(router_, std::move(options)), worker_));
    EXPECT_FALSE(worker_->AddListener(listener_));
  }

  Router router_;
  FailingCalls calls_;
  // Declared before the Worker: connections it destroys give their counts back to them.
  PeerConnections peers_;
  Listener listener_{"127.0.0.1:0", peers_};
  std::unique_ptr<Worker> worker_;
};

// The two failures of accepting that reach start-up or end serving come back as values, with the
// step and the kernel's reason: a set that refuses a listener fails AddListener() and keeps
// nothing of it (a later AddListener serves); an accept error no listener can go on from is the
// Worker's Failure(), and its on_failure ends serving.
TEST(WorkerFailureTest, RefusedListenerAndBrokenAcceptComeBackAsErrors) {
  Router router;
  fakes::UseTestRoutes(router);
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  FailingCalls calls;
  calls.adds_before_refusal = 3;  // Create() registers its wake-up and its two timers
  std::atomic<bool> failed{false};
  Worker::Options options;
  options.calls = &calls;
  options.on_failure = [&failed] { failed = true; };
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, std::move(options)), worker));
  EXPECT_EQ(worker->AddListener(listener).Message(), "epoll_ctl: no space left on device");
  ASSERT_FALSE(worker->AddListener(listener));

  calls.broken_accepts = 1;
  std::thread serving([&] { worker->Run(); });
  fakes::LoopbackClient client("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.7");
  const bool ended = eventually([&] { return failed.load(); });
  worker->Stop();
  serving.join();
  ASSERT_TRUE(ended) << "the broken accept did not end serving";
  EXPECT_EQ(worker->Failure().Message(),
            "failed to listen: listen tcp 127.0.0.1:0: accept: invalid argument");
}

// Out of descriptors, a Worker takes its listener out of its set for a pause. When the set then
// refused to take it back, the Worker never accepted again, with nothing left to end the pause.
TEST_F(WorkerTest, AcceptsAgainAfterTheListenerCouldNotBeResumed) {
  calls_.failing_accepts = 1;
  calls_.failing_listener_adds = 1;
  std::thread serving([&] { worker_->Run(); });
  fakes::LoopbackClient client("127.0.0.1", listener_.LocalEndpoint().port, "127.0.3.1");
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const auto answer = client.Read();
  worker_->Stop();
  serving.join();
  EXPECT_EQ(calls_.failing_accepts, 0) << "the accept did not fail: no pause was tested";
  EXPECT_EQ(calls_.failing_listener_adds, 0)
      << "the resume did not fail: no refused resume was tested";
  ASSERT_TRUE(answer.has_value()) << "the connection was never accepted";
  EXPECT_EQ(answer->body, fakes::kRootBody);
}

// A lingering close that the client ends early (here with a reset) leaves none behind, and so no
// timer: the timer stayed set and woke the idle Worker when it fired.
TEST_F(WorkerTest, NoTimerLeftOnceTheLastLingeringCloseEndsEarly) {
  std::thread serving([&] { worker_->Run(); });

  fakes::LoopbackClient client("127.0.0.1", listener_.LocalEndpoint().port, "127.0.3.2");
  // Refused, with bytes past the request unread: a lingering close.
  ASSERT_TRUE(client.Send("BAD\r\n\r\n" + std::string(1000, 'x')));
  const auto answer = client.Read();
  const bool lingering_timed = eventually([] { return armedTimers() == 1; });
  client.Reset();
  const bool closed = eventually([&] { return listener_.Live().load() == 0; });
  const int armed = armedTimers();
  worker_->Stop();
  serving.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  ASSERT_TRUE(lingering_timed) << "no lingering close began";
  ASSERT_TRUE(closed) << "the reset did not end the lingering close";
  EXPECT_EQ(armed, 0);
}

// A Worker ends every connection it holds when it is destroyed, wherever the connection is:
// waiting for an event, on the ready list with input left, or lingering. Each closes and gives its
// counts back to its listener; one left behind would hold its client, and its place under the
// caps, for ever. The connections are served before the Worker runs, so each stays where its first
// turn left it.
TEST(WorkerLifeTest, EveryConnectionEndsWithItsWorker) {
  Router router;
  fakes::UseTestRoutes(router);
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), worker));
  constexpr size_t kPipelined = 48;
  std::string pipeline;
  for (size_t i = 0; i < kPipelined; ++i) {
    pipeline += "GET / HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
  }
  struct Case {
    const char* label;
    std::string input;
    int status;
  };
  const std::vector<Case> cases = {
      {"waiting for its next request", "GET / HTTP/1.1\r\n\r\n", 200},
      {"on the ready list, its input full", pipeline, 200},
      {"lingering after a refused request", "BAD\r\n\r\n" + std::string(1000, 'x'), 400},
  };
  std::vector<std::unique_ptr<fakes::LoopbackClient>> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    clients.push_back(std::make_unique<fakes::LoopbackClient>(
        "127.0.0.1", listener.LocalEndpoint().port, "127.0.3.30"));
    ASSERT_TRUE(clients.back()->Send(c.input));
    const Listener::Accepted a =
        fakes::ValueOr(listener.Accept(SystemCalls::Default()), Listener::Accepted{});
    ASSERT_EQ(a.kind, Listener::Accepted::Kind::kConnection);
    // The whole input is there for the first turn.
    ASSERT_TRUE(eventually([&] {
      int queued = 0;
      return ::ioctl(a.fd, FIONREAD, &queued) == 0 && size_t(queued) >= c.input.size();
    }));
    worker->Serve(a.fd, a.peer, listener);
    const auto answer = clients.back()->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
  }
  // Where the first turns left them: one turn answered part of the pipeline, and the lingering
  // one has shut its sending side but is still counted.
  std::string more;
  EXPECT_EQ(clients[1]->ReadToEnd(&more, std::chrono::milliseconds(100)),
            fakes::LoopbackClient::End::kOpen);
  size_t answered = 1;  // the one read above
  for (size_t at = 0; (at = more.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_LT(answered, kPipelined) << "the first turn answered the whole pipeline: nothing yielded";
  EXPECT_TRUE(clients[2]->PeerClosed());
  EXPECT_EQ(listener.Live().load(), cases.size());

  worker.reset();
  EXPECT_EQ(listener.Live().load(), 0u);
  EXPECT_EQ(peers.Of(PeerAddress::FromV4(127, 0, 3, 30)), 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    std::string rest;
    EXPECT_NE(clients[i]->ReadToEnd(&rest, std::chrono::milliseconds(5000)),
              fakes::LoopbackClient::End::kOpen);
  }
}

// Workers share one socket of each listener. One that runs out of descriptors takes the socket out
// of its own set for a pause, and must leave it to the others meanwhile: the connections that come
// during the pause are served by another Worker, and the paused one never accepts.
TEST(WorkerPauseTest, APausedWorkerLeavesTheSocketToTheOthers) {
  Router router;
  fakes::UseTestRoutes(router);
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  FailingCalls paused_calls;
  paused_calls.listener_fd = listener.Fd();
  paused_calls.failing_accepts = 1;
  std::unique_ptr<Worker> paused, other;
  Worker::Options options;
  options.calls = &paused_calls;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, std::move(options)), paused));
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), other));
  ASSERT_FALSE(paused->AddListener(listener));
  std::thread serving_paused([&] { paused->Run(); });
  // The first connection finds only the Worker that fails to accept it, and pauses it.
  fakes::LoopbackClient first("127.0.0.1", listener.LocalEndpoint().port, "127.0.3.6");
  ASSERT_TRUE(eventually([&] { return paused_calls.failing_accepts.load() == 0; }));
  ASSERT_FALSE(other->AddListener(listener));
  std::thread serving_other([&] { other->Run(); });
  std::vector<std::unique_ptr<fakes::LoopbackClient>> clients;
  std::vector<std::optional<fakes::Response>> answers;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<fakes::LoopbackClient>(
        "127.0.0.1", listener.LocalEndpoint().port, "127.0.3.7"));
    EXPECT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\n\r\n"));
    answers.push_back(clients.back()->Read());
  }
  paused->Stop();
  other->Stop();
  serving_paused.join();
  serving_other.join();
  EXPECT_EQ(paused_calls.accepts_while_paused.load(), 0);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << "a connection that came during the pause was not served";
    EXPECT_EQ(answer->status, 200);
  }
}

// A Worker steps back by taking the listener out of its set and adding it again. Should the set
// refuse the add, nothing but the pause it then starts brings the listener back: without that
// pause the Worker would never accept again.
TEST(StepBackTest, AcceptsAgainAfterTheSetRefusedToTakeTheListenerBack) {
  Router router;
  fakes::UseTestRoutes(router);
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  FailingCalls calls;
  calls.listener_fd = listener.Fd();
  // Another Worker's load that stays at 0: this one steps back whenever it holds a connection.
  std::vector<WorkerLoad> loads(2);
  Worker::Options options;
  options.calls = &calls;
  options.loads = loads;
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, std::move(options)), worker));
  ASSERT_FALSE(worker->AddListener(listener));
  calls.failing_listener_adds = 1;
  std::thread serving([&] { worker->Run(); });
  const int port = listener.LocalEndpoint().port;
  fakes::LoopbackClient held("127.0.0.1", port, "127.0.3.11");
  ASSERT_TRUE(held.Send("GET / HTTP/1.1\r\n\r\n"));
  const auto first = held.Read();
  const bool refused = eventually([&] { return calls.failing_listener_adds.load() == 0; });
  fakes::LoopbackClient next("127.0.0.1", port, "127.0.3.12");
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const auto second = next.Read();
  worker->Stop();
  serving.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(refused) << "the Worker never stepped back: no refused add was tested";
  ASSERT_TRUE(second.has_value()) << "the Worker never accepted again after a refused step back";
  EXPECT_EQ(second->body, fakes::kRootBody);
}

// One connection whose input is full of pipelined requests held its Worker until its socket was
// empty: every other connection of that Worker waited for all of it. Its turn is one read now.
// The busy client sends all its requests before the Worker starts and nothing after, so the
// last of them are answered only because a connection whose turn ended with input left is
// served again unasked; the quiet client's request goes out from the handler of the busy
// client's first request, while that turn runs.
TEST(FairTurnsTest, ABusyConnectionHoldsItsWorkerForOneTurnAtATime) {
  constexpr size_t kBusyRequests = 48;
  const std::string busy_request =
      "GET / HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
  const std::string quiet_request = "GET / HTTP/1.1\r\n\r\n";
  // The requests of one read: the most a turn may answer.
  const size_t per_turn = RequestReader::kHeadCapacity / busy_request.size() + 1;

  std::unique_ptr<fakes::LoopbackClient> quiet;
  size_t busy_handled = 0, busy_while_quiet_waited = 0;
  bool quiet_sent = false, quiet_handled = false;
  Router router;
  router.Add(Method::kGet, "/", [&](Context& ctx) {
    if (ctx.Peer() == PeerAddress::FromV4(127, 0, 4, 1)) {
      quiet_handled = true;
    } else if (++busy_handled == 1) {
      quiet_sent = quiet->Send(quiet_request);
    } else if (!quiet_handled) {
      ++busy_while_quiet_waited;
    }
    ctx.SetBody("ok");
    return StatusError();
  });
  router.Finalize();
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  ASSERT_FALSE(listener.Open());
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), worker));
  ASSERT_FALSE(worker->AddListener(listener));

  const int port = listener.LocalEndpoint().port;
  quiet = std::make_unique<fakes::LoopbackClient>("127.0.0.1", port, "127.0.4.1");
  fakes::LoopbackClient busy("127.0.0.1", port, "127.0.4.2");
  std::string pipeline;
  for (size_t i = 0; i < kBusyRequests; ++i) pipeline += busy_request;
  ASSERT_TRUE(busy.Send(pipeline));

  std::thread serving([&] { worker->Run(); });
  const std::string busy_answers = busy.ReadAnswers(kBusyRequests);
  const auto quiet_answer = quiet->Read();
  worker->Stop();
  serving.join();

  EXPECT_EQ(busy_handled, kBusyRequests) << "the busy connection was not served to its end";
  size_t answered = 0;
  for (size_t at = 0; (at = busy_answers.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++answered;
  }
  EXPECT_EQ(answered, kBusyRequests);
  ASSERT_TRUE(quiet_sent);
  ASSERT_TRUE(quiet_answer.has_value());
  EXPECT_EQ(quiet_answer->status, 200);
  EXPECT_LT(busy_while_quiet_waited, per_turn)
      << "the quiet connection waited for more than the rest of one turn";
}

// Two Workers of one service on the listener they share, each told the other's load.
class SharedListenerTest : public ::testing::Test {
 protected:
  void Start(Router& router) {
    ASSERT_FALSE(listener_.Open());
    for (size_t i = 0; i < workers_.size(); ++i) {
      Worker::Options options;
      options.loads = loads_;
      options.load_index = i;
      ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, std::move(options)), workers_[i]));
      ASSERT_FALSE(workers_[i]->AddListener(listener_));
    }
    for (size_t i = 0; i < workers_.size(); ++i) {
      threads_.emplace_back([this, i] {
        tids_[i] = pid_t(::syscall(SYS_gettid));
        workers_[i]->Run();
      });
    }
  }
  // Where the kernel has Worker `i`'s thread wait: a function name, or "0" while it runs (or
  // where the kernel tells no one).
  std::string waitsIn(size_t i) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tids_[i].load()) + "/wchan");
    std::string where;
    return tids_[i].load() != 0 && (wchan >> where) ? where : "0";
  }
  // Both Workers blocked in epoll_wait, as the kernel says: only a Worker that waits there is
  // woken for a new connection, and on a loaded machine one may not have come back to it yet.
  bool BothWait() {
    return eventually(
        [this] { return waitsIn(0) == "do_epoll_wait" && waitsIn(1) == "do_epoll_wait"; });
  }
  // Whether the kernel says where the Workers wait at all, once they have started.
  bool KernelSaysWhereThreadsWait() {
    return eventually([this] { return waitsIn(0) != "0" && waitsIn(1) != "0"; });
  }
  void TearDown() override {
    for (auto& worker : workers_) {
      if (worker) worker->Stop();
    }
    for (auto& thread : threads_) thread.join();
  }
  std::unique_ptr<fakes::LoopbackClient> Connect(const std::string& source) {
    return std::make_unique<fakes::LoopbackClient>("127.0.0.1", listener_.LocalEndpoint().port,
                                                   source);
  }

  PeerConnections peers_;
  Listener listener_{"127.0.0.1:0", peers_};
  std::vector<WorkerLoad> loads_ = std::vector<WorkerLoad>(2);
  std::array<std::unique_ptr<Worker>, 2> workers_;
  std::array<std::atomic<pid_t>, 2> tids_{};
  std::vector<std::thread> threads_;
};

// The kernel wakes the first waiting Worker in the socket's queue for each connection, and an idle
// daemon always had the same one first: every connection opened while it idled went to one
// thread. A Worker that holds more than another steps back in that queue, so they go round.
TEST_F(SharedListenerTest, ConnectionsOpenedWhileIdleGoRoundTheWorkers) {
  Router router;
  fakes::UseTestRoutes(router);
  Start(router);
  if (!KernelSaysWhereThreadsWait()) GTEST_SKIP() << "/proc/PID/task/TID/wchan says nothing here";
  constexpr uint32_t kClients = 16;
  std::vector<std::unique_ptr<fakes::LoopbackClient>> clients;
  for (uint32_t i = 0; i < kClients; ++i) {
    // Each connection comes while both Workers idle, as the test says. One still in its pass is
    // passed over, and one that has just stepped back finds the socket ready again at its next
    // wait: with the Workers' CPU taken by another process, that timing decided who took the
    // connection (one in eight runs under a CPU hog saw 15 of 16 on one Worker).
    ASSERT_TRUE(BothWait()) << "client " << i;
    clients.push_back(Connect("127.0.3.8"));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(clients.back()->Read().has_value()) << "client " << i;
  }
  const auto held = [&](size_t w) { return loads_[w].connections.load(); };
  ASSERT_TRUE(eventually([&] { return held(0) + held(1) == kClients; }))
      << held(0) << " + " << held(1);
  EXPECT_GE(held(0), kClients / 2 - 1);
  EXPECT_GE(held(1), kClients / 2 - 1);
}

// A Worker busy with one client's request is not the one woken for the next connection: with a
// socket per Worker, the kernel's hash sent about half the new connections to the busy one, where
// they waited for it.
TEST_F(SharedListenerTest, ABusyWorkerIsPassedOver) {
  std::atomic<bool> blocking{false}, release{false};
  Router router;
  router.Add(Method::kGet, "/block", [&](Context& ctx) {
    blocking = true;
    eventually([&] { return release.load(); });
    ctx.SetBody("released");
    return StatusError();
  });
  fakes::UseTestRoutes(router);
  Start(router);
  auto blocked = Connect("127.0.3.9");
  ASSERT_TRUE(blocked->Send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  std::vector<std::unique_ptr<fakes::LoopbackClient>> others;
  int served_meanwhile = 0;
  for (int i = 0; i < 8; ++i) {
    others.push_back(Connect("127.0.3.10"));
    ASSERT_TRUE(others.back()->Send("GET / HTTP/1.1\r\n\r\n"));
    const auto answer = others.back()->Read(false, std::chrono::milliseconds(2000));
    if (answer.has_value() && answer->status == 200) ++served_meanwhile;
  }
  release = true;
  const auto answer = blocked->Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "released");
  EXPECT_EQ(served_meanwhile, 8) << "new connections waited for the busy Worker";
}

// Counts what each drain of the accept queue takes: the connections accepted after one look at
// the queue's length and before the next.
class DrainCountingCalls : public fakes::TcpInfoCalls {
 public:
  using TcpInfoCalls::TcpInfoCalls;
  // Written on the Worker's thread, read once it has stopped.
  int looks = 0;
  int most_in_one_drain = 0;

  int Accept4(int fd, sockaddr* address, socklen_t* length, int flags) noexcept override {
    const int accepted = TcpInfoCalls::Accept4(fd, address, length, flags);
    if (accepted >= 0 && looks > 0) most_in_one_drain = std::max(most_in_one_drain, ++this_drain_);
    return accepted;
  }
  int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) noexcept override {
    if (level == IPPROTO_TCP && name == TCP_INFO) {
      ++looks;
      this_drain_ = 0;
    }
    return TcpInfoCalls::GetSockOpt(fd, level, name, value, length);
  }

 private:
  int this_drain_ = 0;
};

// What a flood's connections, each with its input full of pipelined requests, and then a victim's
// connection with one request, met when all of them waited in the accept queue before the Worker
// ran, with TCP_INFO given as `given`.
struct Admission {
  size_t flood_handled = 0;
  size_t flood_before_victim = 0;  // the flood's requests answered before the victim's
  bool victim_answered = false;
  int looks = 0;  // at the queue's length
  int most_in_one_drain = 0;
};
constexpr size_t kFloodRequestsEach = 48;
const std::string kFloodRequest = "GET / HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
// The requests of one read: the most a turn answers.
const size_t kFloodPerTurn = RequestReader::kHeadCapacity / kFloodRequest.size() + 1;

Admission admit(fakes::TcpInfoCalls::Given given, size_t flood_size) {
  const PeerAddress victim_address = PeerAddress::FromV4(127, 0, 5, 200);
  Admission seen;
  Router router;
  router.Add(Method::kGet, "/", [&](Context& ctx) {
    if (ctx.Peer() == victim_address) {
      seen.victim_answered = true;
      seen.flood_before_victim = seen.flood_handled;
    } else {
      ++seen.flood_handled;
    }
    ctx.SetBody("ok");
    return StatusError();
  });
  router.Finalize();
  PeerConnections peers;
  Listener listener("127.0.0.1:0", peers);
  EXPECT_FALSE(listener.Open());
  DrainCountingCalls calls(given);
  Worker::Options options;
  options.calls = &calls;
  std::unique_ptr<Worker> worker;
  EXPECT_TRUE(fakes::TakeValue(Worker::Create(router, std::move(options)), worker));
  if (!worker || worker->AddListener(listener)) return seen;

  const int port = listener.LocalEndpoint().port;
  std::string pipeline;
  for (size_t i = 0; i < kFloodRequestsEach; ++i) pipeline += kFloodRequest;
  std::vector<std::unique_ptr<fakes::LoopbackClient>> flood;
  for (size_t i = 0; i < flood_size; ++i) {
    flood.push_back(std::make_unique<fakes::LoopbackClient>("127.0.0.1", port, "127.0.5.1"));
    EXPECT_TRUE(flood.back()->Send(pipeline));
  }
  fakes::LoopbackClient victim("127.0.0.1", port, "127.0.5.200");
  EXPECT_TRUE(victim.Send("GET / HTTP/1.1\r\n\r\n"));

  std::thread serving([&] { worker->Run(); });
  const bool answered = victim.Read().has_value();
  for (auto& client : flood) (void)client->ReadAnswers(kFloodRequestsEach);
  worker->Stop();
  serving.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(seen.flood_handled, flood_size * kFloodRequestsEach);
  seen.looks = calls.looks;
  seen.most_in_one_drain = calls.most_in_one_drain;
  return seen;
}

// Connections waiting to be accepted were taken one per pass, and a pass serves every connection
// that yielded: a client whose connection queued behind many of a flooder's waited a pass for each
// of them, while the flooder's connections already taken were served a turn each time. Every
// connection waiting is taken and served its first turn in one pass now, so the client's request
// is answered after at most one turn of each connection ahead of it. So too where the kernel does
// not say how many wait: under qemu's user mode, which gives one int of TCP_INFO, the queue's
// length read 0 and the daemon took one connection a pass again.
TEST(AdmissionTest, AWaitingConnectionIsServedWithinOnePass) {
  constexpr size_t kFlood = 24;
  struct Case {
    const char* label;
    fakes::TcpInfoCalls::Given given;
  };
  const std::vector<Case> cases = {
      {"TCP_INFO whole", fakes::TcpInfoCalls::Given::kWhole},
      {"TCP_INFO of one int, as qemu's user mode gives it", fakes::TcpInfoCalls::Given::kOneInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Admission seen = admit(c.given, kFlood);
    EXPECT_GT(seen.looks, 0) << "no long pass looked at the queue: no drain was tested";
    ASSERT_TRUE(seen.victim_answered);
    EXPECT_LE(seen.flood_before_victim, kFlood * kFloodPerTurn)
        << "the waiting connection was served after more than one turn of each connection ahead";
  }
}

// Where the kernel does not say how many connections wait, a long pass still takes no more than a
// batch of them (64, as many as one wait reports events): a drain that went on until the queue was
// empty would let a connect flood hold its Worker in its accepts. The rest wait for the next pass.
TEST(AdmissionTest, ADrainTheKernelDoesNotSizeTakesOneBatch) {
  constexpr size_t kFlood = 100;
  constexpr int kBatch = 64;
  const Admission seen = admit(fakes::TcpInfoCalls::Given::kOneInt, kFlood);
  EXPECT_EQ(seen.most_in_one_drain, kBatch);
  ASSERT_TRUE(seen.victim_answered);
  // Taken in the second long pass: after at most two turns of each connection ahead.
  EXPECT_LE(seen.flood_before_victim, 2 * kFlood * kFloodPerTurn);
}

}  // namespace
}  // namespace qor::http
