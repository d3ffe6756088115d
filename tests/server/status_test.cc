#include "server/status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "server/routes.h"

namespace qor::server {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPeriod = kStatusPeriod.count() * kSecond;

http::PeerAddress v4(uint8_t last) {
  return http::PeerAddress::FromV4(127, 0, 0, last);
}

// The service's handlers in front of its routes, as Start installs them, with a notifier that
// records what it is given and clocks that move only when the test says so.
class StatusTest : public ::testing::Test {
 protected:
  StatusTest()
      : limiter_([this] { return wall_.load(); }),
        reporter_(
            {"169.254.169.254:80", "[fd00:ec2::254]:80"}, manager_, limiter_,
            [this](const std::string& text) { sent_.push_back(text); },
            [this] { return now_.load(); }) {
    router_.Use("/", RateLimitAndReport(limiter_, &reporter_));
    useRoutes(router_, manager_);
    router_.Finalize();
  }

  int request(http::Method method, std::string_view path, http::PeerAddress peer = v4(1),
              std::string_view ttl = "") {
    headers_.Clear();
    if (!ttl.empty()) headers_.Add("X-Token-Ttl-Seconds", ttl);
    ctx_.Reset(method, path, &headers_, {}, peer);
    if (http::StatusError err = router_.Dispatch(ctx_)) ctx_.SetStatus(err.Status());
    return ctx_.Status();
  }
  int get(http::PeerAddress peer = v4(1)) { return request(http::Method::kGet, "/", peer); }

  std::atomic<int64_t> now_{1000 * kSecond};   // the reporter's
  std::atomic<uint32_t> wall_{1'700'000'000};  // the limiter's
  token::Manager manager_;
  ClientRateLimit limiter_;
  std::vector<std::string> sent_;
  StatusReporter reporter_;
  http::Router router_;
  http::HeaderMap headers_;
  http::Context ctx_;
};

TEST_F(StatusTest, OneStatusPerPeriodWhileRequestsArrive) {
  struct Step {
    const char* label;
    int64_t advance;  // before the request
    size_t sent_after;
  };
  const Step steps[] = {
      {"the first request sends at once", 0, 1},
      {"a second at the same instant sends nothing", 0, 1},
      {"one just before the period is over sends nothing", kPeriod - 1, 1},
      {"one at the end of the period sends the next", 1, 2},
      {"one a moment later sends nothing", kSecond, 2},
      {"one long after sends the next", 100 * kPeriod, 3},
  };
  uint8_t client = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    now_ += s.advance;
    EXPECT_EQ(get(v4(++client)), 200);
    EXPECT_EQ(sent_.size(), s.sent_after);
  }
}

TEST_F(StatusTest, AServerThatGetsNoRequestsSendsNothing) {
  for (int i = 0; i < 10; ++i) now_ += kPeriod;
  EXPECT_TRUE(sent_.empty());
}

// Readiness carries the first status; the next is due a period after it.
TEST_F(StatusTest, ReadinessCarriesTheFirstStatus) {
  EXPECT_EQ(reporter_.ReadyMessage(),
            "READY=1\nSTATUS=serving 169.254.169.254:80 [fd00:ec2::254]:80; tokens: 0 live, 0 "
            "issued; refused with 429: 0");
  now_ += kPeriod - 1;
  get();
  EXPECT_TRUE(sent_.empty());
  now_ += 1;
  get();
  EXPECT_EQ(sent_.size(), 1u);
}

// The counts include the request that sends the status: it is sent once the answer is known.
TEST_F(StatusTest, CountsTokensIssuedAndLiveAndRefusals) {
  reporter_.ReadyMessage();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(request(http::Method::kPut, "/latest/api/token", v4(2), "60"), 200);
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(get(v4(3)), 200);
  EXPECT_EQ(get(v4(3)), 429);
  EXPECT_TRUE(sent_.empty());
  now_ += kPeriod;
  ++wall_;
  EXPECT_EQ(get(v4(3)), 200);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0],
            "STATUS=serving 169.254.169.254:80 [fd00:ec2::254]:80; tokens: 3 live, 3 issued; "
            "refused with 429: 1");
}

