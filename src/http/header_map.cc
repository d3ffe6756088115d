#include "http/header_map.h"

namespace qor::http {
namespace {

constexpr char lowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
constexpr char upperAscii(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? char(c - 32) : c;
}

}  // namespace

void CanonicalizeHeaderName(std::span<char> name) noexcept {
  bool upper = true;
  for (char& c : name) {
    c = upper ? upperAscii(c) : lowerAscii(c);
    upper = c == '-';
  }
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  CanonicalizeHeaderName(out);
  return out;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

HeaderMap::Values HeaderMap::Lookup(std::string_view name) const noexcept {
  Values found;
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.name, name)) {
      if (found.count++ == 0) found.first = f.value;
    }
  }
  return found;
}

std::vector<std::string_view> HeaderMap::All(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (HeaderNameEquals(f.name, name)) values.push_back(f.value);
  }
  return values;
}

}  // namespace qor::http
