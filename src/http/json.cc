#include "http/json.h"

#include "utils/quote.h"

namespace qor::http::json {

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // \b and \f would be valid too; \u00XX keeps them readable in any viewer.
    std::string_view escape = c == '\b' || c == '\f' ? std::string_view() : utils::CommonEscape(c);
    if (!escape.empty()) {
      out.append(escape);
    } else if (c < 0x20) {
      utils::AppendHexEscape(out, "\\u", c, 4);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace qor::http::json
