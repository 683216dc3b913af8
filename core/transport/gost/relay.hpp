// The gost relay protocol, client side: a request (version 1, flags, the
// features user authentication, target address and network, each typed and
// length-prefixed), a status answer, then the payload (TCP) or datagrams
// each behind a 2-byte length (UDP). The connection to the relay server may
// run over TLS and inside the one-stream smux session of the gost plug-in.
#pragma once

#include "common/conn.hpp"
#include "transport/tls/tls.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::gost {

inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kFlagConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x80;
inline constexpr uint8_t kFeatureUserAuth = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0;
inline constexpr uint16_t kNetworkUDP = 1;
inline constexpr size_t kMaxDatagram = 65535;

struct Request {
  uint8_t flags = kFlagConnect;
  std::optional<std::string> target;  // "host:port"; none in forward mode
  uint16_t network = kNetworkTCP;
  std::string username, password;
};
// The request's bytes: the 4-byte header, then each feature.
Result<std::vector<uint8_t>> EncodeRequest(const Request& r);
awaitable<Status> WriteRequest(StreamConn& c, const Request& r);

// The status's name in the table ("unknown" beyond it).
std::string_view StatusName(uint8_t status);
// Checks the 4-byte head of an answer; the feature bytes that follow.
Result<size_t> ParseResponseHead(std::span<const uint8_t> head);
awaitable<Status> ReadResponse(StreamConn& c);

// Datagrams of one association, each behind its 2-byte length, all to the
// bound target (a datagram for any other is refused).
class RelayPacketConn final : public DatagramConn {
 public:
  RelayPacketConn(StreamConnPtr c, std::string target, AddrPtr targetAddr)
      : c_(std::move(c)), target_(std::move(target)), targetAddr_(std::move(targetAddr)) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;

  Error Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  StreamConnPtr c_;
  std::string target_;
  AddrPtr targetAddr_;
  AsyncMutex writeMu_;
  std::vector<uint8_t> rbuf_;
};

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

class RelayDialer {
 public:
  RelayDialer(std::shared_ptr<Dialer> dialer, RelayOption option)
      : dialer_(std::move(dialer)), option_(std::move(option)) {}

  // A TCP connection to address through the relay server.
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address);
  // A UDP association to destination through the relay server.
  awaitable<Result<std::shared_ptr<RelayPacketConn>>> ListenPacket(ContextPtr ctx, std::string network,
                                                                   AddrPort destination);

  const RelayOption& Option() const { return option_; }

 private:
  awaitable<Result<StreamConnPtr>> connect(ContextPtr ctx);

  std::shared_ptr<Dialer> dialer_;
  RelayOption option_;
};

}  // namespace krav::transport::gost
