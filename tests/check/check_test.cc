#include "check/check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qor::check {
namespace {

using std::chrono::milliseconds;

constexpr char kToken[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";
constexpr char kPath[] = "/latest/qor-imds-check/0123456789ab";

// A peer on 127.0.0.1:0 that plays a script against one connection: for each entry it reads one
// request head and writes the entry's bytes, then ends as told. Every read is bounded, and the
// thread ends with the peer.
class ScriptedPeer {
 public:
  enum class End { kClose, kReset, kHold };

  ScriptedPeer(std::vector<std::string> replies, End end)
      : replies_(std::move(replies)), end_(end) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { play(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  Endpoint endpoint() const {
    const utils::Result<Endpoint> e = ParseEndpoint("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(e.Ok()) << e.Failure().Message();
    return e.Ok() ? *e : Endpoint{};
  }
  // The request heads read, once the peer has ended.
  std::vector<std::string> Requests() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void play() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval step{0, 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    for (const std::string& reply : replies_) {
      std::string head;
      char c = 0;
      for (int waits = 0;
           head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && waits < 50;) {
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n == 1) {
          head += c;
        } else if (n == 0) {
          break;
        } else {
          ++waits;
        }
      }
      requests_.push_back(head);
      (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (end_ == End::kReset) {
      linger now{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    while (end_ == End::kHold && !stop_) std::this_thread::sleep_for(milliseconds(5));
    close(fd);
  }

  std::vector<std::string> replies_;
  End end_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::string> requests_;
};

std::string answer(const std::string& status, const std::vector<std::string>& fields,
                   const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& field : fields) out += field + "\r\n";
  return out + "\r\n" + body;
}

const std::string kTokenAnswer =
    answer("200 OK", {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 1"}, kToken);
const std::string kMissingAnswer =
    answer("404 Not Found", {"X-Ratelimit-Limit: 5"}, std::string("Cannot GET ") + kPath);

Report runAgainst(ScriptedPeer& peer, milliseconds limit = milliseconds(300)) {
  Settings settings;
  settings.target = peer.endpoint();
  settings.limit = limit;
  settings.path = kPath;
  return RunCheck(settings);
}

TEST(CheckRunTest, PassesOnTheDaemonsAnswersAndSendsTheHandshake) {
  ScriptedPeer peer({kTokenAnswer, kMissingAnswer}, ScriptedPeer::End::kHold);
  const Report report = runAgainst(peer);
  ASSERT_TRUE(report.Ok()) << FormatReport(report);
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2U);
  // A token that lives as long as the check may: its 300 ms limit, in whole seconds.
  EXPECT_EQ(requests[0].rfind("PUT /latest/api/token HTTP/1.1\r\n", 0), 0U) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-aws-ec2-metadata-token-ttl-seconds: 1\r\n"), std::string::npos);
  EXPECT_EQ(requests[1].rfind(std::string("GET ") + kPath + " HTTP/1.1\r\n", 0), 0U) << requests[1];
  EXPECT_NE(requests[1].find(std::string("\r\nX-aws-ec2-metadata-token: ") + kToken + "\r\n"),
            std::string::npos);
  // The check's own source: where the target is local, a loopback address of its own.
  EXPECT_NE(report.steps[0].text.find("from 127.128."), std::string::npos) << report.steps[0].text;
}

// An IPv4 address written as IPv6 (::ffff:127.0.0.1) goes out as IPv4, where ::1 has no route:
// the check's own source is its IPv4 one, written the same way.
TEST(CheckRunTest, ReachesAnIPv4AddressWrittenAsIPv6FromItsOwnSource) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here";
  close(probe);
  ScriptedPeer peer({kTokenAnswer, kMissingAnswer}, ScriptedPeer::End::kHold);
  const std::string v4 = peer.endpoint().Text();
  const utils::Result<Endpoint> mapped =
      ParseEndpoint("[::ffff:" + v4.substr(0, v4.find(':')) + "]" + v4.substr(v4.find(':')));
  ASSERT_TRUE(mapped.Ok()) << mapped.Failure().Message();
  Settings settings;
  settings.target = *mapped;
  settings.limit = milliseconds(300);
  settings.path = kPath;
  const Report report = RunCheck(settings);
  ASSERT_TRUE(report.Ok()) << FormatReport(report);
  EXPECT_NE(report.steps[0].text.find("from ::ffff:127.128."), std::string::npos)
      << report.steps[0].text;
}

TEST(CheckRunTest, NamesTheStepThatFailedAndWhy) {
  const struct {
    const char* label;
    std::vector<std::string> replies;
    ScriptedPeer::End end;
    size_t steps;      // those that ran
    std::string says;  // a part of the failed step's text
  } cases[] = {
      {"a stranger's page",
       {answer("200 OK", {"Server: pod"}, "hello")},
       ScriptedPeer::End::kHold,
       2,
       "the body \"hello\" is no token"},
      {"a token, then a stranger's 404",
       {kTokenAnswer, answer("404 Not Found", {}, "not here")},
       ScriptedPeer::End::kHold,
       3,
       "404 with the body \"not here\""},
      {"a token, then the token refused",
       {kTokenAnswer, answer("401 Unauthorized", {}, "Invalid or expired token")},
       ScriptedPeer::End::kHold,
       3,
       "the token just issued was refused"},
      {"accepted, never answered",
       {},
       ScriptedPeer::End::kHold,
       2,
       "no answer within the time limit of 300 ms: the connection was accepted, but nothing "
       "answered"},
      {"half an answer, then silence",
       {kTokenAnswer.substr(0, 30)},
       ScriptedPeer::End::kHold,
       2,
       "the answer was not complete within the time limit of 300 ms (30 bytes read)"},
      {"half an answer, then the close",
       {kTokenAnswer.substr(0, 30)},
       ScriptedPeer::End::kClose,
       2,
       "the connection closed after 30 bytes, before the answer was complete"},
      // The peer reads the request before it ends, so that it ends with a FIN, or with the
      // reset asked for, and not with the reset of unread bytes.
      {"the request read, then the close",
       {""},
       ScriptedPeer::End::kClose,
       2,
       "the server closed the connection without an answer"},
      {"the request read, then a reset",
       {""},
       ScriptedPeer::End::kReset,
       2,
       "the connection was reset before any answer"},
      {"an endless header",
       {"HTTP/1.1 200 OK\r\nX-A: " + std::string(5000, 'a')},
       ScriptedPeer::End::kHold,
       2,
       "a head that does not end within 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(c.replies, c.end);
    const Report report = runAgainst(peer);
    EXPECT_FALSE(report.Ok());
    ASSERT_EQ(report.steps.size(), c.steps) << FormatReport(report);
    EXPECT_FALSE(report.steps.back().ok);
    EXPECT_NE(report.steps.back().text.find(c.says), std::string::npos) << report.steps.back().text;
  }
}

// The daemon's own refusal under load, on either request: not a pass, and not a failure either.
TEST(CheckRunTest, TheDaemonsRefusalUnderLoadIsSaidApart) {
  const std::string refused =
      answer("429 Too Many Requests", {"Date: Thu, 31 Dec 2026 21:47:02 GMT", "Retry-After: 1"},
             "Too Many Requests");
  const struct {
    const char* label;
    std::vector<std::string> replies;
    size_t steps;
  } cases[] = {
      {"the token request refused", {refused}, 2},
      {"the second request refused", {kTokenAnswer, refused}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedPeer peer(c.replies, ScriptedPeer::End::kHold);
    const Report report = runAgainst(peer);
    EXPECT_FALSE(report.Ok());
    EXPECT_TRUE(report.Refused()) << FormatReport(report);
    ASSERT_EQ(report.steps.size(), c.steps);
    EXPECT_FALSE(report.steps.back().ok);
    EXPECT_NE(report.steps.back().text.find("qor-imds refused it: 429"), std::string::npos)
        << report.steps.back().text;
  }
}

// Where the check's own source gets no connection (what it sends is dropped on the way, as
// behind a DNAT), it tries the source the kernel picks with what is left: the first try takes a
// share of the time limit, never all of it, however short the limit. Here a full accept queue
// drops what either sends, so the report names both tries.
TEST(CheckRunTest, TriesTheKernelsSourceWithinAShortTimeLimit) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // One connection fills a queue of backlog 0; once it is queued (the listener readable), the
  // kernel drops every further SYN, and retries it only a second later.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), size), 0);
  pollfd queued{listener, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 5000), 1);
  const utils::Result<Endpoint> target =
      ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  ASSERT_TRUE(target.Ok()) << target.Failure().Message();
  Settings settings;
  settings.target = *target;
  settings.path = kPath;
  const struct {
    milliseconds limit;
    const char* first_try;
  } cases[] = {{milliseconds(200), "within 50 ms"}, {milliseconds(120), "within 30 ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    settings.limit = c.limit;
    const Report report = RunCheck(settings);
    ASSERT_EQ(report.steps.size(), 1U);
    const std::string& text = report.steps[0].text;
    EXPECT_EQ(
        text.rfind(
            "no connection within the time limit of " + std::to_string(c.limit.count()) + " ms", 0),
        0U)
        << text;
    EXPECT_NE(text.find("; none from 127.128."), std::string::npos) << text;
    EXPECT_NE(text.find(c.first_try), std::string::npos) << text;
  }
  close(filler);
  close(listener);
}

TEST(CheckRunTest, RefusedWhenNothingListens) {
  Endpoint closed;
  {
    ScriptedPeer peer({}, ScriptedPeer::End::kClose);
    closed = peer.endpoint();
  }
  Settings settings;
  settings.target = closed;
  settings.limit = milliseconds(300);
  settings.path = kPath;
  const Report report = RunCheck(settings);
  ASSERT_EQ(report.steps.size(), 1U);
  EXPECT_EQ(report.steps[0].text, "refused: nothing listens on " + closed.Text());
}

// A reason of the kernel's that the check does not word itself reads as every reason the tree
// prints: the end of the sentence its step began, its first letter in lower case.
TEST(CheckRunTest, AReasonOfTheKernelsEndsTheSentenceOfItsStep) {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here";
  close(probe);
  // A link-local address without its zone, which no socket can be bound to or connect to: the
  // kernel refuses the connect at once (EINVAL), before anything is sent.
  const utils::Result<Endpoint> zoneless = ParseEndpoint("[fe80::1]:80");
  ASSERT_TRUE(zoneless.Ok()) << zoneless.Failure().Message();
  Settings settings;
  settings.target = *zoneless;
  settings.limit = milliseconds(300);
  settings.path = kPath;
  const Report report = RunCheck(settings);
  ASSERT_EQ(report.steps.size(), 1U) << FormatReport(report);
  const std::string text = FormatReport(report);
  EXPECT_EQ(text.substr(0, text.find('\n')), "FAIL: connect: invalid argument");
}

TEST(CheckTest, TokenLivesAsLongAsTheCheckMay) {
  EXPECT_EQ(TokenLifetime(milliseconds(1)), 1);
  EXPECT_EQ(TokenLifetime(milliseconds(1000)), 1);
  EXPECT_EQ(TokenLifetime(milliseconds(1001)), 2);
  EXPECT_EQ(TokenLifetime(milliseconds(60000)), 60);
}

TEST(CheckTest, ProbePathsAreUnderLatestAndDifferEachRun) {
  static const std::regex kForm("/latest/qor-imds-check/[0-9a-f]{12}");
  const std::string a = ProbePath();
  const std::string b = ProbePath();
  EXPECT_TRUE(std::regex_match(a, kForm)) << a;
  EXPECT_NE(a, b);
}

TEST(CheckTest, ReadsNumericEndpointsOnly) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: refused, with `error`
    const char* error;
  } cases[] = {
      {"169.254.169.254:80", "169.254.169.254:80", ""},
      {"[fd00:ec2::254]:80", "[fd00:ec2::254]:80", ""},
      {"[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1]:8080", ""},
      {"127.0.0.1:65535", "127.0.0.1:65535", ""},
      {"localhost:80", nullptr, "address localhost:80: not a numeric IPv4 address"},
      {"127.1:80", nullptr, "not a numeric IPv4 address"},
      {"fd00::1:80", nullptr, "address fd00::1:80: too many colons in address"},
      {"[127.0.0.1]:80", nullptr, "not a numeric IPv6 address"},
      {"127.0.0.1:0", nullptr, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", nullptr, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:http", nullptr, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:", nullptr, "the port must be a number from 1 to 65535"},
      {":80", nullptr, "missing host"},
      {"127.0.0.1", nullptr, "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const utils::Result<Endpoint> endpoint = ParseEndpoint(c.text);
    const std::string_view error = endpoint.Failure().Message();
    if (c.parsed != nullptr) {
      ASSERT_TRUE(endpoint.Ok()) << error;
      EXPECT_EQ(endpoint->Text(), c.parsed);
    } else {
      ASSERT_FALSE(endpoint.Ok());
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace qor::check
