// The malformed request heads that both the parser's tests and the daemon's end-to-end tests run:
// the parser must refuse each with the error named here, and the daemon must answer each 400 with
// a one-line description and close. One table, so that a case added for one is tried by both.
#pragma once

#include <string>
#include <vector>

#include "http/parse_result.h"

namespace qor::fakes {

struct MalformedHead {
  const char* label;
  std::string head;  // a whole head, its blank line included; nothing after it
  http::ParseError error;
};

inline const std::vector<MalformedHead>& MalformedHeads() {
  using http::ParseError;
  static const std::vector<MalformedHead> kHeads = {
      {"bare LF after request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", ParseError::kBadLineEnding},
      {"bare LF ends head", "GET / HTTP/1.1\r\nHost: h\n\n", ParseError::kBadLineEnding},
      {"bare LF line ends throughout", "GET / HTTP/1.1\nHost: h\n\n", ParseError::kBadLineEnding},
      {"bare LF after one header", "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\r\n",
       ParseError::kBadLineEnding},
      {"bare CR inside a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", ParseError::kBadLineEnding},
      {"obsolete folding", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", ParseError::kObsoleteFolding},
      {"space before colon", "GET / HTTP/1.1\r\nX : a\r\n\r\n", ParseError::kBadHeader},
      {"no colon", "GET / HTTP/1.1\r\nXa\r\n\r\n", ParseError::kBadHeader},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", ParseError::kBadHeader},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26),
       ParseError::kBadHeader},
      {"double space in request line", "GET  / HTTP/1.1\r\n\r\n", ParseError::kBadRequestLine},
      {"no version", "GET /\r\n\r\n", ParseError::kBadRequestLine},
      {"lower-case version", "GET / http/1.1\r\n\r\n", ParseError::kBadRequestLine},
      {"other version", "GET / HTTP/2.0\r\n\r\n", ParseError::kBadVersion},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", ParseError::kBadRequestLine},
      {"length and chunked",
       "PUT / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseError::kLengthAndTransferEncoding},
      {"differing lengths", "PUT / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       ParseError::kBadContentLength},
      {"signed length", "PUT / HTTP/1.1\r\nContent-Length: +3\r\n\r\n",
       ParseError::kBadContentLength},
      {"length not a number", "PUT / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       ParseError::kBadContentLength},
      {"length list", "PUT / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n",
       ParseError::kBadContentLength},
      {"empty length", "PUT / HTTP/1.1\r\nContent-Length:\r\n\r\n", ParseError::kBadContentLength},
      {"gzip then chunked", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       ParseError::kUnsupportedTransferCoding},
      {"a coding other than chunked", "PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       ParseError::kUnsupportedTransferCoding},
      {"chunked twice",
       "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseError::kUnsupportedTransferCoding},
      {"chunked in HTTP/1.0", "PUT / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       ParseError::kUnsupportedTransferCoding},
  };
  return kHeads;
}

}  // namespace qor::fakes
