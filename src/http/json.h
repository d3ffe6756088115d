// JSON text for a handler's answer (the version list is the one that writes any): compact, no
// white space, strings escaped per RFC 8259. The HTTP layer itself writes no JSON. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor::http::json {

// Appends `text` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view text);

}  // namespace qor::http::json
