#include "http/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/listener.h"
#include "http/router.h"
#include "http/worker.h"
#include "testing/loopback_client.h"
#include "testing/take_value.h"

namespace qor::http {
namespace {

template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two serving Workers; the second serves a route that holds its thread until the test lets go,
// as a deadlock or an endless turn would. Each request to it is held until one more release.
class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    router_.Add(Method::kGet, "/hold", [this](Context& ctx) {
      std::unique_lock lock(mu_);
      const int mine = holds_++;
      changed_.notify_all();
      changed_.wait(lock, [this, mine] { return releases_ > mine || ending_; });
      ctx.SetBody("let go");
      return StatusError();
    });
    router_.Finalize();
    EXPECT_FALSE(listener_.Open());
    EXPECT_TRUE(fakes::TakeValue(Worker::Create(router_, {}), free_));
    EXPECT_TRUE(fakes::TakeValue(Worker::Create(router_, {}), holding_));
    EXPECT_FALSE(holding_->AddListener(listener_));
    threads_.emplace_back([this] { free_->Run(); });
    threads_.emplace_back([this] { holding_->Run(); });
  }
  ~HeartbeatTest() override {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      changed_.notify_all();
    }
    free_->Stop();
    holding_->Stop();
    for (auto& t : threads_) t.join();
  }

  void release() {
    std::lock_guard lock(mu_);
    ++releases_;
    changed_.notify_all();
  }
  // Whether `count` requests have been held in all.
  bool held(int count = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [this, count] { return holds_ >= count; });
  }
  bool bothCameRound(uint64_t round) {
    return eventually([&] { return free_->CameRound(round) && holding_->CameRound(round); });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  int holds_ = 0, releases_ = 0;
  bool ending_ = false;
  Router router_;
  PeerConnections peers_;
  Listener listener_{"127.0.0.1:0", peers_};
  std::unique_ptr<Worker> free_, holding_;
  std::vector<std::thread> threads_;
};

TEST_F(HeartbeatTest, BeatsOnlyWhileEveryWorkerComesRound) {
  Heartbeat heartbeat({free_.get(), holding_.get()});
  EXPECT_TRUE(heartbeat.Beat()) << "round 0 is every Worker's from the start";
  // Idle, both wait for work: that counts, and nobody had to wake them.
  ASSERT_TRUE(bothCameRound(1));
  EXPECT_TRUE(heartbeat.Beat());

  fakes::LoopbackClient client("127.0.0.1", listener_.LocalEndpoint().port, "127.0.4.1");
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(held());
  // Between the last ask and the hold the Worker may well have ended a pass (the connection
  // accepted before its request came): this beat may find it come round. From here on it
  // cannot.
  (void)heartbeat.Beat();
  EXPECT_FALSE(heartbeat.Beat()) << "the held Worker neither waits nor ends a pass";
  EXPECT_FALSE(heartbeat.Beat());
  EXPECT_TRUE(free_->CameRound(5));
  EXPECT_FALSE(holding_->CameRound(5));

  release();
  // Its pass ends, which answers the last round asked.
  ASSERT_TRUE(bothCameRound(5));
  EXPECT_TRUE(heartbeat.Beat());
  const auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "let go");
}

// A Worker that has ended a pass since it was asked has come round, though it does not wait for
// work when the beat looks (as under load, where it goes from one connection to the next).
TEST_F(HeartbeatTest, APassEndedSinceTheAskCountsWithoutWaiting) {
  Heartbeat heartbeat({free_.get(), holding_.get()});
  fakes::LoopbackClient client("127.0.0.1", listener_.LocalEndpoint().port, "127.0.4.2");
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(held(1));
  EXPECT_TRUE(heartbeat.Beat()) << "round 0 is every Worker's from the start";
  // Round 1 was asked while the Worker was held: the pass that its release ends answers it.
  release();
  ASSERT_TRUE(client.Read().has_value());
  ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(held(2));
  ASSERT_TRUE(eventually([&] { return free_->CameRound(1); })) << "the idle one waits for work";
  EXPECT_TRUE(heartbeat.Beat()) << "a pass ended between the two holds";
  EXPECT_FALSE(heartbeat.Beat()) << "none has ended since";
  release();
  ASSERT_TRUE(client.Read().has_value());
}

// A Worker whose loop never runs (as one stuck before it) never comes round.
TEST(HeartbeatStartTest, AWorkerThatNeverRunsIsNotAlive) {
  Router router;
  router.Finalize();
  std::unique_ptr<Worker> worker;
  ASSERT_TRUE(fakes::TakeValue(Worker::Create(router, {}), worker));
  Heartbeat heartbeat({worker.get()});
  EXPECT_TRUE(heartbeat.Beat());
  EXPECT_FALSE(heartbeat.Beat());
}

}  // namespace
}  // namespace qor::http
