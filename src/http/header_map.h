// HeaderMap: a request's headers as the handlers see them.
//
// Every occurrence of a header is one value, kept in the order received; a header sent twice has
// two values, and the fields of a chunked body's trailer follow those of the head. Names are in
// canonical form (see CanonicalizeHeaderName) and lookups ignore ASCII letter case, so all
// letter-case variants of a name share one entry. A name is present only with at least one value.
//
// The map stores string_views into the connection's read buffer; it is valid while the request
// it belongs to is being handled. It is a flat list, because requests carry few headers and a
// linear scan over them beats hashing. Not thread-safe; each request owns its own map.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::http {

// Rewrites a header name in place into canonical form: the first character and every character
// after a "-" in upper case, every other ASCII letter in lower case, other bytes unchanged.
void CanonicalizeHeaderName(std::span<char> name) noexcept;
std::string CanonicalHeaderName(std::string_view name);

// True when the two names are equal once ASCII letters are folded to one case.
bool HeaderNameEquals(std::string_view a, std::string_view b) noexcept;

class HeaderMap {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // What a lookup finds: how many values the name has and the first of them.
  struct Values {
    size_t count = 0;
    std::string_view first;
    bool Present() const noexcept { return count > 0; }
  };

  void Clear() noexcept { fields_.clear(); }
  // Clears the map and gives back its list if it grew past `fields` (a head of many fields).
  void Release(size_t fields) noexcept {
    fields_.clear();
    if (fields_.capacity() > fields) std::vector<Field>().swap(fields_);
  }
  // Appends one occurrence. `name` should already be canonical.
  void Add(std::string_view name, std::string_view value) { fields_.push_back({name, value}); }

  Values Lookup(std::string_view name) const noexcept;

  // Every occurrence in the order received.
  std::span<const Field> Fields() const noexcept { return fields_; }
  size_t Size() const noexcept { return fields_.size(); }
  size_t Capacity() const noexcept { return fields_.capacity(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace qor::http
