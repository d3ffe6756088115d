#include "network/link_watch.h"

#include <gtest/gtest.h>

#include <memory>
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

TEST(LinkWatchTest, OpenLooksOnceAndNamesWhatIsMissing) {
  struct Case {
    const char* label;
    void (*change)(ScriptedRouteSocket*);
    std::string want;  // empty: watching
  };
  const Case cases[] = {
      {"intact", [](ScriptedRouteSocket*) {}, ""},
      {"link gone since Init", [](ScriptedRouteSocket* k) { k->link_exists = false; },
       "qor-imds0 is gone"},
      {"link down", [](ScriptedRouteSocket* k) { k->flags &= ~uint32_t(IFF_UP); },
       "qor-imds0 is down"},
      {"no carrier is no loss", [](ScriptedRouteSocket* k) { k->flags &= ~uint32_t(IFF_RUNNING); },
       ""},
      {"IPv6 address gone",
       [](ScriptedRouteSocket* k) { removeAddress(k, kIndex, "fd00:ec2::254"); },
       "address fd00:ec2::254 is no longer on qor-imds0"},
      {"IPv4 address only on another link",
       [](ScriptedRouteSocket* k) { removeAddress(k, kIndex, "169.254.169.254"); },
       "address 169.254.169.254 is no longer on qor-imds0"},
      {"a reply of an older look first",
       [](ScriptedRouteSocket* k) { k->stale_reply_first = true; }, ""},
      // A dump of every link's addresses that they interrupt may lack ours every time.
      {"other links change during every dump",
       [](ScriptedRouteSocket* k) { k->others_change = true; }, ""},
      {"a dump interrupted twice, whole the third time",
       [](ScriptedRouteSocket* k) { k->interrupted_dumps = 2; }, ""},
      {"a dump interrupted every time: the last one decides",
       [](ScriptedRouteSocket* k) { k->interrupted_dumps = 3; },
       "address 169.254.169.254 is no longer on qor-imds0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kernel = intactHost();
    c.change(kernel.get());
    ScriptedRouteSocket* k = kernel.get();
    std::unique_ptr<LinkWatch> watch;
    const utils::Error err = LinkWatch::Open("qor-imds0", kHosts, &watch, std::move(kernel));
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(watch != nullptr, c.want.empty());
    if (watch) {
      EXPECT_EQ(k->looks, 1);
      EXPECT_EQ(watch->Index(), kIndex);
    }
  }
}

TEST(LinkWatchTest, WatchesOnlyAddressLiteralsOnce) {
  std::unique_ptr<LinkWatch> watch;
  ASSERT_FALSE(LinkWatch::Open("qor-imds0", {"169.254.169.254", "metadata", "169.254.169.254"},
                               &watch, intactHost()));
  ASSERT_EQ(watch->Watched().size(), 1u);
  EXPECT_EQ(watch->Watched()[0].text, "169.254.169.254");
}

// Each row: the notifications that wait, how the host is when the watch looks, what it then says
// and how many looks it made (the one of Open() included).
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
      {"a receive that fails",
       {EBADF},
       none,
       "cannot look at qor-imds0: recv: Bad file descriptor",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kernel = intactHost();
    ScriptedRouteSocket* k = kernel.get();
    std::unique_ptr<LinkWatch> watch;
    ASSERT_FALSE(LinkWatch::Open("qor-imds0", kHosts, &watch, std::move(kernel)));
    k->notifications.assign(c.notifications.begin(), c.notifications.end());
    c.change(k);
    EXPECT_EQ(watch->OnReadable().Message(), c.want);
    EXPECT_EQ(k->looks, c.want_looks);
    EXPECT_TRUE(k->notifications.empty());
  }
}

// A look whose replies stop coming is a failure to look, said as one, not a loss.
TEST(LinkWatchTest, AKernelThatDoesNotAnswerIsNoLoss) {
  class Silent : public fakes::ScriptedRouteSocket {
   public:
    ssize_t ReceiveReply(std::span<uint8_t>) noexcept override { return -EAGAIN; }
  };
  std::unique_ptr<LinkWatch> watch;
  const utils::Error err = LinkWatch::Open("qor-imds0", kHosts, &watch, std::make_unique<Silent>());
  EXPECT_EQ(err.Message(), "cannot look at qor-imds0: recv: Resource temporarily unavailable");
}

}  // namespace
}  // namespace qor::network
