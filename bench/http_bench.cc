// The request path without the network: parsing a typical head, and the heaviest repeatable
// request, a token check that fails (rate limit count and take-back, header pair, SHA-256, store
// lookup, 401 answer written), the rate limit's hash of the peer address, and its store full of
// clients: a new address refused, and the sweep that then holds the store's lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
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
  server::ClientRateLimit limiter;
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
  const server::PeerHash hash = server::ClientRateLimit().Hash();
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

// A request from each of kMaxClients addresses within one second, through the limiter alone.
void fillLimiter(server::ClientRateLimit& limiter, http::Router& router, http::Context& ctx,
                 http::HeaderMap& headers) {
  for (uint32_t i = 0; i < server::kMaxClients; ++i) {
    ctx.Reset(http::Method::kGet, "/", &headers, {},
              http::PeerAddress::FromV4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)));
    (void)router.Dispatch(ctx);
  }
  if (limiter.Size() != server::kMaxClients) std::abort();
}

// One more address while the store is full of clients in their second: answered 429 without
// walking the store again (it was walked once for room when the first was refused).
void BM_RateLimitRefusedAtTheBound(benchmark::State& state) {
  uint32_t wall = 1'700'000'000;
  server::ClientRateLimit limiter([&wall] { return wall; });
  http::Router router;
  router.Use("/", [&limiter](http::Context& ctx) { return limiter(ctx); });
  router.Finalize();
  http::Context ctx;
  http::HeaderMap headers;
  fillLimiter(limiter, router, ctx, headers);
  uint32_t i = 0;
  for (auto _ : state) {
    ctx.Reset(http::Method::kGet, "/", &headers, {},
              http::PeerAddress::FromV4(11, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)));
    (void)router.Dispatch(ctx);
    ++i;
  }
  if (limiter.RefusedAtBound() != state.iterations()) state.SkipWithError("not refused");
}
BENCHMARK(BM_RateLimitRefusedAtTheBound);

// The sweep of a full store once every window has ended: it holds the store's lock while it
// erases them all (the hand-back to the system follows outside it), which is the longest any
// request waits for the rate limit; the room made for a new address at the bound is the same walk.
void BM_RateLimitSweepOfAFullStore(benchmark::State& state) {
  uint32_t wall = 1'700'000'000;
  server::ClientRateLimit limiter([&wall] { return wall; });
  http::Router router;
  router.Use("/", [&limiter](http::Context& ctx) { return limiter(ctx); });
  router.Finalize();
  http::Context ctx;
  http::HeaderMap headers;
  for (auto _ : state) {
    state.PauseTiming();
    fillLimiter(limiter, router, ctx, headers);
    ++wall;
    state.ResumeTiming();
    (void)limiter.Sweep();
  }
}
BENCHMARK(BM_RateLimitSweepOfAFullStore)->Unit(benchmark::kMillisecond);

}  // namespace
