// Invariants: a Walk lives on the stack of the Dispatch() that made it, and the Context points to
// it only during that call; its next entry only moves forward, so every handler runs at most
// once per request; once it has run out it answers every further Next() with the same error.
#include "http/router.h"

#include <cassert>

#include "http/routing_path.h"

namespace qor::http {
namespace {

constexpr unsigned kAllMethods = (1u << kMethodCount) - 1;

constexpr unsigned bit(Method m) noexcept {
  return 1u << unsigned(m);
}

// Installed paths are prepared like routing paths, with a leading "/" added if missing.
std::string preparePath(std::string_view path) {
  std::string slashed;
  if (path.empty() || path.front() != '/') slashed.push_back('/');
  slashed.append(path);
  std::string prepared;
  MakeRoutingPath(slashed, prepared);
  return prepared;
}

}  // namespace

class Router::Walk final : public HandlerChain {
 public:
  explicit Walk(const Router& router) noexcept : router_(router) {}

  StatusError Next(Context& ctx) override;
  // Told by where its text is, never by reading it: the text is in the Context's scratch, which
  // a handler may have written over or grown since.
  bool IsNoRoute(const StatusError& err) const noexcept override {
    return no_route_ && err.Status() == no_route_.Status() &&
           err.Text().data() == no_route_.Text().data() &&
           err.Text().size() == no_route_.Text().size();
  }

 private:
  // The error the walk ends with when it runs out: 405 with Allow, or 404.
  StatusError runOut(Context& ctx);

  const Router& router_;
  size_t next_entry_ = 0;
  bool route_matched_ = false;  // a route, not only a middleware, matched on the way
  StatusError no_route_;        // what runOut answered; empty until it has
};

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
  Walk walk(*this);
  // The walk ends with this call, however it ends: a handler that throws leaves no pointer to it.
  struct Detach {
    Context& ctx;
    ~Detach() { ctx.SetChain(nullptr); }
  } detach{ctx};
  ctx.SetChain(&walk);
  return walk.Next(ctx);
}

StatusError Router::Walk::Next(Context& ctx) {
  const std::vector<Entry>& entries = router_.entries_;
  const unsigned method = bit(ctx.RequestMethod());
  const std::string_view path = ctx.RoutingPath();
  while (next_entry_ < entries.size()) {
    const Entry& e = entries[next_entry_++];
    if ((e.methods & method) == 0) continue;
    if (e.middleware) {
      // "/" prepares to "/" and covers every path, the empty routing path of "//" included.
      if (e.path != "/" && !path.starts_with(e.path)) continue;
    } else {
      if (path != e.path) continue;
      route_matched_ = true;
    }
    return e.handler(ctx);
  }
  if (!no_route_) no_route_ = runOut(ctx);
  return no_route_;
}

StatusError Router::Walk::runOut(Context& ctx) {
  if (!route_matched_) {
    std::string& allow = ctx.Scratch();
    allow.clear();
    for (size_t m = 0; m < kMethodCount; ++m) {
      if (Method(m) == ctx.RequestMethod()) continue;
      for (const Entry& e : router_.entries_) {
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
  AppendEscapedHTML(text, ctx.RequestPath());
  return StatusError(404, text);
}

}  // namespace qor::http
