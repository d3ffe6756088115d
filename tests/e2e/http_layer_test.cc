// The HTTP layer of the real binary, seen from a raw TCP client: routing answers, limits,
// framing faults and the fate of the connection after each answer.
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "testing/malformed_heads.h"

namespace qor::e2e {
namespace {

// Sends raw requests to a running daemon and checks the bytes and the connection state that come
// back. Tests of a single answer go through Exchange, while those about framing or persistence
// hold a client from Connect4 and read several answers in the order the requests were sent.
// Connections from Connect4 come from fresh source addresses, so the tests do not use up each
// other's rate-limit allowance on the shared daemon. Table-driven tests run one loop over labelled
// cases, and a following request on the same connection often serves as proof that the previous
// one was consumed exactly.
constexpr char kVersions[] = R"({"apiVersions":["2025-09-08"]})";
constexpr char kPlain[] = "text/plain; charset=utf-8";

class HttpLayerTest : public DaemonTest {};

TEST_F(HttpLayerTest, VersionListIsExactJson) {
  std::optional<Response> r = Exchange(Request("GET", "/"));
  ASSERT_TRUE(r);
  ExpectAnswerShape(*r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, kVersions);
  EXPECT_EQ(r->body.size(), 30u);
}

// The GET after the HEAD on the same connection would not parse if the HEAD answer had
// carried any body bytes.
TEST_F(HttpLayerTest, HeadSendsHeadersButNoBody) {
  auto c = Connect4();
  ASSERT_TRUE(c->Send(Request("HEAD", "/") + Request("GET", "/")));
  // The reader has to be told that this answers a HEAD: its Content-Length is 30 with no body
  // behind it, and going by that length would swallow the first 30 bytes of the GET's answer.
  std::optional<Response> head = c->Read(/*head_request=*/true);
  std::optional<Response> get = c->Read();
  ASSERT_TRUE(head && get);
  ExpectAnswerShape(*head, /*head_request=*/true);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "application/json");
  EXPECT_EQ(head->Header("Content-Length"), "30");
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, kVersions);
}

TEST_F(HttpLayerTest, RoutingAnswers) {
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string body;
    const char* allow;  // nullptr: no Allow header expected
  };
  // The path decides before the method: POST on "/" is 405 with an Allow header, while DELETE on
  // the unknown "/x" is 404 without one. The query is cut at the first "?", so "/foo#bar?x" is
  // reported as "/foo#bar", and markup characters in the echoed path come back as entities.
  const std::vector<Case> cases = {
      {"query is not part of the path", Request("GET", "/?x=1"), 200, kVersions, nullptr},
      {"double slash is its own path", Request("GET", "//"), 404, "Cannot GET //", nullptr},
      {"POST on the version list", Request("POST", "/"), 405, "Method Not Allowed", "GET, HEAD"},
      {"PUT on the version list", Request("PUT", "/"), 405, "Method Not Allowed", "GET, HEAD"},
      {"OPTIONS has no automatic answer", Request("OPTIONS", "/"), 405, "Method Not Allowed",
       "GET, HEAD"},
      {"unknown path", Request("GET", "/foo"), 404, "Cannot GET /foo", nullptr},
      {"path kept as received", Request("GET", "/Foo/"), 404, "Cannot GET /Foo/", nullptr},
      {"query cut from the text", Request("GET", "/Foo?x=1"), 404, "Cannot GET /Foo", nullptr},
      {"# is part of the path", Request("GET", "/#x"), 404, "Cannot GET /#x", nullptr},
      {"# before the query", Request("GET", "/foo#bar?x"), 404, "Cannot GET /foo#bar", nullptr},
      {"escapes not decoded", Request("GET", "/a%3Cb"), 404, "Cannot GET /a%3Cb", nullptr},
      {"markup characters escaped", Request("GET", "/a<b'c\"d&e>f"), 404,
       "Cannot GET /a&lt;b&#39;c&#34;d&amp;e&gt;f", nullptr},
      {"method named in the text", Request("DELETE", "/x"), 404, "Cannot DELETE /x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Response> r = Exchange(c.request);
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r->Header("Content-Type"), kPlain);
    }
    // Header gives an optional, so comparing with nullopt asserts that Allow is absent, which
    // differs from being present and empty.
    EXPECT_EQ(r->Header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    if (c.allow) {
      EXPECT_LT(r->IndexOf("Allow"), r->IndexOf("X-Ratelimit-Limit"));
    }
    EXPECT_EQ(r->Count("Connection"), 0);
  }
}

