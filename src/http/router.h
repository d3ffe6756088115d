// Router: the ordered route table and the walk along it.
//
// Entries are tried in the order installed. A route matches when its method is the request's and
// its path equals the routing path; a middleware matches every request of its methods whose
// routing path begins with its path as plain text ("/" covers everything). The first match runs;
// a handler that calls Context::Next continues the walk after its own entry. When the walk runs
// out it ends with 405 (with Allow) if only other methods have a route for the path, else with
// 404 "Cannot METHOD path".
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

// The routing path of a request path: ASCII letters lower-cased and, if longer than one
// character, every trailing "/" removed ("/" stays, "//" becomes empty).
std::string RoutingPath(std::string_view path);
// The same, written into `out` (reusing its capacity).
void RoutingPathInto(std::string_view path, std::string& out);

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

  // Walks the table for the request in `ctx` from the first entry.
  StatusError Dispatch(Context& ctx) const;
  // Goes on with the walk of `ctx` after the entry that runs now (Context::Next).
  StatusError Continue(Context& ctx) const;

 private:
  struct Entry {
    unsigned methods;  // bit i set: Method(i)
    std::string path;  // prepared like a routing path
    bool middleware;
    Handler handler;
  };

  void install(unsigned methods, std::string_view path, bool middleware, Handler handler);
  StatusError noRoute(Context& ctx) const;

  std::vector<Entry> entries_;
  size_t handler_count_ = 0;
  bool finalized_ = false;
};

}  // namespace qor::http
