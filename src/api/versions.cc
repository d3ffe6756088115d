#include "api/versions.h"

#include "http/json.h"

namespace qor::api {

std::string EncodeJSON(const GetVersionsResponse& response) {
  std::string out = "{\"apiVersions\":[";
  for (size_t i = 0; i < response.APIVersions.size(); ++i) {
    if (i > 0) out.push_back(',');
    http::json::AppendString(out, response.APIVersions[i]);
  }
  out.append("]}");
  return out;
}

http::StatusError GetVersions(http::Context& ctx) {
  // The list never changes, so its encoding is made once.
  static const std::string kBody = EncodeJSON({.APIVersions = {"2025-09-08"}});
  ctx.SetStatus(200);
  ctx.SetContentType("application/json");
  ctx.SetBody(kBody);
  return {};
}

}  // namespace qor::api
