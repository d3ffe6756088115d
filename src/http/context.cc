#include "http/context.h"

#include "http/header_map.h"
#include "http/routing_path.h"

namespace qor::http {

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < header_count_; ++i) {
    if (HeaderNameEquals(headers_out_[i].name, name)) {
      headers_out_[i].value.assign(value);
      return;
    }
  }
  if (header_count_ == headers_out_.size()) headers_out_.emplace_back();
  ResponseHeader& h = headers_out_[header_count_++];
  h.name.assign(name);
  CanonicalizeHeaderName(h.name);
  h.value.assign(value);
}

void Context::Reset(Method method, std::string_view path, const HeaderMap* headers,
                    std::string_view body, const PeerAddress& peer) {
  Clear();
  method_ = method;
  path_ = path;
  MakeRoutingPath(path, routing_path_);
  headers_ = headers;
  request_body_ = body;
  peer_ = peer;
}

void Context::Clear() noexcept {
  method_ = Method::kGet;
  path_ = {};
  routing_path_.clear();
  headers_ = nullptr;
  request_body_ = {};
  peer_ = PeerAddress();
  status_ = 200;
  content_type_ = {};
  body_.clear();
  header_count_ = 0;
  scratch_.clear();
  chain_ = nullptr;
}

void Context::Trim() noexcept {
  for (std::string* text : {&routing_path_, &body_, &scratch_}) {
    if (text->capacity() > kKeptTextCapacity) std::string().swap(*text);
  }
  if (headers_out_.size() > kKeptResponseHeaders) {
    std::vector<ResponseHeader>().swap(headers_out_);
    header_count_ = 0;
  }
}

}  // namespace qor::http
