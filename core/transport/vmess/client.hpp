// The VMess client: a user ID (with its alter IDs), a security and the
// options, making connections over streams that reach a VMess server.
// alterId 0 speaks the AEAD header, alterId > 0 the legacy one.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/result.hpp"
#include "transport/vmess/header.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace krav::transport::vmess {

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  // Unix seconds; the system clock when unset.
  std::function<int64_t()> Now;
  // Fills with random bytes; the library's source when unset (tests pin it).
  std::function<void(std::span<uint8_t>)> Rand;
};

// "vmess: unsupported security type: <name>"
Error UnsupportedSecurity(std::string_view name);
// The security of a name ("auto", "none", "zero", "aes-128-cfb",
// "aes-128-gcm", "chacha20-poly1305"); auto picks AES-128-GCM.
Result<Security> ParseSecurity(std::string_view name);

class Client {
 public:
  // userId: a UUID, or any text, which names a version-5 UUID.
  static Result<std::shared_ptr<Client>> New(std::string_view userId, std::string_view security, int alterId,
                                             ClientOptions options = {});

  // dst in SOCKS5 form. The non-early forms send the header at once.
  awaitable<Result<StreamConnPtr>> DialConn(StreamConnPtr c, std::span<const uint8_t> dst) const;
  StreamConnPtr DialEarlyConn(StreamConnPtr c, std::span<const uint8_t> dst) const;
  // A UDP session to dst: one chunk per datagram.
  awaitable<Result<StreamConnPtr>> DialPacketConn(StreamConnPtr c, std::span<const uint8_t> dst) const;
  StreamConnPtr DialEarlyPacketConn(StreamConnPtr c, std::span<const uint8_t> dst) const;
  // XUDP over a mux session, to dst first.
  awaitable<Result<DatagramConnPtr>> DialXUDPPacketConn(StreamConnPtr c, AddrPtr dst,
                                                        std::array<uint8_t, 8> globalID) const;
  DatagramConnPtr DialEarlyXUDPPacketConn(StreamConnPtr c, AddrPtr dst, std::array<uint8_t, 8> globalID) const;

  // The sealed request header of a new session (tests and the above).
  std::pair<Session, std::vector<uint8_t>> NewRequest(uint8_t command, std::span<const uint8_t> vmessAddr) const;

  const Key16& ID() const { return id_; }
  const Key16& CmdKey() const { return cmdKey_; }
  const std::vector<Key16>& AlterIDs() const { return alterIDs_; }
  Security SecurityType() const { return security_; }
  uint8_t Option() const { return option_; }

 private:
  Client() = default;
  StreamConnPtr newConn(StreamConnPtr c, uint8_t command, std::span<const uint8_t> dst) const;
  void rand(std::span<uint8_t> out) const;

  Key16 id_{}, cmdKey_{};
  std::vector<Key16> alterIDs_;
  Security security_ = Security::AES128GCM;
  uint8_t option_ = kOptionChunkStream;
  ClientOptions options_;
};

}  // namespace krav::transport::vmess
