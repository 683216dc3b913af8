// ShadowsocksR protocol plug-ins: above the stream cipher they cut the
// plaintext into authenticated, padded packets behind an authentication
// header, and some wrap datagrams. origin passes everything unchanged;
// auth_sha1_v4, auth_aes128_md5/sha1 and auth_chain_a/b frame it. One
// plug-in per proxy entry (holding the client identity its connections
// share), one codec per connection or UDP association.
#pragma once

#include "common/result.hpp"
#include "transport/ssr/tools.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace krav {
class StreamConn;
class DatagramConn;
}  // namespace krav

namespace krav::transport::ssr::protocol {

using tools::Bytes;

struct Base {
  // The stream cipher's key, or for no cipher the password derived to 16 bytes.
  Bytes Key;
  // The obfs overhead plus this plug-in's (PickProtocol adds its own).
  int Overhead = 0;
  std::string Param;
  // null: the system's sources.
  tools::RandomPtr Rand;
};

// One connection's framing. Encode runs on the writing task, Decode on the
// reading one; Decode takes every whole packet out of in.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual Status Encode(Bytes& out, std::span<const uint8_t> data) = 0;
  virtual Status Decode(Bytes& out, Bytes& in) = 0;
};

// One UDP association's wrapping.
class PacketCodec {
 public:
  virtual ~PacketCodec() = default;
  virtual Status EncodePacket(Bytes& out, std::span<const uint8_t> datagram) = 0;
  // The payload: a part of datagram.
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // iv: the cipher's write IV, empty for no cipher. Null for origin.
  virtual std::unique_ptr<Codec> NewCodec(Bytes iv) const = 0;
  // Null where datagrams pass unchanged.
  virtual std::unique_ptr<PacketCodec> NewPacketCodec() const { return nullptr; }

  // The connection wrappers that drive the codecs (protocol_conn.cpp).
  std::shared_ptr<krav::StreamConn> StreamConn(std::shared_ptr<krav::StreamConn> c, Bytes iv) const;
  std::shared_ptr<krav::DatagramConn> PacketConn(std::shared_ptr<krav::DatagramConn> pc) const;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// Exact names; "protocol NAME not supported" for others.
Result<ProtocolPtr> PickProtocol(const std::string& name, Base base);

// The client identity one proxy's connections share.
struct AuthID {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
};
class AuthData {
 public:
  // A new client id once the counter is 0 or past 0xFF000000; then the
  // counter moves on by one.
  AuthID Next(tools::Random& rnd);

 private:
  std::mutex mu_;
  AuthID id_;
};

// Unix time (LE32), client id, connection id (LE32).
void PutAuthData(Bytes& out, const AuthID& id, tools::Random& rnd);
// The 16-byte identity block, AES-128-CBC (zero IV) under Kdf(base64(user
// key) + salt); a and b are its two 16-bit values.
void PutEncryptedData(Bytes& out, std::span<const uint8_t> userKey, std::string_view salt, uint16_t a, uint16_t b,
                      const AuthID& id, tools::Random& rnd);
// The AES key of that block (the server half opens it with the same).
std::array<uint8_t, 16> EncryptedDataKey(std::span<const uint8_t> userKey, std::string_view salt);
// The first packet's payload length for the data (which starts with the
// destination in SOCKS5 form).
size_t GetDataLength(std::span<const uint8_t> data, tools::Random& rnd);
// The length of the SOCKS5 address (an IP: type 1 or 4) that starts a
// datagram; 0 when it does not start with a whole one.
inline size_t PacketAddrLen(std::span<const uint8_t> d) {
  size_t n = d.empty() ? 0 : d[0] == 1 ? 7 : d[0] == 4 ? 19 : 0;
  return d.size() >= n ? n : 0;
}
// Standard Base64 with padding.
std::string Base64(std::span<const uint8_t> b);

// The user key and id of the auth_aes128 and auth_chain families.
struct UserData {
  Bytes key;
  std::array<uint8_t, 4> id{};
};
// digest: the auth_aes128 variant's over the password; null for auth_chain
// (the password as it is).
UserData ParseUserData(const Base& base, std::string_view salt, Bytes (*digest)(std::string_view));

// auth_chain's padding choices, both sides alike. h is copied, not changed.
uint64_t ChainStart(uint64_t r, tools::XorShift128Plus& g);
uint64_t ChainAPadding(size_t n, std::span<const uint8_t, 16> h, tools::XorShift128Plus& g);
struct ChainBLists {
  std::vector<uint16_t> list1, list2;
};
ChainBLists ChainBSizeLists(std::span<const uint8_t> key);
uint64_t ChainBPadding(size_t n, std::span<const uint8_t, 16> h, tools::XorShift128Plus& g, const ChainBLists& lists,
                       int overhead);

// Internal constructors, for PickProtocol.
ProtocolPtr NewAuthSHA1V4(Base base);
ProtocolPtr NewAuthAES128(Base base, bool sha1);
ProtocolPtr NewAuthChain(Base base, bool b);

}  // namespace krav::transport::ssr::protocol
