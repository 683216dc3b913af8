// The server half of Hysteria2, on connections a QUIC listener accepted:
// POST /auth with a password of the table is answered 233, every other
// request 404 as a web server would (or the masquerade); after a 233 each stream that starts
// with 0x401 is a TCP connection and the datagrams are UDP sessions.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/quic/h3.hpp"
#include "transport/quic/quic.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace krav::transport::hysteria2 {

// Where a UDP session's packets go and come from (the owner's socket).
class UdpTarget {
 public:
  virtual ~UdpTarget() = default;
  virtual awaitable<Error> Send(std::span<const uint8_t> data, const std::string& address) = 0;
  struct Packet {
    std::vector<uint8_t> Data;
    std::string Address;
  };
  // The next reply; an error ends the session.
  virtual awaitable<Result<Packet>> Receive() = 0;
  virtual void Close() = 0;
};

struct ServerOptions {
  // password -> user name
  std::map<std::string, std::string> Users;
  // Our rates in bytes per second (0: none): the receive rate is told to
  // the client ("auto" when 0), the send rate caps Brutal.
  uint64_t SendBps = 0, RecvBps = 0;
  bool IgnoreClientBandwidth = false;
  bool DisableUDP = false;
  std::chrono::seconds UdpIdle{60};
  std::function<void(const quic::ConnPtr&)> UseBBR;
  // A TCP connection to address for user.
  std::function<awaitable<Result<StreamConnPtr>>(ContextPtr, std::string address, std::string user)> DialTCP;
  // A fresh UDP session's socket for user.
  std::function<awaitable<Result<std::shared_ptr<UdpTarget>>>(std::string user)> ListenUDP;
  // Answers every request that is not a successful login (a wrong
  // password too, so a prober sees only a web site); unset: 404.
  std::function<awaitable<void>(quic::H3ServerRequestPtr)> Masquerade;
};

// The QUIC settings of the server's listener (datagrams, the client's
// HTTP/3 streams, windows as the client's defaults).
quic::Config ServerQuicConfig();

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerOptions options);
  // Serves conn until it ends (its streams and datagrams on tasks of
  // their own); returns at once.
  void Serve(quic::ConnPtr conn);
  // Connections authenticated so far, and refused (tests).
  int Authenticated() const { return authed_.load(); }
  int Refused() const { return refused_.load(); }

  struct ConnState;
  // The user a password names, comparing against every entry in constant
  // time; empty when none does.
  std::string Lookup(std::string_view password) const;

 private:
  static awaitable<void> route(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs, quic::StreamPtr s);
  static awaitable<void> serveTCP(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs, quic::StreamPtr s,
                                  std::vector<uint8_t> head);
  static awaitable<void> datagrams(std::shared_ptr<Server> self, std::shared_ptr<ConnState> cs);

  void serveReady(quic::ConnPtr conn);

  ServerOptions opt_;
  struct Entry {
    uint8_t digest[32];
    std::string user;
  };
  std::vector<Entry> users_;
  std::atomic<int> authed_{0}, refused_{0};
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace krav::transport::hysteria2
