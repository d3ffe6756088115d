// The nine request methods the HTTP layer knows, in the order the Allow header lists them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::http {

enum class Method : uint8_t {
  kGet,
  kHead,
  kPost,
  kPut,
  kDelete,
  kConnect,
  kOptions,
  kTrace,
  kPatch
};

inline constexpr size_t kMethodCount = 9;

inline constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

constexpr std::string_view MethodName(Method m) noexcept {
  return kMethodNames[size_t(m)];
}

// Exact, case-sensitive match: "get" is not a method the layer knows.
constexpr std::optional<Method> ParseMethod(std::string_view text) noexcept {
  for (size_t i = 0; i < kMethodCount; ++i) {
    if (kMethodNames[i] == text) return Method(i);
  }
  return std::nullopt;
}

}  // namespace qor::http
