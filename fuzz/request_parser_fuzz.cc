// Fuzzes the request head parser and the chunked decoder as a connection drives them: the input
// is split at a position chosen by its first byte, the head is parsed from both the prefix and
// the whole, and a chunked body is decoded in place. Invariants checked:
// - a prefix never errs differently from the whole, and a complete prefix parses like the whole;
// - every string_view the parser returns lies inside the head it consumed;
// - header names come out canonical, values carry no CR, LF or NUL and no edge spaces;
// - the decoder never grows the body past its limit nor reads past the bytes it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/chunked_decoder.h"
#include "http/header_map.h"
#include "http/request_parser.h"

using namespace qor::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, const char* base, size_t size) {
  return part.empty() || (part.data() >= base && part.data() + part.size() <= base + size);
}

void checkFields(const HeaderMap& headers, const char* base, size_t size) {
  for (const auto& f : headers.Fields()) {
    check(!f.name.empty() && inside(f.name, base, size) && inside(f.value, base, size));
    check(CanonicalHeaderName(f.name) == f.name);
    for (char c : f.value) check(c != '\r' && c != '\n' && c != '\0');
    if (!f.value.empty()) check(f.value.front() != ' ' && f.value.back() != ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % (size);
  std::vector<char> whole(data + 1, data + size);
  std::vector<char> prefix(whole.begin(), whole.begin() + long(std::min(split, whole.size())));

  RequestHead head;
  ParseResult full = ParseRequestHead(whole.data(), whole.size(), &head);
  RequestHead prefix_head;
  ParseResult part = ParseRequestHead(prefix.data(), prefix.size(), &prefix_head);

  if (part.status == ParseStatus::kError) {
    check(full.status == ParseStatus::kError && full.error == part.error);
  }
  if (part.status == ParseStatus::kComplete) {
    check(full.status == ParseStatus::kComplete && prefix_head.head_size == head.head_size);
  }
  if (full.status != ParseStatus::kComplete) return 0;

  check(head.head_size <= whole.size() && head.head_size <= kMaxHeadSize);
  check(inside(head.method, whole.data(), head.head_size));
  check(inside(head.target, whole.data(), head.head_size));
  check(!head.method.empty() && !head.target.empty());
  checkFields(head.headers, whole.data(), head.head_size);
  check(!(head.chunked && head.has_content_length));

  if (head.chunked) {
    // Decode in place in a buffer with room to spare, as the connection does.
    std::vector<char> buf(whole.begin(), whole.end());
    buf.resize(buf.size() + 16);
    const size_t body_begin = head.head_size;
    size_t body_end = body_begin, raw_pos = body_begin;
    ChunkedDecoder decoder;
    HeaderMap trailers;
    ParseResult r =
        decoder.Decode(buf.data(), body_begin, body_end, raw_pos, whole.size(), trailers);
    check(body_end >= body_begin && body_end - body_begin <= kMaxBodySize);
    check(body_end <= raw_pos && raw_pos <= whole.size());
    if (r.status == ParseStatus::kComplete) checkFields(trailers, buf.data(), raw_pos);
  }
  return 0;
}
