#include "server/metrics_page.h"

#include "metrics/exposition.h"
#include "utils/host_port.h"

namespace qor::server {

utils::Result<std::optional<std::string>> MetricsAddress(const char* value) {
  if (value == nullptr || *value == '\0') return std::optional<std::string>();
  std::string address(value);
  // A split that fails is the listener's to report, as it does for a bad listen address.
  const utils::Result<utils::HostPort> split = utils::SplitHostPort(address);
  if (split.Ok() && split->host.empty()) {
    return utils::Error("failed to listen: listen tcp " + address + ": empty host");
  }
  return std::optional<std::string>(std::move(address));
}

MetricsPage::MetricsPage(const http::Service& service, const token::Manager& manager,
                         const ClientRateLimit& limiter, metrics::ProcessReader process)
    : service_(service), manager_(manager), limiter_(limiter), process_(std::move(process)) {}

metrics::DaemonCounts MetricsPage::Counts() const {
  metrics::DaemonCounts counts;
  service_.AddCounts(counts);
  counts.tokens_live = manager_.Size();
  counts.tokens_capacity = manager_.Capacity();
  counts.tokens_let_go = manager_.LetGo();
  counts.tokens_refused = manager_.Refused();
  counts.rate_limit_clients = limiter_.Size();
  counts.rate_limit_clients_capacity = limiter_.Capacity();
  counts.rate_limit_full_refused = limiter_.RefusedAtBound();
  return counts;
}

std::string_view MetricsPage::Scrape() {
  text_.clear();
  metrics::Exposition out(text_);
  metrics::WriteDaemonFamilies(out, Counts());
  process_.Write(out);
  return text_;
}

// The path as received, not the routing path: "/METRICS" or "/metrics/" is no page of this one.
http::StatusError MetricsPage::operator()(http::Context& ctx) {
  const http::Method method = ctx.RequestMethod();
  if (ctx.RequestPath() != "/metrics" ||
      (method != http::Method::kGet && method != http::Method::kHead)) {
    return {404, "Not Found"};
  }
  ctx.SetStatus(200);
  ctx.SetContentType(kMetricsContentType);
  ctx.SetBody(Scrape());
  return {};
}

}  // namespace qor::server
