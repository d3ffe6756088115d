// Request: the one builder of request texts for the HTTP tests, in-process and end-to-end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::fakes {

// The request line, "Host", `headers` (each a full line without CRLF), the blank line and
// `body`. A Content-Length is added only if `body` is not empty.
inline std::string Request(std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers = {}, std::string_view body = "",
                           std::string_view version = "HTTP/1.1") {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append("Host: imds\r\n");
  for (const std::string& header : headers) text.append(header).append("\r\n");
  if (!body.empty()) text.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  text.append("\r\n").append(body);
  return text;
}

}  // namespace qor::fakes
