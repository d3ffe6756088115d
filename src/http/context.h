// Context, StatusError, Handler and HandlerChain: what the HTTP layer hands to the handlers of its
// route table.
//
// A Context is one request and its answer. Handlers read the request through it, set the status,
// headers and body of the answer, and pass the request on with Next(), which continues the
// request's handler chain: the walk along the route table, which is the Router's (router.h); the
// Context only points to it while the chain runs. The HTTP layer owns the Context: it lives in a
// connection's pooled buffers and serves one request after another, on whichever connection holds
// those buffers; views it hands out are valid until the handler chain returns. Not thread-safe:
// one request is handled by one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"
#include "http/method.h"
#include "http/peer_address.h"
#include "metrics/serving_counts.h"

namespace qor::http {

class Context;

// The error value a handler returns: the status and text of the answer the layer writes for it.
// An empty StatusError means the answer in the Context is complete. The text is not owned: it
// must outlive the answer, so it is either static or kept in the Context (Context::Scratch).
class StatusError {
 public:
  constexpr StatusError() noexcept = default;
  constexpr StatusError(int status, std::string_view text) noexcept
      : status_(status), text_(text) {}

  constexpr explicit operator bool() const noexcept { return status_ != 0; }
  constexpr int Status() const noexcept { return status_; }
  constexpr std::string_view Text() const noexcept { return text_; }

 private:
  int status_ = 0;
  std::string_view text_;
};

using Handler = std::function<StatusError(Context&)>;

// The handlers still ahead of one request, and the answer it ends with when none is left: what
// Context::Next() continues. The Router makes one for each request it dispatches (router.h); it
// lives while that request's handlers run.
class HandlerChain {
 public:
  // Runs the next handler that takes the request and returns its error; when no handler is left,
  // the chain's own error (the route table's 404 or 405).
  virtual StatusError Next(Context& ctx) = 0;
  // Whether `err` is that error of the chain's own, as a handler got it back from Next() and
  // passed it on, rather than an answer a handler made.
  virtual bool IsNoRoute(const StatusError& err) const noexcept = 0;

 protected:
  ~HandlerChain() = default;
};

class Context {
 public:
  // The request.
  Method RequestMethod() const noexcept { return request_method_; }
  std::string_view MethodText() const noexcept { return MethodName(request_method_); }
  // The path of the request target as received: no query, escapes and letter case untouched.
  std::string_view RequestPath() const noexcept { return request_path_; }
  // The path the routes are matched against: ASCII lower case, trailing slashes removed.
  std::string_view RoutingPath() const noexcept { return routing_path_; }
  const HeaderMap& RequestHeaders() const noexcept { return *request_headers_; }
  std::string_view RequestBody() const noexcept { return request_body_; }
  const PeerAddress& Peer() const noexcept { return peer_; }

  // The answer. A status no handler has set reads as 200.
  void SetStatus(int status) noexcept { status_ = status; }
  int Status() const noexcept { return status_; }
  // Sets a response header; a name set again (in any letter case) keeps its first place.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the body; the text is copied.
  void SetBody(std::string_view body) { response_body_.assign(body); }
  // Sets the content type; without one a non-empty body is "text/plain; charset=utf-8".
  void SetContentType(std::string_view type) { content_type_ = type; }

  // Runs the next matching handler of the route table and returns its error. Only from a
  // handler that the chain runs.
  StatusError Next() { return chain_->Next(*this); }
  // Whether `err`, as Next() returned it, is the route table's own answer for a request that no
  // route takes (404, or 405 with Allow), rather than one a handler made.
  bool IsNoRoute(const StatusError& err) const noexcept {
    return chain_ != nullptr && chain_->IsNoRoute(err);
  }
  // The status of the answer once the chain has returned `err`: the error's, which the layer
  // then writes in place of the answer set (exchange.h), else the one set.
  int FinalStatus(const StatusError& err) const noexcept { return err ? err.Status() : status_; }

  // A per-request buffer for texts that must outlive a handler, such as error texts.
  std::string& Scratch() noexcept { return scratch_; }

  // The serving thread's counts of what the handlers see, for this request's handlers to add
  // to (serving_counts.h): the layer passes them along without reading them. A Context that no
  // Worker serves (a test's) counts into a block that nothing reads.
  metrics::HandlerCounts& Counts() noexcept { return *counts_; }

  // --- For the HTTP layer ---
  struct ResponseHeader {
    std::string name;  // canonical
    std::string value;
  };
  void Reset(Method method, std::string_view path, const HeaderMap* headers, std::string_view body,
             const PeerAddress& peer);
  // Forgets the request and its answer; what was allocated stays for the next one.
  void Clear() noexcept;
  // The chain that Next() continues; the Router's while it dispatches this request, else null.
  void SetChain(HandlerChain* chain) noexcept { chain_ = chain; }
  // The counts Counts() names until the next Clear().
  void SetCounts(metrics::HandlerCounts& counts) noexcept { counts_ = &counts; }
  // Gives back what an unusually large request or answer grew (a long path, a long error text,
  // many response headers), keeping room for usual ones. Only between requests.
  void Trim() noexcept;
  static constexpr size_t kKeptTextCapacity = 512;
  static constexpr size_t kKeptResponseHeaders = 8;
  std::string_view ResponseBody() const noexcept { return response_body_; }
  std::string_view ContentType() const noexcept { return content_type_; }
  const ResponseHeader* ResponseHeaders() const noexcept { return response_headers_.data(); }
  size_t ResponseHeaderCount() const noexcept { return response_header_count_; }

 private:
  Method request_method_ = Method::kGet;
  std::string_view request_path_;
  std::string routing_path_;
  const HeaderMap* request_headers_ = nullptr;
  std::string_view request_body_;
  PeerAddress peer_;

  int status_ = 200;
  std::string_view content_type_;
  std::string response_body_;
  // Grown once and then reused, so that a warm connection allocates nothing per request.
  std::vector<ResponseHeader> response_headers_;
  size_t response_header_count_ = 0;
  std::string scratch_;

  HandlerChain* chain_ = nullptr;
  metrics::HandlerCounts* counts_ = &uncounted;

  static metrics::HandlerCounts uncounted;
};

}  // namespace qor::http
