// The metrics listener: where QOR_IMDS_METRICS names it, the page it serves and what that page
// is made of.
//
// The listener is the housekeeper's (http/service.h): the one thread that serves it serves no
// metadata request, so a scrape neither waits for one nor holds one up, and its requests are
// neither rate-limited, nor counted in the metrics, nor in the status line. It answers GET and
// HEAD /metrics (a query ignored) with 200 and the whole scrape in the Prometheus text format,
// version 0.0.4; anything else with 404.
//
// A scrape is made when it is asked for and at no other time: the serving threads' counts added
// up (metrics/serving_counts.h), the listeners' open and refused connections, the stores' sizes,
// bounds and refusals, and the process's own figures read from /proc. Nothing is sampled in
// between, so a daemon that nobody scrapes does nothing more than one without the listener.
//
// Threading: the page is the housekeeping thread's alone; the counts it reads are read from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/service.h"
#include "metrics/families.h"
#include "metrics/process.h"
#include "server/rate_limiter.h"
#include "token/manager.h"
#include "utils/result.h"

namespace qor::server {

// The content type of the text format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The metrics listener's address from the value of QOR_IMDS_METRICS: none when it is unset
// (null) or empty; else the value as it is, one listen element: "host:port", an IPv6 host in
// square brackets, whose host may not be empty (a wildcard is written out, as "0.0.0.0"). The
// listener reports what else is wrong with it when it opens, in the same words. A value with an
// empty host fails: "failed to listen: listen tcp VALUE: empty host".
utils::Result<std::optional<std::string>> MetricsAddress(const char* value);

class MetricsPage {
 public:
  // `service`, `manager` and `limiter` must outlive the page.
  MetricsPage(const http::Service& service, const token::Manager& manager,
              const ClientRateLimit& limiter, metrics::ProcessReader process = {});

  // What the scrape holds now, but the process's figures.
  metrics::DaemonCounts Counts() const;
  // The whole scrape's text now; it stays valid until the next call.
  std::string_view Scrape();

  // The handler of the metrics listener's route table.
  http::StatusError operator()(http::Context& ctx);

 private:
  const http::Service& service_;
  const token::Manager& manager_;
  const ClientRateLimit& limiter_;
  const metrics::ProcessReader process_;
  std::string text_;  // kept between scrapes, so that the next one allocates nothing more
};

}  // namespace qor::server
