// Server: listeners and connections of the HTTP layer.
//
// Serve() opens a TCP listener on each address ("host:port", an IPv6 host in square brackets;
// port 0 picks a free port), prints one start-up banner per listener on standard output and
// serves the connections on as many threads as the process may run on. Requests on one
// connection are answered in order, pipelined answers in one write. A connection that the peer
// leaves idle costs a few hundred bytes: it runs as a coroutine only while a request or an answer
// is unfinished. There are no time-outs. A listener that cannot listen ends the process: "failed to
// listen: ..." on standard error and exit status 1.
//
// Threading: the router is built on the calling thread before Serve() and is read-only while
// serving. Tasks given to Every() run on the server's threads, never two of the same at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"

namespace qor::http {

// Connections served at once by one listener; the next one is answered 503 and closed.
inline constexpr size_t kMaxConnectionsPerListener = 262144;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() noexcept { return router_; }

  // Runs `task` every `period` while serving, starting one period after Serve() begins.
  void Every(std::chrono::milliseconds period, std::function<void()> task);

  // Serves until every listener has ended, which in normal operation never happens. Returns at
  // once for an empty list.
  void Serve(const std::vector<std::string>& addresses);

 private:
  struct Impl;
  Router router_;
  std::unique_ptr<Impl> impl_;
};

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCPUs() noexcept;

}  // namespace qor::http
