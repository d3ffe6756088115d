// The metrics listener of the real binary: what a scrape says after a known mix of requests, its
// page and its 404s, and a start with a bad address, or with none.
//
// The counts of answers are made before the answers are sent, their durations just after: a
// scrape that follows a client's last read may miss the last duration. So the scrape that is
// judged is the first whose histogram holds as many durations as there were answers (and whose
// connections have all closed), looked for a bounded number of times.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "testing/fake_ip.h"

namespace qor::e2e {
namespace {

constexpr milliseconds kRunTimeout{10000};
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";
// The connections one client address may hold (src/http/peer_connections.h).
constexpr int kConnectionsPerAddress = 512;

// Every family the daemon writes, as the alert rules and the manual name them.
const std::vector<std::string> kFamilies = {
    "qor_imds_build_info",
    "qor_imds_requests_total",
    "qor_imds_requests_without_token_total",
    "qor_imds_forwarded_refused_total",
    "qor_imds_rate_limited_total",
    "qor_imds_tokens_issued_total",
    "qor_imds_tokens_live",
    "qor_imds_tokens_capacity",
    "qor_imds_tokens_let_go_total",
    "qor_imds_tokens_refused_total",
    "qor_imds_rate_limit_clients",
    "qor_imds_rate_limit_clients_capacity",
    "qor_imds_rate_limit_full_refused_total",
    "qor_imds_connections_accepted_total",
    "qor_imds_connections_open",
    "qor_imds_connections_refused_total",
    "qor_imds_lingering_closes_total",
    "qor_imds_request_duration_seconds",
    "process_cpu_seconds_total",
    "process_resident_memory_bytes",
    "process_virtual_memory_bytes",
    "process_open_fds",
    "process_max_fds",
    "process_start_time_seconds",
};

// A scrape read back: each series' value, and how often each family's HELP and TYPE came.
struct Scrape {
  std::string text;
  std::map<std::string, std::string> samples;
  std::map<std::string, int> helps, types;
  std::vector<std::string> strays;  // samples of no family declared before them

  uint64_t Count(const std::string& series) const {
    const auto it = samples.find(series);
    return it == samples.end() ? UINT64_MAX : std::stoull(it->second);
  }
};

Scrape readBack(const std::string& text) {
  Scrape s;
  s.text = text;
  std::istringstream lines(text);
  std::string family;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      ++(line[2] == 'H' ? s.helps : s.types)[name];
      family = name;
      continue;
    }
    const size_t space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    const std::string name = series.substr(0, series.find('{'));
    if (family.empty() || (name != family && name != family + "_bucket" &&
                           name != family + "_sum" && name != family + "_count")) {
      s.strays.push_back(line);
    }
    s.samples[series] = line.substr(space + 1);
  }
  return s;
}

// One request on a connection of its own from a fresh client address.
std::optional<Response> ask(int port, const std::string& request, bool head = false) {
  Client client("127.0.0.1", port, NextClientAddress());
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  return client.Read(head);
}

std::optional<Scrape> scrape(int port) {
  const std::optional<Response> r = ask(port, fakes::Request("GET", "/metrics"));
  if (!r || r->status != 200) return std::nullopt;
  return readBack(r->body);
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest()
      : daemon_({"-listen", "127.0.0.1:0"}, 1, {"QOR_IMDS_METRICS=127.0.0.1:0"}),
        metrics_port_(daemon_.MetricsPort()) {}

  void SetUp() override {
    ASSERT_TRUE(daemon_.ready()) << daemon_.Stderr();
    ASSERT_NE(metrics_port_, 0) << daemon_.Stdout();
  }

  // Sends `request` on `client`, reads its answer and notes its status.
  std::optional<Response> send(Client& client, const std::string& request) {
    if (!client.Send(request)) return std::nullopt;
    std::optional<Response> r = client.Read();
    if (r) {
      ++statuses_[r->status];
      ++answered_;
    }
    return r;
  }
  std::optional<Response> send(const std::string& request) {
    Client client("127.0.0.1", daemon_.port_v4(), NextClientAddress());
    ++connections_;
    return send(client, request);
  }

  Daemon daemon_;
  int metrics_port_;
  std::map<int, uint64_t> statuses_;  // of every answer the metadata listener gave
  uint64_t answered_ = 0;
  uint64_t connections_ = 0;  // the metadata listener admitted
};

