// The JSON the HTTP layer writes: compact, no white space, strings escaped per RFC 8259.
#pragma once

#include <string>
#include <string_view>

namespace qor::http::json {

// Appends `text` as a JSON string, quotes included.
void AppendString(std::string& out, std::string_view text);

}  // namespace qor::http::json
