#include "http/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/io.h"
#include "testing/loopback_client.h"
#include "testing/take_value.h"

namespace qor::http {
namespace {

// A server stopped while connections are still open destroys them in order: each still counts
// itself off its listener. (With the listeners destroyed before the Workers, the idle and the
// half-read connection below touched a freed counter.)
TEST(ServiceTest, StopsWithConnectionsOpen) {
  std::unique_ptr<Service> server;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), server));
  server->Routes().Add(Method::kGet, "/", [](Context& ctx) {
    ctx.SetBody("ok");
    return StatusError();
  });
  ASSERT_FALSE(server->Listen({"127.0.0.1:0"}));
  ASSERT_EQ(server->Ports().size(), 1u);
  std::thread serving([&] { EXPECT_FALSE(server->Run()); });

  qor::fakes::LoopbackClient idle("127.0.0.1", server->Ports()[0], "127.0.2.1");
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(idle.ReadAnswers(1).ends_with("ok"));
  qor::fakes::LoopbackClient half_read("127.0.0.1", server->Ports()[0], "127.0.2.2");
  ASSERT_TRUE(half_read.Send("GET / HTTP/1.1\r\nX-A: "));

  server->Stop();
  serving.join();
  server.reset();
}

// What start-up tells once serving begins is told once, when the threads run; should telling it
// throw (out of memory), the service serves on rather than unwind past its running Workers.
TEST(ServiceTest, TheServingCallbackRunsOnceAndWhatItThrowsLeavesItServing) {
  std::unique_ptr<Service> server;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), server));
  server->Routes().Add(Method::kGet, "/", [](Context& ctx) {
    ctx.SetBody("ok");
    return StatusError();
  });
  ASSERT_FALSE(server->Listen({"127.0.0.1:0"}));
  std::atomic<int> told{0};
  std::thread serving([&] {
    EXPECT_FALSE(server->Run([&told] {
      ++told;
      throw std::bad_alloc();
    }));
  });

  qor::fakes::LoopbackClient client("127.0.0.1", server->Ports()[0], "127.0.2.3");
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.ReadAnswers(1).ends_with("ok"));
  server->Stop();
  serving.join();
  EXPECT_EQ(told.load(), 1);
}

// A periodic task runs while it has work, then sleeps without a timer until it is woken.
TEST(ServiceTest, PeriodicTaskSleepsUntilWoken) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  std::mutex mu;
  std::condition_variable changed;
  int runs = 0;
  bool asleep = false, ran_asleep = false;
  std::function<void()> wake = server.Every(std::chrono::milliseconds(1), [&] {
    std::lock_guard lock(mu);
    ran_asleep = ran_asleep || asleep;
    ++runs;
    changed.notify_all();
    asleep = runs == 3;  // three runs' worth of work, then nothing until woken
    return !asleep;
  });
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  wake();
  wake();  // a second wake while the task is due starts no second loop
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  auto runsReach = [&](int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n; });
  };
  EXPECT_TRUE(runsReach(3));
  // Were a timer left behind, it would run the task many times over in this while.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 3);
    asleep = false;
  }
  wake();
  EXPECT_TRUE(runsReach(4));
  server.Stop();
  serving.join();
  EXPECT_FALSE(ran_asleep);
}

// A task that throws (out of memory, say) is tried again, rather than left asleep for good.
TEST(ServiceTest, PeriodicTaskThatThrowsRunsAgain) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  std::mutex mu;
  std::condition_variable changed;
  int runs = 0;
  std::function<void()> wake = server.Every(std::chrono::milliseconds(1), [&]() -> bool {
    std::lock_guard lock(mu);
    ++runs;
    changed.notify_all();
    if (runs == 1) throw std::bad_alloc();
    return runs < 3;
  });
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  wake();
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= 3; }));
  }
  server.Stop();
  serving.join();
}

// The pulse comes every period while every thread comes round (a held thread stopping it is
// heartbeat_test's).
TEST(ServiceTest, PulsesWhileEveryThreadComesRound) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  std::mutex mu;
  std::condition_variable changed;
  int pulses = 0;
  server.Pulse(std::chrono::milliseconds(1), [&] {
    std::lock_guard lock(mu);
    ++pulses;
    changed.notify_all();
  });
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return pulses >= 5; }));
  }
  server.Stop();
  serving.join();
}

// A watch that reports a loss ends serving: Run() returns its error, for start-up to end the
// process with; until then the watch is called for each readiness and serving goes on.
TEST(ServiceTest, AWatchThatReportsEndsServingWithItsError) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  Event event;
  ASSERT_FALSE(event.Open());
  std::atomic<int> calls = 0;
  ASSERT_FALSE(server.Watch(event.Fd(), [&]() -> Service::WatchTurn {
    event.Consume();
    Service::WatchTurn turn;
    if (++calls == 2) turn.end = utils::Error("the link is gone");
    return turn;
  }));
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  utils::Error ended;
  std::thread serving([&] { ended = server.Run(); });
  event.Notify();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(calls.load(), 1);
  event.Notify();
  serving.join();
  EXPECT_EQ(ended.Message(), "the link is gone");
}

