// The routing path: the form of a request path that the route table matches against, and into
// which it prepares the paths it is given.
//
// ASCII letters lower-cased and, if the path is longer than one character, every trailing "/"
// removed ("/" stays, "//" becomes empty); escapes, dot segments and repeated slashes stay as
// received. A pure function: no allocation beyond what `out` needs, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qor::http {

// Writes the routing path of `path` into `out`, reusing its capacity.
void MakeRoutingPath(std::string_view path, std::string& out);

}  // namespace qor::http
