// A TCP listener on the process io_context.
//
// Accept gives plain TcpConn sockets. Close may come from any thread: a
// pending Accept then fails with an error that Is(ErrClosed()), as does every
// later one. The acceptor shares SocketCore with the connections, so its
// descriptor is never touched beside a Close.
#pragma once

#include "common/conn.hpp"
#include "net/socket/socket_core.hpp"
#include "net/socket/tcp_conn.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace krav::net::socket {

class TcpListener final : public StreamListener {
 public:
  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor);
  ~TcpListener() override;

  // Binds (with SO_REUSEADDR) and listens. An unset IP listens on every
  // IPv4 address; port 0 picks a free port, which Addr() then tells.
  static Result<std::shared_ptr<TcpListener>> Listen(AddrPort local);

  // The next connection, a TcpConn.
  awaitable<Result<StreamConnPtr>> Accept() override;
  Error Close() override;
  AddrPtr Addr() const override { return local_; }

 private:
  using Core = SocketCore<boost::asio::ip::tcp::acceptor>;

  std::shared_ptr<Core> core_;
  AddrPtr local_;
  boost::asio::ip::tcp protocol_;
};

}  // namespace krav::net::socket
