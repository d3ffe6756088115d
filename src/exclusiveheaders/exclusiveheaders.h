// The exclusive header pair: a request parameter that travels in one of two alternative headers.
//
// A request must carry exactly one of the two headers, and that one exactly once; Check then
// yields its value unchanged (possibly empty; never split at commas). Otherwise it yields one of
// three fixed errors whose texts name both headers as configured, letter case kept:
//   both present                      -> ErrBoth     (whatever the values or counts)
//   neither present                   -> ErrNone
//   the present one sent more than once -> ErrMultiple
// Header names match regardless of ASCII letter case (HeaderMap::Lookup folds case).
//
// Ownership and threads: a Config is built once at start-up, before any request, and never
// changed afterwards, so any number of threads may call Check on it at once without a lock.
// Check's value points into the header map; it is valid while the map is. Its failure is one of
// the Config's three errors itself (a copy shares its message). Callers answer a failure with
// status 400 and the error's text.
#pragma once

#include <string>
#include <string_view>

#include "http/header_map.h"
#include "utils/error.h"
#include "utils/result.h"

namespace qor::exclusiveheaders {

struct Config {
  std::string HeaderA;  // the long name, as configured
  std::string HeaderB;  // the short name, as configured
  utils::Error ErrBoth;
  utils::Error ErrNone;
  utils::Error ErrMultiple;

  // Formats the three error texts once, from the pair's names, so that serving a request never
  // formats anything.
  static Config Make(std::string header_a, std::string header_b);

  // The header's value, or ErrBoth, ErrNone or ErrMultiple. Looks both names up before deciding
  // anything. Allocates nothing.
  utils::Result<std::string_view> Check(const http::HeaderMap& headers) const;
};

}  // namespace qor::exclusiveheaders
