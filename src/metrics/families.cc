// The help texts say what is counted and where it shows otherwise, so that someone reading a
// scrape or a dashboard's tooltip knows which answer a number stands for.
#include "metrics/families.h"

#include <charconv>

namespace qor::metrics {
namespace {

// The label texts of kAnsweredStatuses, made once.
constexpr auto kStatusTexts = [] {
  std::array<std::array<char, 3>, kAnsweredStatuses.size()> texts{};
  for (size_t i = 0; i < texts.size(); ++i) {
    const int status = kAnsweredStatuses[i];
    texts[i] = {char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10)};
  }
  return texts;
}();

void counter(Exposition& out, std::string_view name, std::string_view help, uint64_t value) {
  out.Family(name, Type::kCounter, help);
  out.Sample({}, value);
}

void gauge(Exposition& out, std::string_view name, std::string_view help, uint64_t value) {
  out.Family(name, Type::kGauge, help);
  out.Sample({}, value);
}

}  // namespace

std::string_view BuildVersion() noexcept {
  return QOR_IMDS_VERSION;
}

void WriteDaemonFamilies(Exposition& out, const DaemonCounts& counts) {
  out.Family("qor_imds_build_info", Type::kGauge,
             "Always 1; its label names the version of the running daemon.");
  out.Sample({{"version", BuildVersion()}}, uint64_t{1});

  out.Family("qor_imds_requests_total", Type::kCounter,
             "Requests answered since start, by the status of the answer.");
  for (size_t i = 0; i < kAnsweredStatuses.size(); ++i) {
    out.Sample({{"code", std::string_view(kStatusTexts[i].data(), kStatusTexts[i].size())}},
               counts.requests[i]);
  }
  counter(out, "qor_imds_requests_without_token_total",
          "Requests under /latest that carried no token header at all, answered 400: clients "
          "that do not make the token handshake.",
          counts.requests_without_token);
  counter(out, "qor_imds_forwarded_refused_total",
          "Token requests refused with 403 because they carried X-Forwarded-For, as a proxy "
          "forwarding another host's request adds.",
          counts.forwarded_refused);
  counter(out, "qor_imds_rate_limited_total",
          "Requests refused with 429 by the rate limit of five requests a second per client "
          "address.",
          counts.rate_limited);

  counter(out, "qor_imds_tokens_issued_total", "Tokens issued since start.", counts.tokens_issued);
  gauge(out, "qor_imds_tokens_live",
        "Tokens stored, expired ones included until the sweep drops them.", counts.tokens_live);
  gauge(out, "qor_imds_tokens_capacity", "The most tokens the store holds.",
        counts.tokens_capacity);
  counter(out, "qor_imds_tokens_let_go_total",
          "Tokens never presented that the full store let go to make room for new ones.",
          counts.tokens_let_go);
  counter(out, "qor_imds_tokens_refused_total",
          "Token requests refused with 503 because every stored token had been presented.",
          counts.tokens_refused);

  gauge(out, "qor_imds_rate_limit_clients", "Client addresses the rate limit counts.",
        counts.rate_limit_clients);
  gauge(out, "qor_imds_rate_limit_clients_capacity",
        "The most client addresses the rate limit counts.", counts.rate_limit_clients_capacity);
  counter(out, "qor_imds_rate_limit_full_refused_total",
          "Requests of addresses new to the rate limit refused with 429 because it counted as "
          "many others as it holds, all in their current second.",
          counts.rate_limit_full_refused);

  counter(out, "qor_imds_connections_accepted_total", "Connections accepted since start.",
          counts.connections_accepted);
  gauge(out, "qor_imds_connections_open", "Connections open now.", counts.connections_open);
  out.Family("qor_imds_connections_refused_total", Type::kCounter,
             "Connections answered 503 and closed as they were accepted: at a listener's cap "
             "(reason cap) or at the bound of connections per client address (reason address).");
  out.Sample({{"reason", "cap"}}, counts.connections_refused_cap);
  out.Sample({{"reason", "address"}}, counts.connections_refused_address);
  counter(out, "qor_imds_lingering_closes_total",
          "Connections closed the lingering way: the sending side shut, and what the client "
          "still sent read and dropped for a while.",
          counts.lingering_closes);

  out.Family("qor_imds_request_duration_seconds", Type::kHistogram,
             "Time from the last byte of a request read to the last byte of its answer written.");
  out.Histogram({}, kRequestDurationBounds, counts.request_durations.buckets,
                double(counts.request_durations.sum_nanoseconds) / 1e9);
}

}  // namespace qor::metrics
