// The TUIC server: QUIC connections on a socket its owner gives it, each
// dispatched by the first byte of what arrives to a version 4 handler
// (users known by tokens) or a version 5 one (users by UUID and password),
// with the authentication time enforced from the end of the handshake.
#pragma once

#include "transport/tuic/common.hpp"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krav::transport::tuic {

struct ServerOption {
  TcpHandler HandleTcpFn;
  UdpHandler HandleUdpFn;
  // The QUIC listener's certificate, key and protocols, and its settings
  // (the incoming stream limits among them: clients open unidirectional
  // streams for every command but Connect).
  struct Tls {
    std::string CertificatePEM, KeyPEM;
    std::vector<std::string> ALPN;
  } TlsConfig;
  quic::Config QuicConfig;
  std::vector<std::array<uint8_t, 32>> Tokens;             // version 4
  std::map<std::array<uint8_t, 16>, std::string> Users;  // version 5: UUID to password
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{1000};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 32;
  std::string BBRProfile;
  // Told when a connection's authentication time ran out without success.
  std::function<void()> OnAuthenticationTimeout;
};

class Server {
 public:
  // Listens on pc (accepting early, 0-RTT capable connections). A server
  // with neither tokens nor users is refused: it could authenticate no
  // one, and its connections would stay open with no time-out.
  static Result<std::shared_ptr<Server>> NewServer(ServerOption option, DatagramConnPtr pc);
  ~Server();
  // Accepts connections until the listener fails or is closed; gives its
  // error.
  awaitable<Error> Serve();
  // Closes the listener (and with its socket every connection on it);
  // blocks until the close packets are out, so call it from a thread.
  // The connections' authentication timers end with it: no option
  // callback runs after Close.
  Error Close();
  AddrPtr Addr() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace krav::transport::tuic