// Requests on several threads that find the status due at the same moment: exactly one of them
// sends it, round after round.
TEST_F(StatusTest, OneOfManyConcurrentRequestsSends) {
  constexpr int kThreads = 4, kRounds = 5000;
  std::atomic<int> sent{0};
  StatusReporter reporter(
      {"127.0.0.1:0"}, manager_, limiter_, [&sent](const std::string&) { sent.fetch_add(1); },
      [this] { return now_.load(); });
  int extra = 0;
  // Between rounds, while every thread waits: count the round's sends and make the next one due.
  std::barrier round_end(kThreads, [&]() noexcept {
    extra += sent.exchange(0) != 1;
    now_ += kPeriod;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        reporter.OnRequest();
        reporter.OnRequest();
        round_end.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(extra, 0) << "rounds that did not send exactly one status";
}

// With port 0 in the listen list the status named port 0, where the banner showed the port the
// kernel chose: the status names the listeners as bound.
TEST(WithBoundPortsTest, NamesThePortEachListenerWasBoundTo) {
  struct Case {
    const char* label;
    std::vector<std::string> addresses;
    std::vector<uint16_t> ports;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"port 0 on both families",
       {"127.0.0.1:0", "[::1]:0"},
       {8080, 8081},
       {"127.0.0.1:8080", "[::1]:8081"}},
      {"ports as written",
       {"169.254.169.254:80", "[fd00:ec2::254]:80"},
       {80, 80},
       {"169.254.169.254:80", "[fd00:ec2::254]:80"}},
      {"a host name stays as written", {"localhost:0"}, {9000}, {"localhost:9000"}},
      {"no port bound for it",
       {"127.0.0.1:0", "127.0.0.2:0"},
       {8080},
       {"127.0.0.1:8080", "127.0.0.2:0"}},
      {"no port to replace", {"no-port"}, {8080}, {"no-port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WithBoundPorts(c.addresses, c.ports), c.want);
  }
}

TEST_F(StatusTest, NamesTheAddressesItIsGivenOnceBound) {
  reporter_.SetAddresses({"127.0.0.1:41000"});
  EXPECT_EQ(reporter_.Text().rfind("serving 127.0.0.1:41000; ", 0), 0u) << reporter_.Text();
}

TEST(StatusForServiceManagerTest, NoneWithoutANotifySocket) {
  token::Manager manager;
  ClientRateLimit limiter;
  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string kept = saved ? saved : "";
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(StatusReporter::ForServiceManager({"127.0.0.1:0"}, manager, limiter), nullptr);
  setenv("NOTIFY_SOCKET", "/run/nowhere", 1);
  EXPECT_NE(StatusReporter::ForServiceManager({"127.0.0.1:0"}, manager, limiter), nullptr);
  if (saved) {
    setenv("NOTIFY_SOCKET", kept.c_str(), 1);
  } else {
    unsetenv("NOTIFY_SOCKET");
  }
}

// A datagram socket bound at `address` ("@name" for an abstract one), standing in for the manager.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    address.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                                socklen_t(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
    if (address_[0] == '/') ::unlink(address_.c_str());
  }
  bool Bound() const { return bound_; }
  // The next datagram, or "" when none is queued.
  std::string Receive() const {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

std::string uniqueAddress(const char* form) {
  return form + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(NotifyWithoutWaitingTest, DeliversToPathAndAbstractSockets) {
  for (const char* form : {"/tmp/qor-notify-", "@qor-notify-"}) {
    SCOPED_TRACE(form);
    ManagerSocket manager(uniqueAddress(form));
    ASSERT_TRUE(manager.Bound());
    EXPECT_TRUE(NotifyWithoutWaiting(uniqueAddress(form).c_str(), "STATUS=serving"));
    EXPECT_EQ(manager.Receive(), "STATUS=serving");
  }
}

TEST(NotifyWithoutWaitingTest, NoManagerThereIsNotSent) {
  const struct {
    const char* label;
    std::string address;
  } cases[] = {
      {"no such path", "/tmp/qor-notify-missing-" + std::to_string(::getpid())},
      {"a regular file", "/etc/hostname"},
      {"a directory", "/tmp"},
      {"no such abstract name", "@qor-notify-missing-" + std::to_string(::getpid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(NotifyWithoutWaiting(c.address.c_str(), "STATUS=serving"));
  }
}

// A manager that reads nothing for a while (busy, re-executing itself) fills its queue; the
// request that found the status due used to wait in the send until the manager read again, and
// with it every connection of its serving thread.
TEST(NotifyWithoutWaitingTest, FullManagerQueueDoesNotStallTheSender) {
  const std::string address = uniqueAddress("/tmp/qor-notify-");
  ManagerSocket manager(address);
  ASSERT_TRUE(manager.Bound());
  // Far more datagrams than any queue limit the kernel allows by default.
  constexpr int kSends = 2000;
  auto sends = std::async(std::launch::async, [&address] {
    int sent = 0;
    for (int i = 0; i < kSends; ++i) sent += NotifyWithoutWaiting(address.c_str(), "STATUS=x");
    return sent;
  });
  const bool returned = sends.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Should the sender be stuck, reading lets it finish, so the test ends either way.
  for (int i = 0; !returned && i < kSends &&
                  sends.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;) {
    if (!manager.Receive().empty()) ++i;
  }
  EXPECT_TRUE(returned) << "a send waited for the manager to read";
  EXPECT_LT(sends.get(), kSends);
}

}  // namespace
}  // namespace qor::server
