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
#include <utility>
#include <vector>

namespace krav::net::socket {

class TcpListener final : public StreamListener {
 public:
  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor);
  // One acceptor per connection lane, all on one port (SO_REUSEPORT),
  // acceptor i made on lane i's io_context. Accept() takes from the first;
  // an accept loop takes from each on its own lane (LaneListeners).
  explicit TcpListener(std::vector<boost::asio::ip::tcp::acceptor> acceptors);
  ~TcpListener() override;

  // Binds (with SO_REUSEADDR) and listens. An unset IP listens on every
  // IPv4 address; port 0 picks a free port, which Addr() then tells.
  static Result<std::shared_ptr<TcpListener>> Listen(AddrPort local);

  // The next connection, a TcpConn.
  awaitable<Result<StreamConnPtr>> Accept() override;
  Error Close() override;
  AddrPtr Addr() const override { return local_; }
  std::vector<LaneListener> LaneListeners() override;
  // setsockopt(2) on every acceptor (what Linux copies to accepted
  // sockets), before the listener is shared; the first failure's error.
  Error SetOption(int level, int name, const void* value, unsigned len);

 private:
  using Core = SocketCore<boost::asio::ip::tcp::acceptor>;
  TcpListener(std::shared_ptr<Core> core, AddrPtr local, boost::asio::ip::tcp protocol, bool fixedLocal,
              bool nodelay);
  // What an accepted socket gets from its listener without asking.
  void LearnInherited();

  std::shared_ptr<Core> core_;
  // The other lanes' acceptors, with their lanes; empty for one acceptor.
  std::vector<std::pair<unsigned, std::shared_ptr<Core>>> siblings_;
  bool lanes_ = false;
  bool view_ = false;  // one lane's part of another listener
  AddrPtr local_;
  boost::asio::ip::tcp protocol_;
  // Bound to one address: every accepted socket's local end is local_.
  bool fixedLocal_ = false;
  // TCP_NODELAY set on the listening socket: Linux copies it (with the
  // keep-alive settings) to every socket it accepts.
  bool nodelay_ = false;
};

}  // namespace krav::net::socket
