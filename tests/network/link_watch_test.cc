#include "network/link_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "testing/route_socket.h"

namespace qor::network {
namespace {

using fakes::AddressPayload;
using fakes::Bytes;
using fakes::Concat;
using fakes::LinkPayload;
using fakes::Message;
using fakes::ScriptedRouteSocket;

const std::vector<std::string> kHosts = {"169.254.169.254", "fd00:ec2::254"};
constexpr int32_t kIndex = 7;
constexpr int32_t kOther = 9;  // a link of someone else's
constexpr uint32_t kUp = IFF_UP | IFF_RUNNING | IFF_NOARP;

// A host as -init leaves it: the link up with both addresses, its link-local one, and another
// link that holds the same IPv4 address.
std::unique_ptr<ScriptedRouteSocket> intactHost() {
  auto kernel = std::make_unique<ScriptedRouteSocket>();
  kernel->addresses = {{1, "127.0.0.1"},
                       {kIndex, "169.254.169.254"},
                       {kIndex, "fd00:ec2::254"},
                       {kIndex, "fe80::1"},
                       {kOther, "169.254.169.254"}};
  return kernel;
}

void removeAddress(ScriptedRouteSocket* kernel, int32_t index, const std::string& address) {
  std::erase_if(kernel->addresses, [&](const ScriptedRouteSocket::HostAddress& a) {
    return a.index == index && a.address == address;
  });
}

// Open subscribes and owes the first look, which the first turn makes: what went between Init
// and the subscription is seen before the daemon serves.
TEST(LinkWatchTest, TheFirstTurnLooksOnceAndNamesWhatIsMissing) {
  struct Case {
    const char* label;
    void (*change)(ScriptedRouteSocket*);
    std::string lost;    // empty: nothing lost
    std::string failed;  // empty: the look was made
  };
  const Case cases[] = {
      {"intact", [](ScriptedRouteSocket*) {}, "", ""},
      {"link gone since Init", [](ScriptedRouteSocket* k) { k->link_exists = false; },
       "qor-imds0 is gone", ""},
      {"link down", [](ScriptedRouteSocket* k) { k->flags &= ~uint32_t(IFF_UP); },
       "qor-imds0 is down", ""},
      {"no carrier is no loss", [](ScriptedRouteSocket* k) { k->flags &= ~uint32_t(IFF_RUNNING); },
       "", ""},
      {"IPv6 address gone",
       [](ScriptedRouteSocket* k) { removeAddress(k, kIndex, "fd00:ec2::254"); },
       "address fd00:ec2::254 is no longer on qor-imds0", ""},
      {"IPv4 address only on another link",
       [](ScriptedRouteSocket* k) { removeAddress(k, kIndex, "169.254.169.254"); },
       "address 169.254.169.254 is no longer on qor-imds0", ""},
      {"a reply of an older look first",
       [](ScriptedRouteSocket* k) { k->stale_reply_first = true; }, "", ""},
      // A dump of every link's addresses that they interrupt may lack ours every time.
      {"other links change during every dump",
       [](ScriptedRouteSocket* k) { k->others_change = true; }, "", ""},
      {"a dump interrupted twice, whole the third time",
       [](ScriptedRouteSocket* k) { k->interrupted_dumps = 2; }, "", ""},
      // The kernel says each time that the dump may lack what is there: it never said the
      // address is missing.
      {"a dump interrupted every time, lacking ours",
       [](ScriptedRouteSocket* k) { k->interrupted_dumps = 3; }, "",
       "cannot look at qor-imds0: RTM_GETADDR: the dump was interrupted by other changes 3 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kernel = intactHost();
    c.change(kernel.get());
    ScriptedRouteSocket* k = kernel.get();
    utils::Result<std::unique_ptr<LinkWatch>> opened =
        LinkWatch::Open("qor-imds0", kHosts, std::move(kernel));
    ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
    std::unique_ptr<LinkWatch> watch = std::move(*opened);
    EXPECT_EQ(k->looks, 0) << "Open only subscribes";
    const LinkWatch::Turn turn = watch->OnReady();
    EXPECT_EQ(turn.lost.Message(), c.lost);
    EXPECT_EQ(turn.failed.Message(), c.failed);
    EXPECT_EQ(turn.retry_after.has_value(), !c.failed.empty());
    EXPECT_EQ(k->looks, 1);
    if (c.lost.empty()) {
      EXPECT_EQ(watch->Index(), kIndex);
    }
  }
}

// A watch that cannot subscribe is no watch: the caller is told, and has none.
TEST(LinkWatchTest, OpenFailsOnlyWhenItCannotSubscribe) {
  class Refusing : public ScriptedRouteSocket {
   public:
    utils::Error Open() override { return utils::SystemError("bind", EPERM); }
  };
  const utils::Result<std::unique_ptr<LinkWatch>> opened =
      LinkWatch::Open("qor-imds0", kHosts, std::make_unique<Refusing>());
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Failure().Message(), "cannot watch qor-imds0: bind: operation not permitted");
  ASSERT_NE(opened.Failure().Cause(), nullptr);
  EXPECT_EQ(opened.Failure().Cause()->Message(), "bind: operation not permitted");
}

TEST(LinkWatchTest, WatchesOnlyAddressLiteralsOnce) {
  const utils::Result<std::unique_ptr<LinkWatch>> watch = LinkWatch::Open(
      "qor-imds0", {"169.254.169.254", "metadata", "169.254.169.254"}, intactHost());
  ASSERT_TRUE(watch.Ok()) << watch.Failure().Message();
  ASSERT_EQ((*watch)->Watched().size(), 1u);
  EXPECT_EQ((*watch)->Watched()[0].text, "169.254.169.254");
}

// Each row: the notifications that wait, how the host is when the watch looks, what it then says
// and how many looks it made (the first turn's included).
TEST(LinkWatchTest, NotificationsMakeItLookAndTheStateDecides) {
  using Notification = ScriptedRouteSocket::Notification;
  const Bytes del_link = Message(RTM_DELLINK, LinkPayload(kIndex, 0, "qor-imds0"));
  const Bytes link_down = Message(RTM_NEWLINK, LinkPayload(kIndex, IFF_NOARP, "qor-imds0"));
  const Bytes renamed = Message(RTM_NEWLINK, LinkPayload(kIndex, kUp, "eth7"));
  const Bytes del_v6 = Message(RTM_DELADDR, AddressPayload(kIndex, "fd00:ec2::254"));
  const Bytes del_v4 = Message(RTM_DELADDR, AddressPayload(kIndex, "169.254.169.254"));
  const Bytes unrelated = Concat({
      Message(RTM_DELLINK, LinkPayload(kOther, 0, "veth1")),
      Message(RTM_NEWLINK, LinkPayload(kOther, 0, "veth1")),
      Message(RTM_DELADDR, AddressPayload(kOther, "169.254.169.254")),
      Message(RTM_DELADDR, AddressPayload(kIndex, "fe80::1")),
      Message(RTM_NEWADDR, AddressPayload(kIndex, "10.0.0.1")),
      Message(RTM_NEWLINK, LinkPayload(kIndex, kUp, "qor-imds0")),
      Message(RTM_NEWROUTE, Bytes(12, 0)),
  });
  Bytes truncated = del_v6;
  truncated.resize(truncated.size() - 6);
  Bytes bad_attribute = Message(RTM_DELADDR, AddressPayload(kOther, "10.0.0.1"));
  bad_attribute[sizeof(nlmsghdr) + sizeof(ifaddrmsg)] = 0xff;  // its length past the message

  using Change = void (*)(ScriptedRouteSocket*);
  const Change none = [](ScriptedRouteSocket*) {};
  const Change gone = [](ScriptedRouteSocket* k) { k->link_exists = false; };
  const Change down = [](ScriptedRouteSocket* k) { k->flags = IFF_NOARP; };
  const Change no_v6 = [](ScriptedRouteSocket* k) { removeAddress(k, kIndex, "fd00:ec2::254"); };
  struct Case {
    const char* label;
    std::vector<Notification> notifications;
    Change change;
    std::string want;
    int want_looks;
    std::string want_failed{};
  };
  const Case cases[] = {
      {"link deleted", {link_down, del_link}, gone, "qor-imds0 is gone", 2},
      {"link down", {link_down, del_v6}, down, "qor-imds0 is down", 2},
      {"renamed", {renamed}, gone, "qor-imds0 is gone", 2},
      {"one address deleted",
       {del_v6},
       no_v6,
       "address fd00:ec2::254 is no longer on qor-imds0",
       2},
      {"addresses flushed",
       {del_v4, del_v6},
       [](ScriptedRouteSocket* k) { k->addresses.clear(); },
       "address 169.254.169.254 is no longer on qor-imds0",
       2},
      {"deleted and added again before the look", {del_v6}, none, "", 2},
      {"other links, other addresses, and nothing lost", {unrelated}, none, "", 1},
      // Were the watch to judge by notifications, these would end a daemon whose link is intact.
      {"other links' events while ours is broken", {unrelated}, gone, "", 1},
      {"nothing waiting", {}, gone, "", 1},
      {"overrun: a loss among the dropped",
       {ENOBUFS},
       no_v6,
       "address fd00:ec2::254 is no longer on qor-imds0",
       2},
      {"overrun: nothing lost", {ENOBUFS, unrelated}, none, "", 2},
      {"interrupted receive", {EINTR, unrelated}, none, "", 1},
      {"truncated message", {truncated}, none, "", 2},
      {"attribute past its message", {bad_attribute}, none, "", 2},
      {"bytes after the last message", {Concat({unrelated, Bytes(5, 0)})}, none, "", 2},
      {"datagram longer than the buffer", {ScriptedRouteSocket::Oversized{1 << 20}}, none, "", 2},
      {"one look for many", {del_v4, ENOBUFS, truncated, del_v6}, none, "", 2},
      // What went unread may have been ours: a failure of the watch, and a look.
      {"a receive that fails",
       {EBADF},
       none,
       "",
       2,
       "cannot read the notifications of qor-imds0: recv: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kernel = intactHost();
    ScriptedRouteSocket* k = kernel.get();
    utils::Result<std::unique_ptr<LinkWatch>> opened =
        LinkWatch::Open("qor-imds0", kHosts, std::move(kernel));
    ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
    std::unique_ptr<LinkWatch> watch = std::move(*opened);
    ASSERT_FALSE(watch->OnReady().lost);
    k->notifications.assign(c.notifications.begin(), c.notifications.end());
    c.change(k);
    const LinkWatch::Turn turn = watch->OnReady();
    EXPECT_EQ(turn.lost.Message(), c.want);
    EXPECT_EQ(turn.failed.Message(), c.want_failed);
    EXPECT_EQ(k->looks, c.want_looks);
    EXPECT_TRUE(k->notifications.empty());
  }
}

// Every way a look can fail is a failure to look, said as one, and never a loss: the daemon ends
// only for what the kernel says is missing.
TEST(LinkWatchTest, ALookThatFailsIsNoLoss) {
  struct Case {
    const char* label;
    void (*change)(ScriptedRouteSocket*);
    std::string failed;
  };
  const Case cases[] = {
      {"no reply within the time-out", [](ScriptedRouteSocket* k) { k->silent = true; },
       "cannot look at qor-imds0: recv: no reply within 2 s"},
      {"a send that fails", [](ScriptedRouteSocket* k) { k->send_error = ENOBUFS; },
       "cannot look at qor-imds0: send: no buffer space available"},
      {"the link request refused", [](ScriptedRouteSocket* k) { k->link_error = EBUSY; },
       "cannot look at qor-imds0: RTM_GETLINK: device or resource busy"},
      {"the dump refused", [](ScriptedRouteSocket* k) { k->dump_error = EBUSY; },
       "cannot look at qor-imds0: RTM_GETADDR: device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kernel = intactHost();
    c.change(kernel.get());
    utils::Result<std::unique_ptr<LinkWatch>> opened =
        LinkWatch::Open("qor-imds0", kHosts, std::move(kernel));
    ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
    std::unique_ptr<LinkWatch> watch = std::move(*opened);
    const LinkWatch::Turn turn = watch->OnReady();
    EXPECT_FALSE(turn.lost) << turn.lost.Message();
    EXPECT_EQ(turn.failed.Message(), c.failed);
    EXPECT_EQ(turn.retry_after, LinkWatch::kFirstRetry);
  }
}

// While the kernel does not answer, every turn tries again, whatever its notifications, and asks
// for the next after a back-off that grows to its bound; the failure is said once, not at each
// notification. The first turn that gets an answer makes the look owed, notified or not, and says
// that the watch works again; then nothing is owed and nothing asked for.
TEST(LinkWatchTest, ALookThatFailedIsTriedAgainUntilTheKernelAnswers) {
  using std::chrono::milliseconds;
  const Bytes unrelated = Message(RTM_DELLINK, LinkPayload(kOther, 0, "veth1"));
  const Bytes del_v6 = Message(RTM_DELADDR, AddressPayload(kIndex, "fd00:ec2::254"));
  for (const bool lost_meanwhile : {false, true}) {
    SCOPED_TRACE(lost_meanwhile ? "a loss while the kernel did not answer" : "nothing lost");
    auto kernel = intactHost();
    ScriptedRouteSocket* k = kernel.get();
    utils::Result<std::unique_ptr<LinkWatch>> opened =
        LinkWatch::Open("qor-imds0", kHosts, std::move(kernel));
    ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
    std::unique_ptr<LinkWatch> watch = std::move(*opened);
    ASSERT_FALSE(watch->OnReady().lost);
    k->silent = true;
    const milliseconds backoff[] = {milliseconds(500),  milliseconds(1000), milliseconds(2000),
                                    milliseconds(4000), milliseconds(8000), milliseconds(8000)};
    for (size_t i = 0; i < std::size(backoff); ++i) {
      SCOPED_TRACE(i);
      // Notified of our address or of another link's, or not notified at all (a retry).
      if (i % 3 == 0) k->notifications.emplace_back(del_v6);
      if (i % 3 == 1) k->notifications.emplace_back(unrelated);
      const int looks = k->looks;
      const LinkWatch::Turn turn = watch->OnReady();
      EXPECT_FALSE(turn.lost);
      EXPECT_EQ(turn.failed.Message(),
                i == 0 ? "cannot look at qor-imds0: recv: no reply within 2 s" : "");
      EXPECT_EQ(turn.retry_after, backoff[i]);
      EXPECT_EQ(k->looks, looks + 1);
    }
    k->silent = false;
    if (lost_meanwhile) removeAddress(k, kIndex, "fd00:ec2::254");
    const LinkWatch::Turn answered = watch->OnReady();
    EXPECT_EQ(answered.lost.Message(),
              lost_meanwhile ? "address fd00:ec2::254 is no longer on qor-imds0" : "");
    EXPECT_FALSE(answered.failed);
    EXPECT_FALSE(answered.retry_after);
    if (lost_meanwhile) continue;
    EXPECT_EQ(answered.recovered_after, int(std::size(backoff)));
    const int looks = k->looks;
    const LinkWatch::Turn idle = watch->OnReady();
    EXPECT_EQ(k->looks, looks) << "nothing was owed";
    EXPECT_FALSE(idle.retry_after);
    EXPECT_EQ(idle.recovered_after, 0);
  }
}

// Out of memory in a look, after the notifications that called for it were read: the look stays
// owed, and the next turn makes it, with nothing left to notify. A loss once found is said again
// at every turn, without looking.
TEST(LinkWatchTest, ALookCutShortByAnExceptionIsStillOwed) {
  auto kernel = intactHost();
  ScriptedRouteSocket* k = kernel.get();
  utils::Result<std::unique_ptr<LinkWatch>> opened =
      LinkWatch::Open("qor-imds0", kHosts, std::move(kernel));
  ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
  std::unique_ptr<LinkWatch> watch = std::move(*opened);
  k->throwing_sends = 1;
  EXPECT_THROW(watch->OnReady(), std::bad_alloc) << "the first look";
  ASSERT_FALSE(watch->OnReady().lost);
  EXPECT_EQ(k->looks, 1);

  k->notifications.emplace_back(Message(RTM_DELADDR, AddressPayload(kIndex, "fd00:ec2::254")));
  removeAddress(k, kIndex, "fd00:ec2::254");
  k->throwing_sends = 1;
  EXPECT_THROW(watch->OnReady(), std::bad_alloc);
  EXPECT_TRUE(k->notifications.empty());
  EXPECT_EQ(watch->OnReady().lost.Message(), "address fd00:ec2::254 is no longer on qor-imds0");
  EXPECT_EQ(k->looks, 2);
  EXPECT_EQ(watch->OnReady().lost.Message(), "address fd00:ec2::254 is no longer on qor-imds0");
  EXPECT_EQ(k->looks, 2);
}

}  // namespace
}  // namespace qor::network
