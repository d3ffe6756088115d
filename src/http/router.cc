#include "http/router.h"

#include <cassert>

#include "utils/ascii.h"

namespace qor::http {
namespace {

constexpr unsigned kAllMethods = (1u << kMethodCount) - 1;

constexpr unsigned bit(Method m) noexcept {
  return 1u << unsigned(m);
}

// Installed paths are prepared like routing paths, with a leading "/" added if missing.
std::string preparePath(std::string_view path) {
  std::string prepared;
  if (path.empty() || path.front() != '/') prepared.push_back('/');
  prepared.append(path);
  return RoutingPath(prepared);
}

}  // namespace

void RoutingPathInto(std::string_view path, std::string& out) {
  out.assign(path);
  for (char& c : out) {
    c = utils::LowerAscii(c);
  }
  if (out.size() > 1) {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
}

std::string RoutingPath(std::string_view path) {
  std::string out;
  RoutingPathInto(path, out);
  return out;
}

void AppendEscapedHTML(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void Router::Group::Add(Method method, std::string_view path, Handler handler) {
  router_->install(bit(method), prefix_ + std::string(path), false, std::move(handler));
}

void Router::Group::Use(Handler handler) {
  router_->install(kAllMethods, prefix_, true, std::move(handler));
}

void Router::Use(std::string_view prefix, Handler handler) {
  install(kAllMethods, prefix, true, std::move(handler));
}

void Router::Add(Method method, std::string_view path, Handler handler) {
  install(bit(method), path, false, std::move(handler));
}

void Router::install(unsigned methods, std::string_view path, bool middleware, Handler handler) {
  assert(!finalized_ && "routes are installed before the first listener starts");
  if (finalized_) return;
  entries_.push_back({methods, preparePath(path), middleware, std::move(handler)});
  ++handler_count_;
}

StatusError Router::Dispatch(Context& ctx) const {
  ctx.Walk() = {this, 0, false};
  return Continue(ctx);
}

StatusError Router::Continue(Context& ctx) const {
  Context::RouteWalk& walk = ctx.Walk();
  const unsigned method = bit(ctx.RequestMethod());
  const std::string_view path = ctx.RoutingPath();
  while (walk.next_entry < entries_.size()) {
    const Entry& e = entries_[walk.next_entry++];
    if ((e.methods & method) == 0) continue;
    if (e.middleware) {
      // "/" prepares to "/" and covers every path, the empty routing path of "//" included.
      if (e.path != "/" && !path.starts_with(e.path)) continue;
    } else {
      if (path != e.path) continue;
      walk.route_matched = true;
    }
    return e.handler(ctx);
  }
  return noRoute(ctx);
}

StatusError Router::noRoute(Context& ctx) const {
  if (!ctx.Walk().route_matched) {
    std::string& allow = ctx.Scratch();
    allow.clear();
    for (size_t m = 0; m < kMethodCount; ++m) {
      if (Method(m) == ctx.RequestMethod()) continue;
      for (const Entry& e : entries_) {
        if (!e.middleware && (e.methods & bit(Method(m))) != 0 && e.path == ctx.RoutingPath()) {
          if (!allow.empty()) allow.append(", ");
          allow.append(kMethodNames[m]);
          break;
        }
      }
    }
    if (!allow.empty()) {
      ctx.SetHeader("Allow", allow);
      return StatusError(405, "Method Not Allowed");
    }
  }
  std::string& text = ctx.Scratch();
  text.assign("Cannot ");
  text.append(ctx.MethodText());
  text.push_back(' ');
  AppendEscapedHTML(text, ctx.Path());
  return StatusError(404, text);
}

StatusError Context::Next() {
  return walk_.router->Continue(*this);
}

}  // namespace qor::http
