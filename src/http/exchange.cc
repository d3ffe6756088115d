// Invariants: `out` holds only complete answers, in request order, one per request read (and a
// "100 Continue" before the answer of the request that asked for it). Nothing is appended after
// an answer that closes the connection.
#include "http/exchange.h"

#include <new>
#include <optional>
#include <vector>

#include "http/response.h"

namespace qor::http {
namespace {

ConnectionHeader connectionHeaderFor(const RequestHead& head) noexcept {
  if (!head.keep_alive) return ConnectionHeader::kClose;
  return head.keep_alive_requested ? ConnectionHeader::kKeepAlive : ConnectionHeader::kNone;
}

void answered(Exchange& x, metrics::HttpCounts& counts, int status) noexcept {
  counts.Answered(status);
  ++x.answers_unwritten;
}

}  // namespace

Exchange::Step Exchange::Advance(const Router& router, const PeerAddress& peer,
                                 metrics::ServingCounts& counts) {
  for (;;) {
    if (reader.Empty()) return Step::kDrained;
    const RequestReader::Result r = reader.Read();
    if (r.send_continue) out.append(kContinueResponse);
    if (r.status == RequestReader::Status::kNeedInput) return Step::kNeedInput;
    const RequestHead& head = reader.Head();
    const bool head_request = head.method == "HEAD";
    if (r.status == RequestReader::Status::kError) {
      const ErrorAnswer a = AnswerFor(r.error);
      AppendPlainResponse(out, a.status, a.body, ConnectionHeader::kClose, head_request);
      answered(*this, counts.http, a.status);
      refused = true;
      return Step::kClose;
    }

    const ConnectionHeader connection = connectionHeaderFor(head);
    if (std::optional<Method> method = ParseMethod(head.method)) {
      ctx.Reset(*method, head.path, &head.headers, reader.Body(), peer);
      ctx.SetCounts(counts.handlers);
      if (StatusError err = router.Dispatch(ctx)) {
        ctx.SetStatus(err.Status());
        ctx.SetContentType(kDefaultContentType);
        ctx.SetBody(err.Text());
      }
      AppendResponse(out, ctx, head_request, connection);
      answered(*this, counts.http, ctx.Status());
    } else {
      AppendPlainResponse(out, 400, "Invalid http method", connection);
      answered(*this, counts.http, 400);
    }
    const bool keep_alive = head.keep_alive;
    reader.Consume();
    if (!keep_alive) return Step::kClose;
    if (out.size() >= kTurnAnswers && !reader.Empty()) return Step::kMore;
  }
}

// 502 is the answer to a failure of the network beneath the request rather than of the request
// itself; the peer that broke off may still read it, and nothing else would tell it why.
void Exchange::AnswerReadFailure(metrics::HttpCounts& counts) {
  AppendPlainResponse(out, 502, "Bad Gateway", ConnectionHeader::kClose,
                      reader.Head().method == "HEAD");
  answered(*this, counts, 502);
}

void Exchange::Clear() noexcept {
  // Naming every member: one added to Exchange does not compile here until it is cleared too. A
  // member left holding a client's request or answer would reach the next client of the pool.
  auto& [input, context, answers, refusal, unwritten, received] = *this;
  input.Reset();
  context.Clear();
  answers.clear();
  refusal = false;
  unwritten = 0;
  received = 0;
  Trim();
}

// A burst of pipelined answers can grow the buffer far past one answer; kept as it is, a waiting
// connection, or the pool, would hold the largest recent burst for good.
void Exchange::Trim() noexcept {
  reader.Trim();
  ctx.Trim();
  if (out.empty() && out.capacity() > kKeptAnswerCapacity) std::string().swap(out);
}

namespace {

constexpr size_t kMaxCachedExchanges = 64;

std::vector<std::unique_ptr<Exchange>>& freeExchanges() {
  thread_local std::vector<std::unique_ptr<Exchange>> list;
  return list;
}

}  // namespace

std::unique_ptr<Exchange> TakeExchange() {
  auto& list = freeExchanges();
  if (list.empty()) {
    auto x = std::make_unique<Exchange>();
    x->out.reserve(512);
    return x;
  }
  auto x = std::move(list.back());
  list.pop_back();
  return x;
}

void GiveExchange(std::unique_ptr<Exchange> x) noexcept {
  x->Clear();
  try {
    auto& list = freeExchanges();
    if (list.size() < kMaxCachedExchanges) list.push_back(std::move(x));
  } catch (const std::bad_alloc&) {
    // Not kept, only freed.
  }
}

}  // namespace qor::http
