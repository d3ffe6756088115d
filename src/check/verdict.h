// What the check makes of the answers to its two requests: whether they are this daemon's, and
// if not, what gives them away. The daemon's answers are known exactly: a token is 43
// characters of unpadded base64url, its answer names the lifetime asked for in
// X-Aws-Ec2-Metadata-Token-Ttl-Seconds, and a request under /latest whose token was accepted
// ends in 404 "Cannot GET " and the path asked. Anything else that answers on the address (a
// server behind a DNAT, or one that took the port) fails the check, and the verdict says why.
//
// Under load the daemon refuses what it cannot take: its rate limit with 429 (a client address
// past its five requests of a second, or a new address while it counts as many as it may), its
// token store with 503 (full of tokens in use), its connection caps with 503 before reading a
// request. Such an answer, exactly as the daemon sends it, is no failure of the daemon: it is
// alive and itself, and refused the check; the judges say so apart (kRefused). Any other 429 or
// 503 fails like any other answer.
//
// Both judges are pure functions of the bytes read so far and of whether the peer has closed:
// they say whether more bytes are needed, and once the bytes settle it, pass, fail or refused
// with the words of the report. They never need more once `closed` is true. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::check {

inline constexpr std::string_view kLifetimeHeader = "X-Aws-Ec2-Metadata-Token-Ttl-Seconds";
inline constexpr std::string_view kTokenHeader = "X-aws-ec2-metadata-token";
inline constexpr size_t kTokenSize = 43;

struct Verdict {
  enum class Kind { kNeedMore, kPass, kFail, kRefused };
  Kind kind = Kind::kNeedMore;
  // Pass: what was found ("200, a token of 43 characters for 2 s"); fail: what was wrong;
  // refused: which of the daemon's refusals, and what it means.
  std::string text;
  // The token of a passing answer to the token request; empty otherwise.
  std::string token;
};

// The answer to `PUT /latest/api/token` that asked for a token of `lifetime` seconds.
Verdict JudgeTokenAnswer(std::string_view bytes, bool closed, int64_t lifetime);

// The answer to `GET path` with the token just issued; `path` is under /latest and has no
// character that the daemon's 404 text would escape.
Verdict JudgeMissingAnswer(std::string_view bytes, bool closed, std::string_view path);

}  // namespace qor::check