TEST_F(HttpLayerTest, UnknownMethodKeepsConnectionOpen) {
  auto c = Connect4();
  ASSERT_TRUE(c->Send(Request("get", "/")));
  std::optional<Response> r = c->Read();
  ASSERT_TRUE(r);
  ExpectAnswerShape(*r);
  // Method names are case-sensitive, so "get" is unknown. The request is still well framed and
  // fully read, so unlike the 400 answers in ReadFailuresAnswerAndClose this one leaves the
  // connection usable, as the second request shows.
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Invalid http method");
  EXPECT_EQ(r->Header("Content-Type"), kPlain);
  EXPECT_EQ(r->Count("Connection"), 0);
  ASSERT_TRUE(c->Send(Request("GET", "/")));
  std::optional<Response> next = c->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// Bodies up to the limit are read whole: the request after them on the same connection is
// answered, which it would not be if the framing were off by a byte.
TEST_F(HttpLayerTest, BodiesUpToTheLimitAreAccepted) {
  const std::string full(4096, 'b');
  const std::string half(2048, 'h');
  struct Case {
    const char* label;
    std::string request;
  };
  // The limit applies to the decoded body, not to the bytes on the wire. Each chunk size 800 is
  // hexadecimal for 2048, so two chunks make 4096, although with size lines and line ends the
  // chunked form takes 4115 bytes.
  const std::vector<Case> cases = {
      {"Content-Length of exactly 4096", Request("POST", "/x", {}, full)},
      {"chunked body of exactly 4096", Request("POST", "/x", {"Transfer-Encoding: chunked"}, "") +
                                           "800\r\n" + half + "\r\n800\r\n" + half +
                                           "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Connect4();
    ASSERT_TRUE(client->Send(c.request + Request("GET", "/")));
    std::optional<Response> r = client->Read();
    std::optional<Response> next = client->Read();
    ASSERT_TRUE(r && next);
    // The 404 comes from routing and shows that the body was accepted; a body over the limit would
    // have given 413.
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Cannot POST /x");
    EXPECT_EQ(next->status, 200);
  }
}

// Answers given while the request is still being read close the connection. `request` is
// everything the client sends; for 413 it stops where the daemon must already answer.
TEST_F(HttpLayerTest, ReadFailuresAnswerAndClose) {
  struct Case {
    const char* label;
    std::string request;
    int status;
    const char* body;  // nullptr: any one-line description
  };
  const std::string chunked_head = Request("POST", "/x", {"Transfer-Encoding: chunked"});
  // Builds a valid head of exactly `size` bytes. The fixed start is 36 bytes and the closing CRLF
  // CRLF is 4, so 4097 takes 4057 fill bytes. `size` must be at least 40, or the unsigned
  // subtraction wraps.
  auto head_of_size = [](size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: imds\r\nX-Fill: ";
    head.append(size - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes and just fills the limit, so the next size
  // line, "1", already goes past it. 1001 is 4097 and is refused on its size line alone. In the
  // last case an X stands where the CR after "abc" belongs.
  const std::vector<Case> cases = {
      {"Content-Length over the limit, before any body byte",
       Request("POST", "/x", {"Content-Length: 4097"}), 413, "Request Entity Too Large"},
      {"chunked body growing past the limit",
       chunked_head + "1000\r\n" + std::string(4096, 'c') + "\r\n1\r\n", 413,
       "Request Entity Too Large"},
      {"one chunk over the limit", chunked_head + "1001\r\n", 413, "Request Entity Too Large"},
      {"head of 4097 bytes", head_of_size(4097), 431, "Request Header Fields Too Large"},
      {"head far over the limit", head_of_size(6000), 431, "Request Header Fields Too Large"},
      {"chunk size not hexadecimal", chunked_head + "zz\r\n", 400, nullptr},
      {"chunk data not ended by CRLF", chunked_head + "3\r\nabcX\r\n0\r\n\r\n", 400, nullptr},
  };
  // The malformed heads the parser's tests refuse too, each alone and with bytes after it, which
  // the daemon must read and drop before it closes.
  std::vector<Case> all = cases;
  // Each head appears twice. The second form leaves bytes after the fault, and closing a TCP
  // socket with unread input can send a reset that discards an answer still on its way to the
  // client.
  for (const fakes::MalformedHead& m : fakes::MalformedHeads()) {
    all.push_back({m.label, m.head, 400, nullptr});
    all.push_back({m.label, m.head + "0\r\n\r\n", 400, nullptr});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.label);
    auto client = Connect4();
    ASSERT_TRUE(client->Send(c.request));
    std::optional<Response> r = client->Read();
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    } else {
      // The wording of a 400 is left open, since it depends on the fault; the test holds it to
      // being present and on one line.
      EXPECT_FALSE(r->body.empty());
      EXPECT_EQ(r->body.find('\n'), std::string::npos) << r->body;
    }
    EXPECT_EQ(r->Header("Content-Type"), kPlain);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client->PeerClosed());
    // Nothing may follow the answer: leftover bytes of the refused request must not be parsed as a
    // new request and answered as well.
    EXPECT_EQ(client->unread(), "");
  }
}

TEST_F(HttpLayerTest, HeadOfExactlyTheBufferSizeIsAccepted) {
  std::string head = "GET / HTTP/1.1\r\nHost: imds\r\nX-Fill: ";
  // 36 bytes of fixed start, 4056 of fill and 4 of line ends make 4096, one byte less than the
  // smallest head that ReadFailuresAnswerAndClose expects to be refused.
  head.append(4096 - head.size() - 4, 'f').append("\r\n\r\n");
  ASSERT_EQ(head.size(), 4096u);
  std::optional<Response> r = Exchange(head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpLayerTest, ExpectContinueGetsInterimAnswerFirst) {
  auto c = Connect4();
  ASSERT_TRUE(
      c->Send("POST /x HTTP/1.1\r\nHost: imds\r\nExpect: 100-continue\r\n"
              "Content-Length: 5\r\n\r\n"));
  // The interim answer is 21 characters plus two CRLFs, 25 bytes in all. It is read before the
  // body is sent, so a daemon that waited for the body first would fail here.
  EXPECT_EQ(c->ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("hello"));
  std::optional<Response> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "Cannot POST /x");
}

TEST_F(HttpLayerTest, PipelinedRequestsAnsweredInOrder) {
  auto c = Connect4();
  ASSERT_TRUE(c->Send(Request("GET", "/") + Request("GET", "/nope") + Request("HEAD", "/")));
  std::optional<Response> first = c->Read();
  std::optional<Response> second = c->Read();
  std::optional<Response> third = c->Read(/*head_request=*/true);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, kVersions);
  EXPECT_EQ(second->body, "Cannot GET /nope");
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->Header("Content-Length"), "30");
  // The connection is expected to stay open, so this wait normally runs its full length; 200 ms
  // keeps that short. The next check makes sure no bytes trail the HEAD answer.
  EXPECT_FALSE(c->PeerClosed(milliseconds(200)));
  EXPECT_EQ(c->unread(), "");
}

