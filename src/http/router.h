// Router: the ordered route table and the walk along it.
//
// Entries are tried in the order installed. A route matches when its method is the request's and
// its path equals the routing path (routing_path.h); a middleware matches every request of its
// methods whose routing path begins with its path as plain text ("/" covers everything). The
// first match runs; a handler that calls Context::Next continues the walk after its own entry.
// When the walk runs out it ends with 405 (with Allow) if only other methods have a route for the
// path, else with 404 "Cannot METHOD path": the table's own answer, which Context::IsNoRoute
// tells from a handler's.
//
// The walk is the Router's: Dispatch() makes one per request, on its own stack, and the Context
// points to it (Context::SetChain) only while the request's handlers run.
//
// Build the table on one thread, then Finalize(); after that it is read-only and may be used
// from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/method.h"

namespace qor::http {

// HTML-escapes the five characters & ' < > " onto `out`.
void AppendEscapedHTML(std::string& out, std::string_view text);

class Router {
 public:
  class Group {
   public:
    void Add(Method method, std::string_view path, Handler handler);
    // A middleware for every method on the group's prefix itself.
    void Use(Handler handler);

   private:
    friend class Router;
    Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    Router* router_;
    std::string prefix_;
  };

  // A middleware for every known method on `prefix`.
  void Use(std::string_view prefix, Handler handler);
  void Add(Method method, std::string_view path, Handler handler);
  Group MakeGroup(std::string_view prefix) { return Group(this, std::string(prefix)); }

  // Freezes the table; further installs are refused. Idempotent.
  void Finalize() noexcept { finalized_ = true; }
  // Routes count once per method, a middleware once.
  size_t HandlerCount() const noexcept { return handler_count_; }

  // Walks the table for the request in `ctx` from the first entry, and returns what the first
  // handler (or, when none takes the request, the table) returns.
  StatusError Dispatch(Context& ctx) const;

 private:
  struct Entry {
    unsigned methods;  // bit i set: Method(i)
    std::string path;  // prepared like a routing path
    bool middleware;
    Handler handler;
  };

  // One request's walk along the table (router.cc).
  class Walk;

  void install(unsigned methods, std::string_view path, bool middleware, Handler handler);

  std::vector<Entry> entries_;
  size_t handler_count_ = 0;
  bool finalized_ = false;
};

}  // namespace qor::http
