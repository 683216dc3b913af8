// The client half of Hysteria version 1: one QUIC connection to the
// server, authenticated by the hello on its first stream, then one stream
// per proxied TCP connection or UDP association and QUIC datagrams for the
// UDP payloads. A connection that cannot open a stream for a lasting
// reason is replaced once; the replaced one is closed (code 0).
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/result.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/hysteria/wire.hpp"
#include "transport/quic/quic.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace krav::transport::hysteria {

inline constexpr size_t kUdpQueueSize = 1024;

// How the client reaches the network on each call (the adapter builds one
// from its dialer).
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual ContextPtr Context() = 0;
  // An unconnected UDP socket suited to reach remote.
  virtual awaitable<Result<DatagramConnPtr>> ListenPacket(AddrPtr remote) = 0;
  // "host:port" resolved to a UDP address.
  virtual awaitable<Result<AddrPtr>> RemoteAddr(std::string hostport) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

struct DialSettings {
  std::string Protocol;  // "", "udp", "wechat-video"
  std::string Server;    // "host:port"
  std::string Ports;     // port list for hopping; empty: none
  component::tls::ConfigPtr Tls;
  quic::Config Quic;
  ObfuscatorPtr Obfs;  // may be null
  std::chrono::milliseconds HopInterval{10000};
};
// The QUIC connection over the packet connection the protocol asks for;
// "faketcp is not supported on this platform", "unsupported protocol: %s".
awaitable<Result<quic::ConnPtr>> QUICDial(const DialSettings& s, PacketDialerPtr pd);

struct ClientOptions {
  uint64_t SendBps = 0, RecvBps = 0;
  std::string Auth;
  // A controller for a connection from the server's receive rate; unset:
  // the QUIC layer's own.
  std::function<Result<quic::CongestionControllerPtr>(uint64_t bps)> Congestion;
  bool FastOpen = false;
  // One connection to the server (QUICDial in production).
  std::function<awaitable<Result<quic::ConnPtr>>(PacketDialerPtr)> Dial;
};

class UDPConn {
 public:
  virtual ~UDPConn() = default;
  struct Packet {
    std::vector<uint8_t> Data;
    std::string Address;  // "host:port", IPv6 hosts in brackets
  };
  virtual awaitable<Result<Packet>> ReadFrom(ContextPtr ctx) = 0;
  virtual Error WriteTo(std::span<const uint8_t> data, const std::string& address) = 0;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(ClientOptions o);
  ~Client();
  awaitable<Result<StreamConnPtr>> DialTCP(std::string host, uint16_t port, PacketDialerPtr pd);
  awaitable<Result<UDPConnPtr>> DialUDP(PacketDialerPtr pd);
  Error Close();

  // Connections made so far, and whether the current one lives (tests).
  int Connects() const;
  bool Connected() const;
  // The rate the last controller was made for (tests).
  uint64_t LastCongestionRate() const;

  struct Session;
  struct Queue;

 private:
  explicit Client(ClientOptions o) : opt_(std::move(o)) {}
  awaitable<Result<std::shared_ptr<Session>>> connect(PacketDialerPtr pd);
  awaitable<Result<std::pair<std::shared_ptr<Session>, quic::StreamPtr>>> openStream(PacketDialerPtr pd);
  static awaitable<void> receive(std::shared_ptr<Client> self, std::shared_ptr<Session> s);

  ClientOptions opt_;
  AsyncMutex reconnectMu_;
  mutable std::mutex mu_;  // over the fields below, never across a suspension
  std::shared_ptr<Session> session_;
  bool closed_ = false;
  int connects_ = 0;
  uint64_t lastRate_ = 0;
  Defragger defrag_;  // fed by the current connection's receive task only
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace krav::transport::hysteria