// A watch is called when it asked to be, readable or not: first `first_call` after it is set,
// then after each `again`; once it asks for nothing, only readiness calls it, and no timer is left
// to call it for nothing.
TEST(ServiceTest, AWatchIsCalledAgainWhenItAsks) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  Event event;  // never notified: every call is one asked for
  ASSERT_FALSE(event.Open());
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;
  ASSERT_FALSE(server.Watch(
      event.Fd(),
      [&]() -> Service::WatchTurn {
        std::lock_guard lock(mu);
        ++calls;
        changed.notify_all();
        Service::WatchTurn turn;
        if (calls < 3) turn.again = std::chrono::milliseconds(1);
        return turn;
      },
      std::chrono::milliseconds(1)));
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 3; }));
  }
  // Were the timer left set, it would call the watch many times over in this while.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 3);
  }
  server.Stop();
  serving.join();
}

// A watch whose callback throws after it took what made its descriptor readable (out of memory,
// in the link watch after it read the notifications) is called again all the same: nothing else
// would call it while nothing more changes.
TEST(ServiceTest, AWatchThatThrowsIsCalledAgain) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(), owned));
  Service& server = *owned;
  Event event;
  ASSERT_FALSE(event.Open());
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;
  ASSERT_FALSE(server.Watch(event.Fd(), [&]() -> Service::WatchTurn {
    event.Consume();
    std::lock_guard lock(mu);
    ++calls;
    changed.notify_all();
    if (calls == 1) throw std::bad_alloc();
    return {};
  }));
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  event.Notify();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 2; }));
  }
  server.Stop();
  serving.join();
}

TEST(ServiceTest, ServesOnAFewThreadsAtMost) {
  EXPECT_GE(ServingThreads(), 1u);
  EXPECT_LE(ServingThreads(), kMaxServingThreads);
  EXPECT_LE(ServingThreads(), UsableCPUs());
}

