// A TCP stream over an Asio socket that is already connected, with
// TCP_NODELAY set.
//
// A TcpConn is a "plain system socket": nothing sits between its bytes and
// the kernel, so the relay may splice(2) between two of them through
// NativeHandle(). Deadlines, Close from any thread and the error forms are
// those of SocketCore.
#pragma once

#include "common/conn.hpp"
#include "net/socket/socket_core.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <utility>

namespace krav::net::socket {

class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  // A socket whose ends are known (accepted by a listener that knows both,
  // or dialled): no getsockname or getpeername; nodelay tells that
  // TCP_NODELAY came with it from the listening socket.
  TcpConn(boost::asio::ip::tcp::socket socket, AddrPtr local, AddrPtr remote, bool nodelay);
  ~TcpConn() override;

  static std::shared_ptr<TcpConn> New(boost::asio::ip::tcp::socket socket);
  // A plain connect on the caller's lane (else the shared io_context), for tests and tools; the
  // dialer makes the core's outbound sockets.
  static awaitable<Result<std::shared_ptr<TcpConn>>> Connect(AddrPort to);

  // Returns what one receive gave; the end of the stream is ErrEof().
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Writes all of b.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  // Idempotent, from any thread; pending I/O fails with ErrClosed().
  Error Close() override;
  // shutdown(SHUT_WR): the peer reads the end of the stream.
  Error CloseWrite() override;

  AddrPtr LocalAddr() const override { return local_; }
  AddrPtr RemoteAddr() const override { return remote_; }

  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The io_context the socket belongs to: its readiness completes there.
  boost::asio::io_context& Context() const { return *context_.load(std::memory_order_acquire); }
  // Moves the socket to ctx (a lane), for a connection whose reader moved
  // there: each wait then wakes one thread, not the old lane's and then the
  // reader's. Pending waits wait again on ctx; nothing is lost.
  Error MoveTo(boost::asio::io_context& ctx);

  // Read waits begun so far (SocketCore::WaitsBegun), for tests.
  uint64_t ReadWaitsBegun() const { return core_->WaitsBegun(socket::Dir::Read); }

  // The socket's descriptor for zero-copy paths; -1 once closed. The caller
  // must not close it nor keep it beyond the connection.
  int NativeHandle() const { return core_->NativeHandle(); }

  // For zero-copy paths on the descriptor. TryNative runs f(fd) under the
  // guard of Read and Write, unless the socket is closed or the direction's
  // deadline has passed (ErrClosed() or ErrTimeout()); f must not block and
  // must not keep fd. WaitReady waits for readiness as Read and Write do:
  // no error means "try again"; the caller keeps the connection alive until
  // it returns. OpFailure gives an error of op in the
  // socket's own form ("read tcp a->b: ...").
  template <class F>
  Error TryNative(Dir d, F&& f) {
    return core_->Try(d, std::forward<F>(f));
  }
  awaitable<Error> WaitReady(Dir d);
  Error OpFailure(const char* op, const Error& cause) const { return Fail(op, cause); }

 private:
  using Core = SocketCore<boost::asio::ip::tcp::socket>;
  Error Fail(const char* op, const Error& cause) const;

  std::shared_ptr<Core> core_;
  std::atomic<boost::asio::io_context*> context_;
  AddrPtr local_;
  AddrPtr remote_;
};

}  // namespace krav::net::socket
