// The request path without the network: parsing a typical head, and the heaviest repeatable
// request, a token check that fails (rate limit count and take-back, header pair, SHA-256, store
// lookup, 401 answer written), and the rate limit's hash of the peer address.
#include <benchmark/benchmark.h>

#include <string>

#include "http/request_parser.h"
#include "http/response.h"
#include "http/router.h"
#include "server/rate_limiter.h"
#include "server/routes.h"

namespace {

using namespace qor;

const std::string kTokenRequest =
    "GET /latest/meta-data HTTP/1.1\r\n"
    "Host: 169.254.169.254\r\n"
    "User-Agent: aws-sdk-go/1.44 (go1.21; linux; amd64)\r\n"
    "Accept: */*\r\n"
    "X-aws-ec2-metadata-token: AQAEAHsd0zUuqkm4aYm1Kd5eXIDeYxdYOqXW3lQEoGm\r\n"
    "Accept-Encoding: gzip\r\n"
    "\r\n";

void BM_ParseRequestHead(benchmark::State& state) {
  std::string buf = kTokenRequest;
  http::RequestHead head;
  for (auto _ : state) {
    http::ParseResult r = http::ParseRequestHead(buf.data(), buf.size(), &head);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ParseRequestHead);

void BM_InvalidTokenRequest(benchmark::State& state) {
  token::Manager manager;
  server::RateLimiter limiter;
  http::Router router;
  router.Use("/", [&limiter](http::Context& ctx) { return limiter(ctx); });
  server::useRoutes(router, manager);
  router.Finalize();

  std::string buf = kTokenRequest;
  http::RequestHead head;
  http::Context ctx;
  http::PeerAddress peer;
  peer.bytes[10] = peer.bytes[11] = 0xff;
  peer.bytes[12] = 127;
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    http::ParseRequestHead(buf.data(), buf.size(), &head);
    ctx.Reset(http::Method::kGet, head.path, &head.headers, {}, peer);
    if (http::StatusError err = router.Dispatch(ctx)) ctx.SetStatus(err.Status());
    out.clear();
    http::AppendResponse(out, ctx, false, http::ConnectionHeader::kNone);
    benchmark::DoNotOptimize(out.data());
  }
  if (ctx.Status() != 401) state.SkipWithError("expected a 401 answer");
}
BENCHMARK(BM_InvalidTokenRequest);

// The rate limit's keyed hash of one peer address; the limiter hashes each request's address
// twice when it takes a failed request back, once otherwise.
void BM_PeerHash(benchmark::State& state) {
  const server::PeerHash hash = server::RateLimiter().Hash();
  http::PeerAddress peer;
  peer.bytes[10] = peer.bytes[11] = 0xff;
  peer.bytes[12] = 127;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer);
    size_t value = hash(peer);
    benchmark::DoNotOptimize(value);
    ++peer.bytes[15];
  }
}
BENCHMARK(BM_PeerHash);

}  // namespace