// Four serving threads count at once, each into its own counts: the sum a scrape makes equals
// what was sent, every request and connection once, nothing lost to another thread's write.
// The housekeeper's listener is served apart and counted in none of it.
TEST(ServiceTest, CountsEveryRequestOfFourThreadsOnce) {
  constexpr int kClients = 4;
  constexpr int kConnectionsEach = 6;
  constexpr int kRequestsEach = 120;  // per connection, in pipelined batches
  constexpr int kBatch = 20;
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(4), owned));
  Service& server = *owned;
  server.Routes().Add(Method::kGet, "/", [](Context& ctx) {
    ctx.Counts().tokens_issued.Add();  // a handler's own count, through its request's context
    ctx.SetBody("ok");
    return StatusError();
  });
  server.HousekeepingRoutes().Add(Method::kGet, "/", [](Context& ctx) {
    ctx.Counts().tokens_issued.Add();
    ctx.SetBody("apart");
    return StatusError();
  });
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  ASSERT_FALSE(server.ListenHousekeeping("127.0.0.1:0", "test"));
  const uint16_t port = server.Ports()[0];
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });

  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "GET / HTTP/1.1\r\n\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int c = 0; c < kConnectionsEach; ++c) {
        qor::fakes::LoopbackClient peer("127.0.0.1", port, "127.0.4." + std::to_string(t + 1));
        for (int sent = 0; sent < kRequestsEach; sent += kBatch) {
          if (!peer.Send(batch)) return;
          const std::string answers = peer.ReadAnswers(kBatch);
          if (answers.empty()) return;
          answered += kBatch;
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  constexpr uint64_t kSent = uint64_t(kClients) * kConnectionsEach * kRequestsEach;
  ASSERT_EQ(answered.load(), int(kSent));

  qor::fakes::LoopbackClient apart("127.0.0.1", server.HousekeepingPort(), "127.0.4.9");
  ASSERT_TRUE(apart.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(apart.ReadAnswers(1).ends_with("apart"));
  // An answered request proves the connection accepted, and so counted as open; the clients'
  // closed ones leave the count as their Workers read their ends, which the test waits for.
  qor::fakes::LoopbackClient idle("127.0.0.1", port, "127.0.4.10");
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(idle.ReadAnswers(1).ends_with("ok"));
  uint64_t open = 0;
  for (int i = 0; i < 500; ++i) {
    metrics::DaemonCounts now;
    server.AddCounts(now);
    open = now.connections_open;
    if (open == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open, 1u);

  // Stopped, every count made after a send a client has already read is in.
  server.Stop();
  serving.join();
  metrics::DaemonCounts counts;
  server.AddCounts(counts);
  EXPECT_EQ(counts.requests[*metrics::StatusSlot(200)], kSent + 1);
  EXPECT_EQ(counts.tokens_issued, kSent + 1);
  EXPECT_EQ(counts.connections_accepted, uint64_t(kClients) * kConnectionsEach + 1);
  uint64_t timed = 0;
  for (const uint64_t n : counts.request_durations.buckets) timed += n;
  EXPECT_EQ(timed, kSent + 1);
  EXPECT_EQ(counts.connections_refused_cap + counts.connections_refused_address, 0u);
}

// The housekeeper's listener has a route table of its own: what the serving threads' table
// installs is no page of it, and the reverse.
TEST(ServiceTest, HousekeepersListenerServesItsOwnRoutes) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(1), owned));
  Service& server = *owned;
  server.Routes().Add(Method::kGet, "/served", [](Context& ctx) {
    ctx.SetBody("served");
    return StatusError();
  });
  server.HousekeepingRoutes().Add(Method::kGet, "/kept", [](Context& ctx) {
    ctx.SetBody("kept");
    return StatusError();
  });
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  ASSERT_FALSE(server.ListenHousekeeping("127.0.0.1:0", "test"));
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });
  struct Case {
    const char* label;
    uint16_t port;
    const char* path;
    const char* ends_with;
  };
  const Case cases[] = {
      {"a serving thread's route", server.Ports()[0], "/served", "served"},
      {"the housekeeper's route on a serving thread", server.Ports()[0], "/kept",
       "Cannot GET /kept"},
      {"the housekeeper's route", server.HousekeepingPort(), "/kept", "kept"},
      {"a serving thread's route on the housekeeper", server.HousekeepingPort(), "/served",
       "Cannot GET /served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qor::fakes::LoopbackClient peer("127.0.0.1", c.port, "127.0.4.20");
    ASSERT_TRUE(peer.Send("GET " + std::string(c.path) + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(peer.ReadAnswers(1).ends_with(c.ends_with));
  }
  server.Stop();
  serving.join();
}

// The housekeeper's listener holds few connections, and few from one address: no idle one is
// ever closed, so without caps of its own a client could hold as many there as the metadata
// listeners take, in descriptors and memory their budget counts on, and a pipelined burst of
// large answers on each. A connection beyond either cap is answered 503 and closed, the metadata
// listener serves on, and the refusals are none of its counts.
TEST(ServiceTest, HousekeepersListenerHoldsFewConnections) {
  std::unique_ptr<Service> owned;
  ASSERT_TRUE(fakes::TakeValue(Service::Create(1), owned));
  Service& server = *owned;
  const auto answer = [](std::string_view text) {
    return [text](Context& ctx) {
      ctx.SetBody(text);
      return StatusError();
    };
  };
  server.Routes().Add(Method::kGet, "/", answer("served"));
  server.HousekeepingRoutes().Add(Method::kGet, "/", answer("kept"));
  ASSERT_FALSE(server.Listen({"127.0.0.1:0"}));
  ASSERT_FALSE(server.ListenHousekeeping("127.0.0.1:0", "test"));
  std::thread serving([&] { EXPECT_FALSE(server.Run()); });

  // Each held connection answered once, so that the listener has surely counted it.
  std::vector<std::unique_ptr<qor::fakes::LoopbackClient>> held;
  const auto status = [&](const std::string& source, bool keep) {
    auto peer = std::make_unique<qor::fakes::LoopbackClient>("127.0.0.1", server.HousekeepingPort(),
                                                             source);
    if (!peer->Send("GET / HTTP/1.1\r\n\r\n")) return 0;
    const std::optional<qor::fakes::Response> r = peer->Read();
    if (keep) held.push_back(std::move(peer));
    return r ? r->status : 0;
  };
  constexpr size_t kAddresses = kMaxHousekeepingConnections / kMaxHousekeepingConnectionsPerPeer;
  for (size_t a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.6." + std::to_string(a + 1);
    for (size_t i = 0; i < kMaxHousekeepingConnectionsPerPeer; ++i) {
      ASSERT_EQ(status(source, true), 200) << source << " #" << i;
    }
    if (a == 0) {
      EXPECT_EQ(status(source, false), 503) << "past the bound of one address";
    }
  }
  EXPECT_EQ(status("127.0.6.200", false), 503) << "past the listener's cap";

  qor::fakes::LoopbackClient metadata("127.0.0.1", server.Ports()[0], "127.0.6.201");
  ASSERT_TRUE(metadata.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(metadata.ReadAnswers(1).ends_with("served"));

  server.Stop();
  serving.join();
  metrics::DaemonCounts counts;
  server.AddCounts(counts);
  EXPECT_EQ(counts.connections_refused_cap + counts.connections_refused_address, 0u);
}

}  // namespace
}  // namespace qor::http