// A token, a request with it and one without, a forwarded token request, six requests in one
// second from one address, and a connection refused at the bound per address: the scrape says
// exactly that, each family once with its help and type, every series of the requests there.
TEST_F(MetricsTest, ScrapeSaysWhatWasServed) {
  const std::optional<Response> token =
      send(fakes::Request("PUT", "/latest/api/token", {"X-Token-Ttl-Seconds: 60"}));
  ASSERT_TRUE(token && token->status == 200);
  ASSERT_TRUE(send(fakes::Request("GET", "/latest/meta-data", {"X-Token: " + token->body})));
  ASSERT_EQ(send(fakes::Request("GET", "/latest/meta-data"))->status, 400);
  ASSERT_EQ(send(fakes::Request("PUT", "/latest/api/token",
                                {"X-Token-Ttl-Seconds: 60", "X-Forwarded-For: 192.0.2.1"}))
                ->status,
            403);
  // Six in one window of the daemon's clock, which the test cannot see: a burst that straddles
  // two windows (no refusal) is sent again from a fresh address.
  for (int attempt = 0; attempt < 3 && statuses_[429] == 0; ++attempt) {
    Client burst("127.0.0.1", daemon_.port_v4(), NextClientAddress());
    ++connections_;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(send(burst, fakes::Request("GET", "/")));
  }
  ASSERT_GT(statuses_[429], 0u) << "every burst straddled a second";

  {
    const std::string crowd = NextClientAddress();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kConnectionsPerAddress; ++i) {
      held.push_back(std::make_unique<Client>("127.0.0.1", daemon_.port_v4(), crowd));
      ASSERT_TRUE(held.back()->connected()) << i;
      ++connections_;
      // An answer says it is counted: with several Workers, one that has accepted a connection
      // and not yet counted it would let a later one in past the bound and refuse it instead.
      ASSERT_TRUE(send(*held.back(), fakes::Request("GET", "/"))) << i;
    }
    // Every one counted, so the one past the bound is refused.
    Client refused("127.0.0.1", daemon_.port_v4(), crowd);
    std::string got;
    EXPECT_EQ(refused.ReadToEnd(&got, milliseconds(5000)), Client::End::kClosed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  }

  std::optional<Scrape> s;
  for (int i = 0; i < 200; ++i) {
    s = scrape(metrics_port_);
    ASSERT_TRUE(s);
    if (s->Count("qor_imds_request_duration_seconds_count") == answered_ &&
        s->Count("qor_imds_connections_open") == 0) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(s->Count("qor_imds_request_duration_seconds_count"), answered_) << s->text;
  EXPECT_EQ(s->Count("qor_imds_connections_open"), 0u);

  EXPECT_TRUE(s->strays.empty()) << ::testing::PrintToString(s->strays);
  for (const std::string& family : kFamilies) {
    SCOPED_TRACE(family);
    EXPECT_EQ(s->helps[family], 1);
    EXPECT_EQ(s->types[family], 1);
  }
  EXPECT_EQ(s->helps.size(), kFamilies.size());
  // Every status answered, and every series of the family, as the client saw them.
  for (const auto& [status, n] : statuses_) {
    EXPECT_TRUE(
        s->samples.contains("qor_imds_requests_total{code=\"" + std::to_string(status) + "\"}"))
        << status;
  }
  for (const auto& [series, value] : s->samples) {
    if (!series.starts_with("qor_imds_requests_total{code=\"")) continue;
    SCOPED_TRACE(series);
    const int status = std::stoi(series.substr(series.find('"') + 1, 3));
    EXPECT_EQ(std::stoull(value), statuses_[status]);
  }
  struct Row {
    const char* series;
    uint64_t value;
  };
  const Row rows[] = {
      {"qor_imds_requests_without_token_total", 1},
      {"qor_imds_forwarded_refused_total", 1},
      {"qor_imds_rate_limited_total", statuses_[429]},
      {"qor_imds_tokens_issued_total", 1},
      {"qor_imds_tokens_live", 1},
      {"qor_imds_tokens_capacity", 1'000'000},
      {"qor_imds_tokens_let_go_total", 0},
      {"qor_imds_tokens_refused_total", 0},
      {"qor_imds_rate_limit_clients_capacity", 65536},
      {"qor_imds_rate_limit_full_refused_total", 0},
      {"qor_imds_connections_accepted_total", connections_},
      {"qor_imds_connections_refused_total{reason=\"address\"}", 1},
      {"qor_imds_connections_refused_total{reason=\"cap\"}", 0},
      {"qor_imds_request_duration_seconds_bucket{le=\"+Inf\"}", answered_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(s->Count(row.series), row.value);
  }
  EXPECT_EQ(s->samples["qor_imds_build_info{version=\"" QOR_IMDS_VERSION "\"}"], "1");

  // The scrapes themselves are counted nowhere.
  const std::optional<Scrape> again = scrape(metrics_port_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Count("qor_imds_request_duration_seconds_count"), answered_);
  EXPECT_EQ(again->Count("qor_imds_connections_accepted_total"), connections_);

  if (access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps prometheus): the scrape "
                    "was not checked by it";
  }
  const fakes::TempDir dir;
  const std::string file = dir.path() + "/scrape";
  std::ofstream(file) << s->text;
  const RunResult check =
      RunProgram("/bin/sh", {"-c", "promtool check metrics < " + file}, kRunTimeout);
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.out << check.err;
}

// The one page, as GET and HEAD, and 404 for anything else; never rate-limited, however often
// one address asks.
TEST_F(MetricsTest, ServesOnePageOnlyAndNeverRefusesIt) {
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", fakes::Request("GET", "/metrics"), 200},
      {"GET with a query", fakes::Request("GET", "/metrics?x=1"), 200},
      {"HEAD", fakes::Request("HEAD", "/metrics"), 200},
      {"POST", fakes::Request("POST", "/metrics", {}, "x"), 404},
      {"another path", fakes::Request("GET", "/"), 404},
      {"a trailing slash", fakes::Request("GET", "/metrics/"), 404},
      {"upper case", fakes::Request("GET", "/METRICS"), 404},
      {"a metadata path", fakes::Request("PUT", "/latest/api/token"), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const bool head = c.request.starts_with("HEAD");
    const std::optional<Response> r = ask(metrics_port_, c.request, head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->Header("Content-Type"), kContentType);
      EXPECT_EQ(r->body.empty(), head);
      EXPECT_FALSE(r->Header("X-Ratelimit-Limit").has_value());
    }
  }
  Client one("127.0.0.1", metrics_port_, NextClientAddress());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(one.Send(fakes::Request("GET", "/metrics")));
    const std::optional<Response> r = one.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Without the variable, or with it empty, there is no metrics listener and nothing says there
// is; an answered request shows the start has gone past where it would have opened.
TEST(MetricsAbsentTest, NoListenerWithoutTheVariable) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, std::vector<std::string>{"QOR_IMDS_METRICS="}}) {
    SCOPED_TRACE(env.empty() ? "unset" : "empty");
    Daemon daemon({"-listen", "127.0.0.1:0"}, 1, env);
    ASSERT_TRUE(daemon.ready()) << daemon.Stderr();
    const std::optional<Response> r = ask(daemon.port_v4(), fakes::Request("GET", "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(daemon.MetricsPort(milliseconds(0)), 0);
    EXPECT_EQ(daemon.Stdout().find("metrics"), std::string::npos) << daemon.Stdout();
  }
}

// A value that cannot be listened on ends the start as a bad listen address does.
TEST(MetricsAbsentTest, BadAddressEndsTheStart) {
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    const char* label;
    std::string value;
    std::string error;  // the last line of standard error
  };
  const std::vector<Case> cases = {
      {"no host", ":9142", "failed to listen: listen tcp :9142: empty host"},
      {"no port", "127.0.0.1",
       "failed to listen: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"a port out of range", "127.0.0.1:70000",
       "failed to listen: listen tcp 127.0.0.1:70000: address 70000: invalid port"},
      {"a list", "127.0.0.1:1,127.0.0.1:2",
       "failed to listen: listen tcp 127.0.0.1:1,127.0.0.1:2: address 127.0.0.1:1,127.0.0.1:2: "
       "too many colons in address"},
      {"an address in use", in_use,
       "failed to listen: listen tcp " + in_use + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunResult run =
        RunToCompletion({"-listen", "127.0.0.1:0"}, kRunTimeout, {"QOR_IMDS_METRICS=" + c.value});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.err.ends_with(c.error + "\n")) << run.err;
  }
  close(taken);
}

}  // namespace
}  // namespace qor::e2e
