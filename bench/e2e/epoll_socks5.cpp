// The least a SOCKS5 relay can do per connection on this machine: one
// thread, one epoll set, no allocation beyond a small per-connection
// record, CONNECT to an IPv4 address only, no authentication. It exists so
// that krav_e2e_connections can show the floor of an event-loop design
// beside the core and microsocks (a thread per connection).
//
//   krav_e2e_epoll_socks5 PORT
//
// Not a proxy for any other use: it trusts its client and checks little.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kBuf = 16384;

struct Pair;

// One client and its upstream. Each side's buffer holds what was read from
// it and not yet written to the other side.
struct Side {
  int fd = -1;
  struct Pair* pair = nullptr;
  char buf[kBuf];
  size_t len = 0;  // bytes waiting in buf
  size_t off = 0;  // of them already written
  bool eof = false;
  bool shutWritten = false;  // the other side's write half closed after eof
  uint32_t armed = 0;        // the events epoll watches for
};

enum class Stage { Greeting, Request, Connecting, Relay };

struct Pair {
  Stage stage = Stage::Greeting;
  Side client;
  Side upstream;
};

int ep = -1;
// Stands in for events of a pair closed earlier in the same batch.
char droppedEvent;

void Watch(Side& s, uint32_t events, bool add) {
  if (!add && s.armed == events) return;
  s.armed = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &s;
  ::epoll_ctl(ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd, &ev);
}

void Close(Pair* p) {
  if (p->client.fd >= 0) ::close(p->client.fd);
  if (p->upstream.fd >= 0) ::close(p->upstream.fd);
  delete p;
}

Side& Other(Side& s) { return &s == &s.pair->client ? s.pair->upstream : s.pair->client; }

// Writes what from holds to its other side; false when the pair broke.
bool Flush(Side& from) {
  Side& to = Other(from);
  while (from.off < from.len) {
    ssize_t n = ::send(to.fd, from.buf + from.off, from.len - from.off, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    from.off += size_t(n);
  }
  from.len = from.off = 0;
  if (from.eof && !from.shutWritten) {
    ::shutdown(to.fd, SHUT_WR);
    from.shutWritten = true;
  }
  return true;
}

// Interest for one side in the relay: read while its buffer is empty and
// its stream open; write while the other side's buffer waits for it.
void Rearm(Side& s) {
  uint32_t want = 0;
  if (!s.eof && s.len == 0) want |= EPOLLIN;
  if (Other(s).len > Other(s).off) want |= EPOLLOUT;
  Watch(s, want, false);
}

bool Relay(Side& s, uint32_t events) {
  Pair* p = s.pair;
  if (events & EPOLLOUT) {
    if (!Flush(Other(s))) return false;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !s.eof && s.len == 0) {
    ssize_t n = ::recv(s.fd, s.buf, kBuf, 0);
    if (n < 0 && errno != EAGAIN) return false;
    if (n == 0) s.eof = true;
    if (n > 0) s.len = size_t(n);
    if (!Flush(s)) return false;
  }
  if (p->client.eof && p->upstream.eof && p->client.shutWritten && p->upstream.shutWritten) return false;
  Rearm(p->client);
  Rearm(p->upstream);
  return true;
}

bool Connected(Side& u, bool check);

bool Reply(int fd, const void* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL) == ssize_t(n); }

bool Handshake(Side& c) {
  Pair* p = c.pair;
  ssize_t n = ::recv(c.fd, c.buf + c.len, kBuf - c.len, 0);
  if (n <= 0) return n < 0 && errno == EAGAIN;
  c.len += size_t(n);
  if (p->stage == Stage::Greeting) {
    if (c.len < 2 || c.len < size_t(2 + uint8_t(c.buf[1]))) return true;
    const size_t used = 2 + uint8_t(c.buf[1]);
    if (!Reply(c.fd, "\x05\x00", 2)) return false;
    std::memmove(c.buf, c.buf + used, c.len - used);
    c.len -= used;
    p->stage = Stage::Request;
  }
  if (p->stage == Stage::Request) {
    if (c.len < 10) return true;
    if (c.buf[0] != 5 || c.buf[1] != 1 || c.buf[3] != 1) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, c.buf + 4, 4);
    std::memcpy(&to.sin_port, c.buf + 8, 2);
    std::memmove(c.buf, c.buf + 10, c.len - 10);
    c.len -= 10;
    c.off = 0;
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u < 0) return false;
    p->upstream.fd = u;
    p->upstream.pair = p;
    int one = 1;
    ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int r = ::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r < 0 && errno != EINPROGRESS) return false;
    p->stage = Stage::Connecting;
    // A loopback connect is often done at once: no turn of the loop.
    if (r == 0) {
      Watch(p->upstream, EPOLLIN, true);
      return Connected(p->upstream, false);
    }
    Watch(c, 0, false);
    Watch(p->upstream, EPOLLOUT, true);
  }
  return true;
}

bool Connected(Side& u, bool check) {
  Pair* p = u.pair;
  int err = 0;
  socklen_t len = sizeof err;
  if (check) ::getsockopt(u.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return false;
  const uint8_t ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!Reply(p->client.fd, ok, sizeof ok)) return false;
  p->stage = Stage::Relay;
  // Bytes the client sent behind its request go first.
  if (!Flush(p->client)) return false;
  Rearm(p->client);
  Rearm(p->upstream);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(std::atoi(argv[1])));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ln, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ln, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ln, &lev);
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(ep, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        for (;;) {
          int c = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* p = new Pair;
          p->client.fd = c;
          p->client.pair = p;
          Watch(p->client, EPOLLIN, true);
        }
        continue;
      }
      if (events[i].data.ptr == &droppedEvent) continue;
      Side& s = *static_cast<Side*>(events[i].data.ptr);
      Pair* p = s.pair;
      bool alive = true;
      switch (p->stage) {
        case Stage::Greeting:
        case Stage::Request:
          alive = Handshake(s);
          break;
        case Stage::Connecting:
          alive = Connected(s, true);
          break;
        case Stage::Relay:
          alive = Relay(s, events[i].events);
          break;
      }
      if (!alive) {
        // Later events of this batch may name the pair: drop them.
        for (int j = i + 1; j < n; ++j)
          if (events[j].data.ptr == &p->client || events[j].data.ptr == &p->upstream) events[j].data.ptr = &droppedEvent;
        Close(p);
      }
    }
  }
}
