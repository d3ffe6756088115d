/* The ceiling server of the load benchmark: what this machine can do per request.
 *
 * Usage: ceiling PORT   serves 127.0.0.1:PORT until killed; "ready" on stdout once listening.
 *
 * It does no HTTP work: every "\r\n\r\n" in a connection's byte stream counts as the end of one
 * request and earns one canned answer, byte for byte as long as the daemon's 401, so what is left
 * is the cost of the transport itself. Terminators split across reads are found (the matched
 * prefix carries over), and the answers to everything one read brought leave in one write, as a
 * pipelining client expects. A read that carries "\r\nConnection: close\r\n" (as wrk sends it)
 * ends the connection the way a real server does: its last answer says "Connection: close", and
 * the socket is closed as soon as that answer has gone, without waiting for the client. The
 * header is looked for only within one read, which is all the connection-per-request load needs.
 * Single-threaded, level-triggered epoll, non-blocking sockets.
 * Invariant: a connection with unsent output is not read from until that output has gone, so
 * a client that never reads cannot grow the server's memory.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kAnswer[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Date: Tue, 15 Dec 2026 11:30:42 GMT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\n"
    "X-Ratelimit-Limit: 5\r\n"
    "X-Ratelimit-Remaining: 5\r\n"
    "X-Ratelimit-Reset: 1\r\n"
    "\r\n"
    "Invalid or expired token";
/* The same answer to a request that asked for the connection to end. */
static const char kClosingAnswer[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Date: Tue, 15 Dec 2026 11:30:42 GMT\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\n"
    "X-Ratelimit-Limit: 5\r\n"
    "X-Ratelimit-Remaining: 5\r\n"
    "X-Ratelimit-Reset: 1\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Invalid or expired token";
static const char kCloseHeader[] = "\r\nConnection: close\r\n";
enum {
  kAnswerSize = sizeof kAnswer - 1,
  kClosingAnswerSize = sizeof kClosingAnswer - 1,
  kReadSize = 64 * 1024
};

/* One per file descriptor. pending is non-NULL only while a write fell short. */
struct conn {
  unsigned matched; /* bytes of "\r\n\r\n" matched at the end of the stream so far */
  char* pending;
  size_t pending_size, pending_sent;
  int close_after; /* close once `pending` has gone */
};

static struct conn* conns;
static size_t conn_capacity;
static int epfd;
static char* out; /* the batch of answers for one read, grown on demand */
static size_t out_capacity;

static void die(const char* what) {
  perror(what);
  exit(1);
}

/* Counts complete terminators in p[0..n), carrying a partial match across calls. */
static size_t count_ends(struct conn* c, const char* p, size_t n) {
  static const char kEnd[] = "\r\n\r\n";
  const char* end = p + n;
  unsigned s = c->matched;
  size_t found = 0;
  while (p < end) {
    if (s == 0) {
      const char* cr = memchr(p, '\r', (size_t)(end - p));
      if (cr == NULL) break;
      p = cr + 1;
      s = 1;
      continue;
    }
    if (*p == kEnd[s]) {
      if (++s == 4) {
        ++found;
        s = 0;
      }
    } else {
      s = *p == '\r' ? 1 : 0;
    }
    ++p;
  }
  c->matched = s;
  return found;
}

static void drop(int fd) {
  struct conn* c = &conns[fd];
  free(c->pending);
  memset(c, 0, sizeof *c);
  close(fd); /* also removes fd from the epoll set */
}

static void want(int fd, unsigned events) {
  struct epoll_event ev = {.events = events, .data.fd = fd};
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) < 0) die("epoll_ctl");
}

/* Sends what a short write left; returns 0 when all of it is gone, -1 on a dead peer. */
static int flush_pending(int fd) {
  struct conn* c = &conns[fd];
  while (c->pending_sent < c->pending_size) {
    ssize_t w =
        send(fd, c->pending + c->pending_sent, c->pending_size - c->pending_sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 1;
      return -1;
    }
    c->pending_sent += (size_t)w;
  }
  free(c->pending);
  c->pending = NULL;
  c->pending_size = c->pending_sent = 0;
  return 0;
}

static void on_readable(int fd) {
  static char in[kReadSize];
  struct conn* c = &conns[fd];
  ssize_t r = recv(fd, in, sizeof in, 0);
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
    drop(fd);
    return;
  }
  if (r < 0) return;
  size_t n = count_ends(c, in, (size_t)r);
  if (n == 0) return;
  const int closing = memmem(in, (size_t)r, kCloseHeader, sizeof kCloseHeader - 1) != NULL;
  size_t size = n * kAnswerSize + (closing ? kClosingAnswerSize - kAnswerSize : 0);
  if (size > out_capacity) {
    out = realloc(out, size);
    if (out == NULL) die("realloc");
    out_capacity = size;
  }
  for (size_t i = 0; i + 1 < n; ++i) memcpy(out + i * kAnswerSize, kAnswer, kAnswerSize);
  if (closing) {
    memcpy(out + (n - 1) * kAnswerSize, kClosingAnswer, kClosingAnswerSize);
  } else {
    memcpy(out + (n - 1) * kAnswerSize, kAnswer, kAnswerSize);
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t w = send(fd, out + sent, size - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      drop(fd);
      return;
    }
    sent += (size_t)w;
  }
  if (sent == size) {
    if (closing) drop(fd);
    return;
  }
  c->close_after = closing;
  c->pending = malloc(size - sent);
  if (c->pending == NULL) die("malloc");
  memcpy(c->pending, out + sent, size - sent);
  c->pending_size = size - sent;
  c->pending_sent = 0;
  want(fd, EPOLLOUT);
}

static void on_listener(int lfd) {
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EMFILE || errno == ENFILE) return;
      die("accept4");
    }
    if ((size_t)fd >= conn_capacity) {
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  /* Indexed by descriptor; calloc'd pages stay untouched until a connection uses them. */
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) < 0) die("getrlimit");
  conn_capacity = nofile.rlim_cur == RLIM_INFINITY ? 1u << 20 : (size_t)nofile.rlim_cur;
  conns = calloc(conn_capacity, sizeof *conns);
  if (conns == NULL) die("calloc");

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) < 0) die("bind");
  if (listen(lfd, 65535) < 0) die("listen");

  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) die("epoll_create1");
  struct epoll_event lev = {.events = EPOLLIN, .data.fd = lfd};
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev) < 0) die("epoll_ctl");
  printf("ready 127.0.0.1:%d\n", port);
  fflush(stdout);

  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epfd, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      unsigned ev = events[i].events;
      if (fd == lfd) {
        on_listener(lfd);
      } else if (ev & EPOLLOUT) {
        int left = flush_pending(fd);
        if (left < 0 || (left == 0 && conns[fd].close_after)) {
          drop(fd);
        } else if (left == 0) {
          want(fd, EPOLLIN);
        }
      } else if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        on_readable(fd);
      }
    }
  }
}
