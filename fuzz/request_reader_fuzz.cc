// Fuzzes the connection read path: the bytes after the first are fed to a RequestReader in reads
// whose sizes come from the first byte, and again in reads as large as the buffer allows. Both
// must frame the very same requests and end the same way: nothing a client sends may be read as
// two different request streams depending on how the network splits it. Also checked: bodies
// stay within their limit and the reader always leaves room to read while it asks for input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/request_reader.h"

using qor::http::RequestReader;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> requests;
  RequestReader::Status last = RequestReader::Status::kNeedInput;
  qor::http::ParseError error = qor::http::ParseError::kNone;
};

Outcome frame(const uint8_t* data, size_t size, size_t step) {
  auto reader = std::make_unique<RequestReader>();
  Outcome out;
  size_t fed = 0;
  for (;;) {
    RequestReader::Result r = reader->Read();
    if (r.status == RequestReader::Status::kRequest) {
      const auto& head = reader->Head();
      std::string_view body = reader->Body();
      check(body.size() <= qor::http::kMaxBodySize);
      std::string summary(head.method);
      summary.append(" ").append(head.target).append(" ").append(body);
      for (const auto& f : head.headers.Fields())
        summary.append("|").append(f.name).append(":").append(f.value);
      out.requests.push_back(std::move(summary));
      bool keep_alive = head.keep_alive;
      reader->Consume();
      if (!keep_alive) return out;
      if (reader->Empty() && fed == size) return out;
      continue;
    }
    out.last = r.status;
    out.error = r.error;
    if (r.status == RequestReader::Status::kError) return out;
    if (reader->Empty() && fed == size) return out;
    std::span<char> space = reader->ReadSpace();
    check(!space.empty());
    if (fed == size) return out;
    size_t n = std::min({step, space.size(), size - fed});
    std::memcpy(space.data(), data + fed, n);
    reader->Commit(n);
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = size_t(data[0] % 64) + 1;
  Outcome split = frame(data + 1, size - 1, step);
  Outcome whole = frame(data + 1, size - 1, RequestReader::kBodyCapacity);
  check(split.requests == whole.requests);
  check(split.last == whole.last && split.error == whole.error);
  return 0;
}