// The layer's own answers follow the HEAD rule too: the length of the text, not the text.
TEST_F(HttpLayerTest, OwnAnswerToHeadHasNoBody) {
  auto client = Connect4();
  ASSERT_TRUE(client->Send(Request("HEAD", "/", {"Content-Length: 5000"})));
  std::optional<Response> r = client->Read(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // "Request Entity Too Large" has 24 characters. The declared 5000 is over the 4096 limit, so the
  // answer comes although no body was sent.
  EXPECT_EQ(r->Header("Content-Length"), "24");
  EXPECT_TRUE(client->PeerClosed());
  EXPECT_EQ(client->unread(), "");
}

// HTTP/1.0 has no interim answers: "Expect: 100-continue" is ignored there.
TEST_F(HttpLayerTest, NoContinueForHTTP10) {
  auto client = Connect4();
  ASSERT_TRUE(client->Send(
      Request("PUT", "/x", {"Expect: 100-continue", "Content-Length: 2"}, "ok", "HTTP/1.0")));
  std::optional<Response> r = client->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);  // the final answer comes first
}

TEST_F(HttpLayerTest, ConnectionFate) {
  struct Case {
    const char* label;
    std::string request;
    const char* connection;  // expected Connection header; nullptr: none
    bool closes;
  };
  // The two versions have opposite defaults. The daemon names the connection's fate when it
  // departs from the HTTP/1.1 default or keeps an HTTP/1.0 connection open, and stays silent for a
  // plain HTTP/1.1 request.
  const std::vector<Case> cases = {
      {"HTTP/1.1 stays open by default", Request("GET", "/"), nullptr, false},
      {"HTTP/1.1 asking to close", Request("GET", "/", {"Connection: close"}), "close", true},
      {"HTTP/1.1 asking to close, any letter case", Request("GET", "/", {"Connection: Close"}),
       "close", true},
      {"HTTP/1.0 closes by default", Request("GET", "/", {}, "", "HTTP/1.0"), "close", true},
      {"HTTP/1.0 asking for keep-alive",
       Request("GET", "/", {"Connection: keep-alive"}, "", "HTTP/1.0"), "keep-alive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto client = Connect4();
    ASSERT_TRUE(client->Send(c.request));
    std::optional<Response> r = client->Read();
    ASSERT_TRUE(r);
    ExpectAnswerShape(*r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kVersions);
    EXPECT_EQ(r->Header("Connection"),
              c.connection ? std::optional<std::string>(c.connection) : std::nullopt);
    if (c.closes) {
      EXPECT_TRUE(client->PeerClosed());
    } else {
      // Staying open is proved by using the connection again, not by waiting for a close that
      // should not come. The path "/nope" gives 404, so this answer cannot be confused with the
      // first one's 200.
      ASSERT_TRUE(client->Send(Request("GET", "/nope")));
      std::optional<Response> next = client->Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 404);
    }
  }
}

