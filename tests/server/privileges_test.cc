#include "server/privileges.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "token/manager.h"

namespace qor::server {
namespace {

// Records every call in order; the step named in `fail_at` fails with "Operation not permitted".
class FakeCapabilityCalls final : public CapabilityCalls {
 public:
  FakeCapabilityCalls(bool may_drop_bounding, std::string fail_at)
      : may_drop_bounding_(may_drop_bounding), fail_at_(std::move(fail_at)) {}

  bool MayDropBounding() override { return may_drop_bounding_; }
  int LastCapability() override { return kLast; }
  utils::Error DropBounding(int capability) override {
    return record("bounding " + std::to_string(capability));
  }
  utils::Error ClearAmbient() override { return record("ambient"); }
  utils::Error ClearPermittedEffectiveInheritable() override { return record("sets"); }

  static constexpr int kLast = 12;  // CAP_NET_ADMIN
  std::vector<std::string> calls;

 private:
  utils::Error record(const std::string& call) {
    calls.push_back(call);
    if (call == fail_at_) return utils::Error("Operation not permitted");
    return {};
  }

  bool may_drop_bounding_;
  std::string fail_at_;
};

std::vector<std::string> everyBoundingDrop() {
  std::vector<std::string> calls;
  for (int cap = 0; cap <= FakeCapabilityCalls::kLast; ++cap) {
    calls.push_back("bounding " + std::to_string(cap));
  }
  return calls;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DropCapabilitiesTest, StepsInOrderAndTheFirstFailureStops) {
  struct Case {
    const char* label;
    bool may_drop_bounding;
    std::string fail_at;
    std::vector<std::string> want_calls;
    std::string want_error;
  };
  const std::vector<std::string> all_bounding = everyBoundingDrop();
  const std::vector<std::string> up_to_net_bind = {all_bounding.begin(), all_bounding.begin() + 11};
  const Case cases[] = {
      {"with CAP_SETPCAP: the bounding set first, while it is held", true, "",
       concat(all_bounding, {"ambient", "sets"}), ""},
      {"without CAP_SETPCAP: the bounding set is left alone", false, "", {"ambient", "sets"}, ""},
      {"a bounding drop fails", true, "bounding 10", up_to_net_bind,
       "drop cap_net_bind_service from the bounding set: Operation not permitted"},
      {"clearing the ambient set fails", true, "ambient", concat(all_bounding, {"ambient"}),
       "clear the ambient set: Operation not permitted"},
      {"clearing the other sets fails",
       false,
       "sets",
       {"ambient", "sets"},
       "clear the permitted, effective and inheritable sets: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeCapabilityCalls fake(c.may_drop_bounding, c.fail_at);
    utils::Error err = DropCapabilities(fake);
    EXPECT_EQ(fake.calls, c.want_calls);
    EXPECT_EQ(err.Message(), c.want_error);
    if (!c.want_error.empty()) {
      ASSERT_NE(err.Cause(), nullptr);
      EXPECT_EQ(err.Cause()->Message(), "Operation not permitted");
    }
  }
}

// Start must not serve with capabilities it failed to give up. Should it serve anyway, the alarm
// ends the child and the test fails instead of waiting for ever.
TEST(DropCapabilitiesDeathTest, StartEndsWhenTheDropFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);
        token::Manager manager;
        ClientRateLimit limiter;
        FakeCapabilityCalls fake(false, "ambient");
        Start(manager, limiter, {"127.0.0.1:0"}, {}, fake);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "failed to drop capabilities: clear the ambient set: Operation not permitted");
}

std::string statusLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return key + ": <missing>";
}

// Drops through the kernel's calls and checks /proc/self/status; ends the process with 0 when
// every set is empty (the bounding set only when the process could drop it).
[[noreturn]] void dropAndCheck() {
  const bool may_drop_bounding = SystemCapabilityCalls().MayDropBounding();
  if (utils::Error err = DropCapabilities()) {
    (void)fprintf(stderr, "drop failed: %s\n", std::string(err.Message()).c_str());
    std::_Exit(2);
  }
  std::vector<std::string> keys = {"CapInh", "CapPrm", "CapEff", "CapAmb"};
  if (may_drop_bounding) keys.emplace_back("CapBnd");
  for (const std::string& key : keys) {
    const std::string line = statusLine(key);
    if (line.find_first_not_of("0\t ", key.size() + 1) != std::string::npos) {
      (void)fprintf(stderr, "not empty: %s\n", line.c_str());
      std::_Exit(3);
    }
  }
  (void)fprintf(stderr, "every set empty\n");
  std::_Exit(0);
}

// The real calls, in a child so that the test process keeps what it has, whoever runs the test.
TEST(DropCapabilitiesDeathTest, KernelCallsEmptyEverySet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dropAndCheck(), ::testing::ExitedWithCode(0), "every set empty");
}

}  // namespace
}  // namespace qor::server
