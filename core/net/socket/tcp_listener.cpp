/*
 * Opens listening TCP sockets and hands out their connections to coroutines. Accept first tries a
 * nonblocking accept4 and suspends until the socket is readable when the queue is empty. A
 * listener owns one acceptor, or a group with the first in core_ and the rest in siblings_;
 * LaneListeners wraps the group's acceptors in views that share those cores. The public
 * constructors learn once what accepted sockets inherit, so Accept can often skip asking about
 * each connection.
 */
#include "net/socket/tcp_listener.hpp"

#include "common/lanes.hpp"
#include "net/socket/addr_convert.hpp"

#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::net::socket {

namespace ip = boost::asio::ip;

namespace {

// Errors about one connection that left the queue before it was taken:
// the next one is tried at once.
bool Transient(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }

}  // namespace

void TcpListener::LearnInherited() {
  auto ap = local_ ? local_->GetAddrPort() : std::nullopt;
  fixedLocal_ = ap && ap->addr.IsValid() && !ap->addr.IsUnspecified();
  int on = 0;
  socklen_t len = sizeof on;
  Error e = core_->Control([&](ip::tcp::acceptor& a) {
    return ::getsockopt(a.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? Error() : SysError(errno);
  });
  // A failed query counts as off.
  nodelay_ = !e && on != 0;
}

// ip::tcp has no default constructor, so v4 stands in until the endpoint tells the real protocol.
// The endpoint has to be read before the acceptor is moved into the core.
TcpListener::TcpListener(ip::tcp::acceptor acceptor) : protocol_(ip::tcp::v4()) {
  boost::system::error_code ec;
  if (auto ep = acceptor.local_endpoint(ec); !ec) {
    local_ = TcpAddrOf(ep);
    protocol_ = ep.protocol();
  }
  core_ = std::make_shared<Core>(std::move(acceptor));
  LearnInherited();
}

// The vector must not be empty, as front() is read unchecked. An acceptor's index is also its lane
// number.
TcpListener::TcpListener(std::vector<ip::tcp::acceptor> acceptors) : protocol_(ip::tcp::v4()) {
  boost::system::error_code ec;
  if (auto ep = acceptors.front().local_endpoint(ec); !ec) {
    local_ = TcpAddrOf(ep);
    protocol_ = ep.protocol();
  }
  core_ = std::make_shared<Core>(std::move(acceptors.front()));
  // Set for a group of one as well, so LaneListeners then gives one entry and not an empty list.
  lanes_ = true;
  for (unsigned i = 1; i < acceptors.size(); ++i)
    siblings_.emplace_back(i, std::make_shared<Core>(std::move(acceptors[i])));
  // The group's sockets are made alike: the first one speaks for them.
  LearnInherited();
}

// Builds a view: the facts are copied from the group, not asked again. lanes_ stays false, so a
// view's own LaneListeners is empty.
TcpListener::TcpListener(std::shared_ptr<Core> core, AddrPtr local, ip::tcp protocol, bool fixedLocal,
                         bool nodelay)
    : core_(std::move(core)),
      view_(true),
      local_(std::move(local)),
      protocol_(protocol),
      fixedLocal_(fixedLocal),
      nodelay_(nodelay) {}

TcpListener::~TcpListener() {
  if (view_) return;  // a lane's view: the group's own listener closes it
  core_->Close();
  for (auto& [lane, core] : siblings_) core->Close();
}

std::vector<LaneListener> TcpListener::LaneListeners() {
  if (!lanes_) return {};
  std::vector<LaneListener> out;
  // Views that share the acceptors: closing the group closes them.
  auto view = [this](std::shared_ptr<Core> core) {
    // Plain new, because make_shared cannot reach the private constructor.
    return std::shared_ptr<TcpListener>(new TcpListener(std::move(core), local_, protocol_, fixedLocal_, nodelay_));
  };
  out.push_back({asio::make_strand(runtime::LaneContext(0)), view(core_)});
  for (auto& [lane, core] : siblings_) out.push_back({asio::make_strand(runtime::LaneContext(lane)), view(core)});
  return out;
}

Error TcpListener::SetOption(int level, int name, const void* value, unsigned len) {
  auto set = [&](const std::shared_ptr<Core>& core) -> Error {
    const int fd = core->NativeHandle();
    if (fd < 0) return ErrClosed();
    return ::setsockopt(fd, level, name, value, len) == 0 ? Error() : SysError(errno);
  };
  if (Error e = set(core_)) return e;
  // Stops at the first failure; acceptors already set keep the new value.
  for (auto& [lane, core] : siblings_)
    if (Error e = set(core)) return e;
  return Error();
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(AddrPort local) {
  ip::tcp::acceptor a(runtime::IoContext());
  auto ep = ToTcpEndpoint(local);
  auto fail = [&ep](const char* step, const boost::system::error_code& ec) {
    return wrapf(SysError(ec), "listen tcp {}: {}: {}", TcpAddrOf(ep)->String(), step, SysError(ec));
  };
  boost::system::error_code ec;
  if (a.open(ep.protocol(), ec); ec) return fail("socket", ec);
  // Has to precede bind, which would otherwise refuse a port whose old connections are still in
  // TIME_WAIT.
  if (a.set_option(ip::tcp::acceptor::reuse_address(true), ec); ec) return fail("setsockopt", ec);
  // Accepted sockets inherit it.
  a.set_option(ip::tcp::no_delay(true), ec);
  // This call overwrites ec, so a refused TCP_NODELAY does not fail Listen; LearnInherited later
  // reads what took effect.
  if (a.bind(ep, ec); ec) return fail("bind", ec);
  if (a.listen(ip::tcp::acceptor::max_listen_connections, ec); ec) return fail("listen", ec);
  return std::make_shared<TcpListener>(std::move(a));
}

awaitable<Result<StreamConnPtr>> TcpListener::Accept() {
  auto core = core_;  // the frame keeps the acceptor alive
  auto fail = [this](const Error& cause) { return OpError("accept", "tcp", local_, nullptr, cause); };
  for (;;) {
    int fd = -1;
    int err = 0;
    sockaddr_storage peer{};
    // accept4 overwrites the length with the address's real size, so it is set anew on every
    // round.
    socklen_t peerLen = sizeof peer;
    // Linux does not pass a listener's O_NONBLOCK on to accepted sockets, so accept4 asks for it.
    if (Error e = core->Try(Dir::Read, [&](int lfd) {
          // The peer's address comes with the accept: no getpeername.
          fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
          err = fd < 0 ? errno : 0;
        }))
      co_return fail(e);
    if (fd >= 0) {
      // Accepted on a lane, a connection stays on it; accepted elsewhere it
      // goes to the next lane. Its task runs there (ConnStrand), and the
      // sockets it opens are made there.
      ip::tcp::socket s(runtime::OnLane() ? runtime::LocalContext() : runtime::NextLane());
      boost::system::error_code ec;
      s.assign(protocol_, fd, ec);
      // A failed assign has not taken the descriptor, so it must be closed here.
      if (ec) {
        ::close(fd);
        co_return fail(SysError(ec));
      }
      auto remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen);
      AddrPtr local = local_;
      // A wildcard listener pays for one more system call per connection to learn the address the
      // client reached.
      if (!fixedLocal_) {
        boost::system::error_code lec;
        if (auto ep = s.local_endpoint(lec); !lec) local = TcpAddrOf(ep);
        else local = nullptr;
      }
      AddrPtr remoteAddr = remote ? std::make_shared<const TcpAddr>(*remote) : nullptr;
      co_return StreamConnPtr(std::make_shared<TcpConn>(std::move(s), std::move(local), std::move(remoteAddr), nodelay_));
    }
    if (Transient(err)) continue;
    // An error such as EMFILE ends this Accept but leaves the acceptor open for another call.
    if (!WouldBlock(err)) co_return fail(SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Read)) co_return fail(e);
  }
}

// Goes on after a failure so that no acceptor stays open, and reports the first error. On a view
// siblings_ is empty, so this closes that one lane's acceptor, which the group shares.
Error TcpListener::Close() {
  Error first = core_->Close();
  for (auto& [lane, core] : siblings_)
    if (Error e = core->Close(); e && !first) first = e;
  if (first) return OpError("close", "tcp", local_, nullptr, first);
  return Error();
}

}  // namespace krav::net::socket
