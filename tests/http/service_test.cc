#include "http/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "testing/loopback_client.h"

namespace qor::http {
namespace {

// A server stopped while connections are still open destroys them in order: each still counts
// itself off its listener. (With the listeners destroyed before the Workers, the idle and the
// half-read connection below touched a freed counter.)
TEST(ServiceTest, StopsWithConnectionsOpen) {
  std::unique_ptr<Service> server;
  ASSERT_FALSE(Service::Create(&server));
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

// A periodic task runs while it has work, then sleeps without a timer until it is woken.
TEST(ServiceTest, PeriodicTaskSleepsUntilWoken) {
  std::unique_ptr<Service> owned;
  ASSERT_FALSE(Service::Create(&owned));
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
  ASSERT_FALSE(Service::Create(&owned));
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

TEST(ServiceTest, ServesOnAFewThreadsAtMost) {
  EXPECT_GE(ServingThreads(), 1u);
  EXPECT_LE(ServingThreads(), kMaxServingThreads);
  EXPECT_LE(ServingThreads(), UsableCPUs());
}

}  // namespace
}  // namespace qor::http
