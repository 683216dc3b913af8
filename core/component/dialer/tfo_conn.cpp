/*
 * Puts off connecting until the first read or write, so that the first write's bytes can go to the
 * dial function as early data. Read and Write use the stored connection if there is one, and
 * otherwise go through EnsureDialed, where one coroutine dials while the others wait for its
 * result. mu_ guards the stored connection together with the closed mark and is held only for
 * short steps, while dialing_ stays held across the awaited dial.
 */
#include "component/dialer/tfo_conn.hpp"

#include "net/deadline/pipe.hpp"

namespace krav::component::dialer {

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF", ErrorKind::Eof));
  return e;
}

tfoConn::tfoConn(ContextPtr ctx, CancelFunc cancel, DialFunc dialFn)
    : cancel(std::move(cancel)), ctx(std::move(ctx)), dialFn(std::move(dialFn)) {}

// No read, write or dial can be pending here, because each holds a shared reference to the object
// while it runs.
tfoConn::~tfoConn() { (void)Close(); }

StreamConnPtr tfoConn::Current() const {
  std::lock_guard l(mu_);
  return Conn;
}

awaitable<Status> tfoConn::Dial(std::vector<uint8_t> earlyData) {
  auto self = shared_from_this();
  auto r = co_await dialFn(ctx, std::move(earlyData));
  if (!r.ok()) co_return r.error();
  {
    // Close sets the mark and reads Conn under the same lock. So either Close finds the new
    // connection and closes it, or this code finds the mark and closes it below.
    std::lock_guard l(mu_);
    if (!closed.load()) {
      Conn = *r;
      co_return Status();
    }
  }
  // Closed while dialing: the new connection has no owner.
  (*r)->Close();
  co_return net::deadline::ErrClosedPipe();
}

awaitable<Status> tfoConn::EnsureDialed(std::vector<uint8_t> earlyData, bool* dialedHere) {
  auto self = shared_from_this();
  auto guard = co_await dialing_.Lock();
  // Checked again once the lock is held, since the previous holder may have connected. If its dial
  // failed, Conn is still null and this caller dials anew.
  if (Current()) co_return Status();
  if (closed.load()) co_return net::deadline::ErrClosedPipe();
  *dialedHere = true;
  co_return co_await Dial(std::move(earlyData));
}

awaitable<Result<size_t>> tfoConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  if (closed.load()) co_return net::deadline::ErrClosedPipe();
  auto conn = Current();
  if (!conn) {
    bool dialedHere = false;
    std::vector<uint8_t> noData;
    Status s = co_await EnsureDialed(std::move(noData), &dialedHere);
    if (!s.ok()) {
      // Close also cancels the dial, so the closed mark is tested before ctx; otherwise a local
      // close would be reported as an unexpected EOF.
      if (closed.load()) co_return net::deadline::ErrClosedPipe();
      if (ctx->Done()) co_return ErrUnexpectedEOF();
      co_return s.error();
    }
    conn = Current();
  }
  co_return co_await conn->Read(b);
}

awaitable<Result<size_t>> tfoConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (closed.load()) co_return net::deadline::ErrClosedPipe();
  auto conn = Current();
  if (!conn) {
    bool dialedHere = false;
    std::vector<uint8_t> early(b.begin(), b.end());
    Status s = co_await EnsureDialed(std::move(early), &dialedHere);
    if (!s.ok()) co_return closed.load() ? net::deadline::ErrClosedPipe() : s.error();
    // Writing b again here would send it twice. A writer that only waited for another's dial has
    // dialedHere false, so its early copy was dropped and b goes out below.
    if (dialedHere) co_return b.size();  // the data went with the connection request
    conn = Current();
  }
  co_return co_await conn->Write(b);
}

Error tfoConn::Close() {
  StreamConnPtr conn;
  {
    std::lock_guard l(mu_);
    closed.store(true);
    conn = Conn;
  }
  if (cancel) cancel(Error());
  if (conn) return conn->Close();
  return Error();
}

Error tfoConn::CloseWrite() {
  if (auto conn = Current()) return conn->CloseWrite();
  return ErrCloseWriteUnsupported();
}

AddrPtr tfoConn::LocalAddr() const {
  if (auto conn = Current()) return conn->LocalAddr();
  return std::make_shared<const TcpAddr>();
}

AddrPtr tfoConn::RemoteAddr() const {
  if (auto conn = Current()) return conn->RemoteAddr();
  return std::make_shared<const TcpAddr>();
}

Error tfoConn::SetDeadline(TimePoint t) {
  if (Error e = SetReadDeadline(t)) return e;
  return SetWriteDeadline(t);
}

Error tfoConn::SetReadDeadline(TimePoint t) {
  if (auto conn = Current()) return conn->SetReadDeadline(t);
  return Error();
}

Error tfoConn::SetWriteDeadline(TimePoint t) {
  if (auto conn = Current()) return conn->SetWriteDeadline(t);
  return Error();
}

}  // namespace krav::component::dialer
