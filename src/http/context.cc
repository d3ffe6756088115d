#include "http/context.h"

#include "http/header_map.h"
#include "http/routing_path.h"

namespace qor::http {

// Written by whatever handlers run outside a Worker, from any thread; never read.
metrics::HandlerCounts Context::uncounted;

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < response_header_count_; ++i) {
    if (HeaderNameEquals(response_headers_[i].name, name)) {
      response_headers_[i].value.assign(value);
      return;
    }
  }
  if (response_header_count_ == response_headers_.size()) response_headers_.emplace_back();
  ResponseHeader& h = response_headers_[response_header_count_++];
  h.name.assign(name);
  CanonicalizeHeaderName(h.name);
  h.value.assign(value);
}

void Context::Reset(Method method, std::string_view path, const HeaderMap* headers,
                    std::string_view body, const PeerAddress& peer) {
  Clear();
  request_method_ = method;
  request_path_ = path;
  MakeRoutingPath(path, routing_path_);
  request_headers_ = headers;
  request_body_ = body;
  peer_ = peer;
}

void Context::Clear() noexcept {
  request_method_ = Method::kGet;
  request_path_ = {};
  routing_path_.clear();
  request_headers_ = nullptr;
  request_body_ = {};
  peer_ = PeerAddress();
  status_ = 200;
  content_type_ = {};
  response_body_.clear();
  response_header_count_ = 0;
  scratch_.clear();
  chain_ = nullptr;
  counts_ = &uncounted;
}

void Context::Trim() noexcept {
  for (std::string* text : {&routing_path_, &response_body_, &scratch_}) {
    if (text->capacity() > kKeptTextCapacity) std::string().swap(*text);
  }
  if (response_headers_.size() > kKeptResponseHeaders) {
    std::vector<ResponseHeader>().swap(response_headers_);
    response_header_count_ = 0;
  }
}

}  // namespace qor::http
