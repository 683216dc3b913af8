// The client half of Hysteria2: one QUIC connection to the server (dialed
// again once it ended), authenticated by POST /auth over HTTP/3 and then
// carrying a bidirectional stream per TCP connection and datagrams for
// the UDP sessions. The rate exchange picks the sender: Brutal at the
// lower of our upload rate and the server's receive rate, BBR (the
// owner's hook) when the server says "auto" or we know no rate.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/hysteria2/wire.hpp"
#include "transport/quic/h3.hpp"
#include "transport/quic/quic.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace krav::transport::hysteria2 {

inline constexpr uint64_t kDefaultStreamWindow = 8388608;
inline constexpr uint64_t kDefaultConnWindow = 20971520;
inline constexpr size_t kDefaultUdpMtu = 1197;
inline constexpr int kAuthOk = 233;

// The QUIC settings the client dials with: its own defaults where the
// owner left a value 0 (windows, idle 30 s, keep-alive 10 s), datagrams on.
quic::Config ClientQuicConfig(uint64_t initialStreamWindow, uint64_t maxStreamWindow, uint64_t initialConnWindow,
                              uint64_t maxConnWindow);

struct ClientOptions {
  std::string Password;
  uint64_t SendBps = 0, RecvBps = 0;  // 0: not given
  quic::Config Quic = ClientQuicConfig(0, 0, 0, 0);
  // Opens a QUIC connection to the server (TLS with ALPN "h3" unless the
  // owner set others) over the socket it chooses.
  std::function<awaitable<Result<quic::ConnPtr>>(ContextPtr, quic::Config)> Dial;
  // A connection to run under BBR.
  std::function<void(const quic::ConnPtr&)> UseBBR;
  size_t UdpMtu = kDefaultUdpMtu;
  bool DisableUDP = false;
};

class UdpSession;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();
  // A proxied TCP connection to address ("host:port"): the server's OK
  // read, so a refused target fails here with the server's message.
  awaitable<Result<StreamConnPtr>> DialTCP(ContextPtr ctx, std::string address);
  awaitable<Result<std::shared_ptr<UdpSession>>> ListenUDP(ContextPtr ctx);
  // Closes the connection with reason; later calls dial anew.
  Error CloseWithError(std::string reason);

  // What the last authentication learned (tests).
  struct AuthInfo {
    bool UDP = false;
    bool ServerAuto = false;
    uint64_t ServerRx = 0;
    uint64_t BrutalRate = 0;  // 0: BBR
  };
  AuthInfo LastAuth() const;

  struct State;

 private:
  explicit Client(ClientOptions o);
  awaitable<Result<std::shared_ptr<State>>> connection(ContextPtr ctx);
  static awaitable<void> receiveDatagrams(std::shared_ptr<Client> self, std::shared_ptr<State> st);
  friend class UdpSession;

  ClientOptions opt_;
  AsyncMutex dialMu_;
  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
  AuthInfo auth_;
  std::map<uint32_t, std::weak_ptr<UdpSession>> sessions_;
  uint32_t nextSession_ = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// One UDP session: packets to and from any address over the client's
// connection (the one it was made on; it fails once that ends).
class UdpSession {
 public:
  UdpSession(std::shared_ptr<Client> client, std::shared_ptr<Client::State> st, uint32_t id);
  ~UdpSession();
  // address "host:port"; a packet too large for 255 fragments fails.
  Error Send(std::span<const uint8_t> data, const std::string& address);
  struct Packet {
    std::vector<uint8_t> Data;
    std::string Address;
  };
  awaitable<Result<Packet>> Receive(ContextPtr ctx);
  void Close();
  uint32_t ID() const { return id_; }

  // The client's receive loop hands packets over here.
  void Deliver(Packet p);
  void Fail(Error e);

 private:
  friend class Client;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Client::State> st_;
  uint32_t id_;
  std::atomic<uint16_t> packetID_{0};
  std::mutex mu_;
  std::deque<Packet> queue_;
  Error err_;
  bool closed_ = false;
  AsyncSemaphore ready_{0};
};
using UdpSessionPtr = std::shared_ptr<UdpSession>;

}  // namespace krav::transport::hysteria2
