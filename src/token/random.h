// RandomSource: the seam for random bytes, and the operating system's cryptographically secure
// source behind it.
//
// A RandomSource fills the whole span it is given and returns true, or returns false when it
// could not; tests give one that yields fixed bytes or fails. The token store draws its tokens
// from one, the rate limit the secret of its hash. Whatever source those are given must be safe
// to call from several threads at once, as OsRandom is.
#pragma once

#include <functional>
#include <span>

namespace qor::token {

using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The process's cryptographically secure random source (OpenSSL's RAND_bytes).
bool OsRandom(std::span<unsigned char> out);

}  // namespace qor::token
