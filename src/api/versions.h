// GetVersions: the answer to GET and HEAD "/", the list of API versions this service speaks.
#pragma once

#include <string>
#include <vector>

#include "http/context.h"

namespace qor::api {

struct GetVersionsResponse {
  std::vector<std::string> APIVersions;  // JSON key "apiVersions"
};

// The JSON text of a response: {"apiVersions":["2025-09-08"]}, compact.
std::string EncodeJSON(const GetVersionsResponse& response);

// Answers 200 with the version list as "application/json". Never fails.
http::StatusError GetVersions(http::Context& ctx);

}  // namespace qor::api
