// Fuzzes a connection's requests and answers through the real route table (rate limit, version
// list, token issue and check) with its clocks held still. The input's first byte says how many of
// the following bytes are read sizes; the rest is what the client sends. It is fed to an Exchange,
// the connection's request/answer pass, once in pieces of those sizes, written and trimmed after
// every read as a connection does between turns, and once in reads as large as the buffer allows
// and never trimmed. Checked on every input:
// - each answer is well formed: a status line, header lines, Date first, one Content-Length that
//   matches the body, no body on an answer to HEAD, and "100 Continue" bare;
// - there is one final answer per request, in request order, as a RequestReader of its own frames
//   them, and one more for a request that failed while being read;
// - only the last answer may say "Connection: close", exactly when the exchange closed, and
//   nothing is written after it;
// - every pass returns, idle, waiting for input or closed;
// - the same bytes give the same answers however they are cut, and whatever the trim between
//   turns gave back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "http/response.h"
#include "server/rate_limiter.h"
#include "server/routes.h"
#include "token/manager.h"

using namespace qor;
using http::Exchange;
using http::RequestReader;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int64_t kNow = 1'700'000'000;

// A route table over a token store and a rate limit of their own, with clocks held still and
// tokens drawn from a counter, so that two runs over the same bytes answer alike.
struct Service {
  uint8_t next = 0;
  token::Manager manager{
      [this](std::span<unsigned char> out) {
        std::fill(out.begin(), out.end(), next++);
        return true;
      },
      [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); }};
  server::ClientRateLimit limiter{[] { return uint32_t(kNow); }};
  http::Router router;
  Service() {
    router.Use("/", [this](http::Context& ctx) { return limiter(ctx); });
    server::useRoutes(router, manager);
    router.Finalize();
  }
};

struct Outcome {
  std::string out;
  Exchange::Step last = Exchange::Step::kDrained;
};

// `between_turns`: after every read, write what was answered and trim the Exchange, as a
// connection does when its turn ends with the request unfinished or more input left.
Outcome serve(std::string_view input, const std::vector<size_t>& pieces, bool between_turns) {
  Service service;
  auto x = std::make_unique<Exchange>();
  http::PeerAddress peer;
  peer.bytes[10] = peer.bytes[11] = 0xff;
  peer.bytes[12] = 127, peer.bytes[15] = 1;
  Outcome o;
  metrics::ServingCounts counts;
  size_t fed = 0;
  for (size_t k = 0; fed < input.size(); ++k) {
    const std::span<char> space = x->reader.ReadSpace();
    check(!space.empty());
    const size_t n = std::min({pieces[k % pieces.size()], space.size(), input.size() - fed});
    std::memcpy(space.data(), input.data() + fed, n);
    x->reader.Commit(n);
    fed += n;
    do {
      o.last = x->Advance(service.router, peer, counts);
    } while (o.last == Exchange::Step::kMore);
    if (o.last == Exchange::Step::kClose) break;
    if (between_turns) {
      o.out += x->out;
      x->out.clear();
      x->Trim();
      check(x->out.capacity() <= Exchange::kKeptAnswerCapacity);
    }
  }
  o.out += x->out;
  return o;
}

// The requests an independent reader frames, as whether each is a HEAD request; one more entry
// for a request that failed while being read.
std::vector<bool> frame(std::string_view input) {
  auto reader = std::make_unique<RequestReader>();
  std::vector<bool> heads;
  size_t fed = 0;
  for (;;) {
    const RequestReader::Result r = reader->Read();
    if (r.status == RequestReader::Status::kError) {
      heads.push_back(reader->Head().method == "HEAD");
      return heads;
    }
    if (r.status == RequestReader::Status::kRequest) {
      heads.push_back(reader->Head().method == "HEAD");
      const bool keep_alive = reader->Head().keep_alive;
      reader->Consume();
      if (!keep_alive) return heads;
      continue;
    }
    if (fed == input.size()) return heads;
    const std::span<char> space = reader->ReadSpace();
    const size_t n = std::min(space.size(), input.size() - fed);
    std::memcpy(space.data(), input.data() + fed, n);
    reader->Commit(n);
    fed += n;
  }
}

bool isToken(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
}

// Checks the answers in `out` against the framed requests.
void checkAnswers(std::string_view out, const std::vector<bool>& heads, bool closed) {
  size_t finals = 0;
  while (!out.empty()) {
    check(out.starts_with("HTTP/1.1 "));
    const size_t head_end = out.find("\r\n\r\n");
    check(head_end != std::string_view::npos);
    std::string_view head = out.substr(0, head_end + 2);
    const std::string_view status_line = head.substr(0, head.find("\r\n"));
    check(status_line.size() > 13 && status_line[12] == ' ');
    for (size_t i = 9; i < 12; ++i) check(status_line[i] >= '0' && status_line[i] <= '9');
    if (status_line.starts_with("HTTP/1.1 100 ")) {
      check(out.starts_with(http::kContinueResponse));
      out.remove_prefix(http::kContinueResponse.size());
      continue;
    }
    check(finals < heads.size());
    const bool head_request = heads[finals++];
    head.remove_prefix(status_line.size() + 2);
    size_t lengths = 0, length = 0, fields = 0;
    bool closes = false;
    while (!head.empty()) {
      const std::string_view line = head.substr(0, head.find("\r\n"));
      head.remove_prefix(line.size() + 2);
      const size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0);
      const std::string_view name = line.substr(0, colon);
      for (char c : name) check(isToken(c));
      for (char c : line) check(c != '\r' && c != '\n');
      if (fields++ == 0) check(name == "Date");
      if (name == "Content-Length") {
        ++lengths;
        length = std::strtoul(std::string(line.substr(colon + 2)).c_str(), nullptr, 10);
      }
      if (line == "Connection: close") closes = true;
    }
    check(lengths == 1);
    const size_t body = head_request ? 0 : length;
    check(out.size() >= head_end + 4 + body);
    out.remove_prefix(head_end + 4 + body);
    // A closing answer is the last thing written, and only the exchange's closing answer closes.
    check(closes == (closed && out.empty()));
  }
  check(finals <= heads.size());
  // Every framed request is answered, unless the last one waits for more input.
  if (closed) check(finals == heads.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  http::DateCache::Set(kNow);
  const size_t cuts = std::min<size_t>(data[0] % 8 + 1, size - 1);
  std::vector<size_t> pieces;
  for (size_t i = 1; i <= cuts; ++i) pieces.push_back(size_t(data[i]) + 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  const Outcome cut = serve(input, pieces, true);
  const Outcome whole = serve(input, {RequestReader::kBodyCapacity}, false);
  check(cut.out == whole.out);
  check(cut.last == whole.last);
  const bool closed = whole.last == Exchange::Step::kClose;
  checkAnswers(whole.out, frame(input), closed);
  return 0;
}
