#include "exclusiveheaders/exclusiveheaders.h"

#include <utility>

namespace qor::exclusiveheaders {
namespace {

// Replaces the two "%s" of `pattern`, in order, by `first` and `second`. The patterns are fixed
// in this file, so each holds exactly two.
std::string fill(std::string_view pattern, std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(pattern.size() + first.size() + second.size());
  std::string_view args[] = {first, second};
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < 2) {
      out.append(args[next++]);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace

Config Config::Make(std::string header_a, std::string header_b) {
  Config c;
  c.ErrBoth = utils::Error(fill("cannot specify both %s and %s headers", header_a, header_b));
  c.ErrNone = utils::Error(fill("one of %s or %s headers must be provided", header_a, header_b));
  c.ErrMultiple = utils::Error(
      fill("cannot specify more than one value for %s or %s headers", header_a, header_b));
  c.HeaderA = std::move(header_a);
  c.HeaderB = std::move(header_b);
  return c;
}

utils::Result<std::string_view> Config::Check(const http::HeaderMap& headers) const {
  const http::HeaderMap::Values a = headers.Lookup(HeaderA);
  const http::HeaderMap::Values b = headers.Lookup(HeaderB);
  if (a.Present() && b.Present()) return ErrBoth;
  if (!a.Present() && !b.Present()) return ErrNone;
  const http::HeaderMap::Values& found = a.Present() ? a : b;
  if (found.count > 1) return ErrMultiple;
  return found.first;
}

}  // namespace qor::exclusiveheaders
