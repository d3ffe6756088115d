// A small route table for the HTTP layer's tests, so that they depend on none of the product's
// routes (rate limit, tokens): two routes whose answers say which request they answer, one whose
// answer is far larger than its request, and one handler that fails by throwing after it has
// started an answer.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "http/router.h"

namespace qor::fakes {

inline constexpr std::string_view kRootBody = "the root of the test routes";
inline constexpr size_t kLargeBodySize = size_t{16} * 1024;

// What the throwing handler throws.
struct HandlerFailure : std::runtime_error {
  HandlerFailure() : std::runtime_error("the test handler failed") {}
};

// Installs into `router`, then finalizes it:
//   GET and HEAD /   200, kRootBody
//   POST /echo       200, the request body
//   GET /large       200, kLargeBodySize bytes of 'x'
//   GET /throw       sets a header, a status and a body, then throws HandlerFailure
// Any other path is the layer's own 404, or 405 for / with another method.
void UseTestRoutes(http::Router& router);

}  // namespace qor::fakes
