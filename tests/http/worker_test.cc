#include "http/worker.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "http/listener.h"
#include "testing/loopback_client.h"
#include "testing/test_router.h"

// The kernel calls that pause and resume accepting, wrapped in this test binary so that a test
// can make the next few of them fail as the kernel would under pressure; the rest go through.
namespace {
// accept4 calls left to fail with EMFILE, and listener (EPOLLEXCLUSIVE) adds with ENOMEM.
std::atomic<int> failing_accepts{0};
std::atomic<int> failing_listener_adds{0};

bool takeOne(std::atomic<int>& left) {
  int n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}
}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  using Real = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "accept4"));
  if (takeOne(failing_accepts)) {
    errno = EMFILE;
    return -1;
  }
  return real(fd, addr, len, flags);
}

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* ev) {
  using Real = int (*)(int, int, int, epoll_event*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  if (op == EPOLL_CTL_ADD && ev != nullptr && (ev->events & EPOLLEXCLUSIVE) != 0 &&
      takeOne(failing_listener_adds)) {
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, ev);
}

namespace qor::http {
namespace {

// Out of descriptors, a Worker takes its listener out of its set for a pause. When the set then
// refused to take it back, the Worker never accepted again, with nothing left to end the pause.
TEST(WorkerTest, AcceptsAgainAfterTheListenerCouldNotBeResumed) {
  Router router;
  fakes::UseTestRoutes(router);
  std::atomic<size_t> live{0};
  Listener listener("127.0.0.1:0", live);
  ASSERT_FALSE(listener.Open());
  Worker worker(router);
  ASSERT_FALSE(worker.AddListener(listener));

  failing_accepts = 1;
  failing_listener_adds = 1;
  std::thread serving([&] { worker.Run(); });
  fakes::LoopbackClient client("127.0.0.1", listener.LocalEndpoint().port(), "127.0.3.1");
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const auto answer = client.Read();
  worker.Stop();
  serving.join();
  EXPECT_EQ(failing_accepts, 0) << "the accept did not fail: no pause was tested";
  EXPECT_EQ(failing_listener_adds, 0) << "the resume did not fail: no refused resume was tested";
  ASSERT_TRUE(answer.has_value()) << "the connection was never accepted";
  EXPECT_EQ(answer->body, fakes::kRootBody);
}

}  // namespace
}  // namespace qor::http