// A chunked body with a trailer, followed by a second request: whole and byte by byte the
// two answers must be the same, so partial reads never change the framing.
TEST_F(HttpLayerTest, ChunkedBodyWithTrailerWholeOrSplit) {
  // The trailer line and the blank line after it belong to the first request. If the daemon
  // stopped at the "0" chunk, "X-Trailer: t" would be taken for the start of the next request and
  // the GET would not get its 200.
  const std::string requests = Request("POST", "/x", {"Transfer-Encoding: chunked"}) +
                               "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n" + Request("GET", "/");
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "byte by byte" : "whole");
    auto c = Connect4();
    // One byte per send can split the head, the size lines and the CRLF pairs at any point, so the
    // parser must keep its state between reads.
    ASSERT_TRUE(split ? c->SendByteByByte(requests) : c->Send(requests));
    std::optional<Response> first = c->Read();
    std::optional<Response> second = c->Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 404);
    EXPECT_EQ(first->body, "Cannot POST /x");
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, kVersions);
  }
}

TEST_F(HttpLayerTest, Ipv6ListenerServes) {
  // This has to come before Connect6: without the address the daemon was started with no IPv6
  // listener, and port_v6() is 0.
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback address on this host";
  auto c = Connect6();
  ASSERT_TRUE(c->connected());
  ASSERT_TRUE(c->Send(Request("GET", "/")));
  std::optional<Response> r = c->Read();
  ASSERT_TRUE(r);
  ExpectAnswerShape(*r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kVersions);
}

}  // namespace
}  // namespace qor::e2e
