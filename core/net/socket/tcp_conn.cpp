#include "net/socket/tcp_conn.hpp"

#include "common/buf/buffer.hpp"
#include "common/lanes.hpp"
#include "net/socket/addr_convert.hpp"

#include <boost/asio/connect.hpp>

#include <sys/socket.h>

namespace krav::net::socket {

namespace ip = boost::asio::ip;

// Every socket here is made on an io_context (the shared one or a lane).
TcpConn::TcpConn(ip::tcp::socket socket)
    : context_(&static_cast<boost::asio::io_context&>(socket.get_executor().context())) {
  boost::system::error_code ec;
  // Kept now: the peer's address is gone once the socket is closed.
  if (auto ep = socket.local_endpoint(ec); !ec) local_ = TcpAddrOf(ep);
  if (auto ep = socket.remote_endpoint(ec); !ec) remote_ = TcpAddrOf(ep);
  // Every write goes out at once, as with Go's sockets: a proxy's small
  // handshake replies and response heads must not wait for the peer's
  // delayed ACK (Nagle's algorithm).
  socket.set_option(ip::tcp::no_delay(true), ec);
  core_ = std::make_shared<Core>(std::move(socket));
}

TcpConn::TcpConn(ip::tcp::socket socket, AddrPtr local, AddrPtr remote, bool nodelay)
    : context_(&static_cast<boost::asio::io_context&>(socket.get_executor().context())),
      local_(std::move(local)),
      remote_(std::move(remote)) {
  boost::system::error_code ec;
  if (!nodelay) socket.set_option(ip::tcp::no_delay(true), ec);
  core_ = std::make_shared<Core>(std::move(socket));
}

TcpConn::~TcpConn() { core_->Close(); }

std::shared_ptr<TcpConn> TcpConn::New(ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(std::move(socket));
}

awaitable<Result<std::shared_ptr<TcpConn>>> TcpConn::Connect(AddrPort to) {
  ip::tcp::socket s(runtime::LocalContext());
  auto [ec] = co_await s.async_connect(ToTcpEndpoint(to), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return wrapf(SysError(ec), "dial tcp {}: {}", to.String(), SysError(ec));
  co_return New(std::move(s));
}

Error TcpConn::Fail(const char* op, const Error& cause) const {
  return OpError(op, "tcp", local_, remote_, cause);
}

awaitable<Result<size_t>> TcpConn::Read(std::span<uint8_t> b) {
  auto core = core_;  // the frame keeps the socket alive
  if (b.empty()) co_return size_t{0};
  for (;;) {
    ssize_t n = -1;
    int err = 0;
    if (Error e = core->Try(Dir::Read, [&](int fd) {
          n = ::recv(fd, b.data(), b.size(), 0);
          err = n < 0 ? errno : 0;
        }))
      co_return Fail("read", e);
    if (n > 0) co_return static_cast<size_t>(n);
    if (n == 0) co_return ErrEof();
    if (err == EINTR) continue;
    if (!WouldBlock(err)) co_return Fail("read", SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Read)) co_return Fail("read", e);
  }
}

awaitable<Result<size_t>> TcpConn::Write(std::span<const uint8_t> b) {
  auto core = core_;
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = -1;
    int err = 0;
    if (Error e = core->Try(Dir::Write, [&](int fd) {
          n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
          err = n < 0 ? errno : 0;
        }))
      co_return Fail("write", e);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (err == EINTR) continue;
    if (!WouldBlock(err)) co_return Fail("write", SysError(err));
    if (Error e = co_await core->WaitReady(Dir::Write)) co_return Fail("write", e);
  }
  co_return done;
}

awaitable<Status> TcpConn::ReadBuffer(buf::Buffer& b) {
  auto room = b.FreeBytes();
  if (room.empty()) co_return errorf("read buffer: no free space");
  auto n = co_await Read(room);
  if (!n.ok()) co_return n.error();
  b.Extend(*n);
  co_return Status();
}

awaitable<Status> TcpConn::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);  // released on every way out
  auto n = co_await Write(owned.Bytes());
  if (!n.ok()) co_return n.error();
  co_return Status();
}

// Not a coroutine: an idle relayed socket keeps one frame per waiting
// direction, not two. The caller holds the connection, and so the core.
awaitable<Error> TcpConn::WaitReady(Dir d) { return core_->WaitReady(d); }

Error TcpConn::MoveTo(boost::asio::io_context& ctx) {
  if (Error e = core_->MoveTo(ctx)) return Fail("move", e);
  context_.store(&ctx, std::memory_order_release);
  return Error();
}

Error TcpConn::Close() {
  if (Error e = core_->Close()) return Fail("close", e);
  return Error();
}

Error TcpConn::CloseWrite() {
  Error e = core_->Control([](ip::tcp::socket& s) {
    boost::system::error_code ec;
    s.shutdown(ip::tcp::socket::shutdown_send, ec);
    return ec ? SysError(ec) : Error();
  });
  return e ? Fail("shutdown", e) : Error();
}

Error TcpConn::SetDeadline(TimePoint t) {
  if (Error e = core_->SetDeadline(Dir::Read, t)) return Fail("set", e);
  if (Error e = core_->SetDeadline(Dir::Write, t)) return Fail("set", e);
  return Error();
}

Error TcpConn::SetReadDeadline(TimePoint t) {
  Error e = core_->SetDeadline(Dir::Read, t);
  return e ? Fail("set", e) : Error();
}

Error TcpConn::SetWriteDeadline(TimePoint t) {
  Error e = core_->SetDeadline(Dir::Write, t);
  return e ? Fail("set", e) : Error();
}

}  // namespace krav::net::socket
