/*
 * Rewrites header names into canonical letter case, and finds a field by walking the whole list,
 * comparing names without regard to case.
 */
#include "http/header_map.h"

#include "utils/ascii.h"

namespace qor::http {

void CanonicalizeHeaderName(std::span<char> name) noexcept {
  bool upper = true;
  for (char& c : name) {
    c = upper ? utils::UpperAscii(c) : utils::LowerAscii(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderName(out);
  return out;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept {
  return utils::EqualsIgnoreCase(a, b);
}

HeaderMap::Values HeaderMap::Lookup(std::string_view name) const noexcept {
  Values found;
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.name, name)) {
      // Only the first match sets the value; later ones just raise the count.
      if (found.count++ == 0) found.first = f.value;
    }
  }
  return found;
}

}  // namespace qor::http
