#include "http/routing_path.h"

#include "utils/ascii.h"

namespace qor::http {

void MakeRoutingPath(std::string_view path, std::string& out) {
  out.assign(path);
  for (char& c : out) {
    c = utils::LowerAscii(c);
  }
  if (out.size() > 1) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
}

}  // namespace qor::http
