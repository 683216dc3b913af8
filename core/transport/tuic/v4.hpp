// TUIC version 4: commands with a 32-bit association, a hashed token and
// a Response to every Connect; packets are never fragmented.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "transport/tuic/address.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace krav::transport::tuic::v4 {

inline constexpr uint8_t kVersion = 4;
enum CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 0xff,
};

struct CommandHead {
  uint8_t VER = kVersion;
  uint8_t TYPE = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
};

struct AuthenticateCmd {
  std::array<uint8_t, 32> TKN{};
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, AuthenticateCmd& out, Error& err);
};

struct ConnectCmd {
  Address ADDR;
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, ConnectCmd& out, Error& err);
};

// REP 0xff: the connection failed; anything else counts as taken.
struct ResponseCmd {
  uint8_t REP = 0;
  bool Ok() const { return REP != 0xff; }
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, ResponseCmd& out, Error& err);
};

struct PacketCmd {
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  std::span<const uint8_t> DATA;

  // 11 + address bytes + payload: the exact size on the wire.
  size_t BytesLen() const { return 11 + ADDR.Len + DATA.size(); }
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, PacketCmd& out, Error& err);
};

struct DissociateCmd {
  uint32_t ASSOC_ID = 0;
  void WriteTo(std::vector<uint8_t>& out) const;
  static size_t Decode(std::span<const uint8_t> b, DissociateCmd& out, Error& err);
};

Result<CommandHead> ReadCommandHead(std::span<const uint8_t> b);
Result<AuthenticateCmd> ReadAuthenticate(std::span<const uint8_t> b);
Result<ConnectCmd> ReadConnect(std::span<const uint8_t> b);
Result<ResponseCmd> ReadResponse(std::span<const uint8_t> b);
Result<PacketCmd> ReadPacket(std::span<const uint8_t> b);
Result<DissociateCmd> ReadDissociate(std::span<const uint8_t> b);

awaitable<Result<CommandHead>> ReadCommandHead(StreamConn& s);
awaitable<Result<AuthenticateCmd>> ReadAuthenticateWithHead(CommandHead head, StreamConn& s);
awaitable<Result<ConnectCmd>> ReadConnect(StreamConn& s);
awaitable<Result<ResponseCmd>> ReadResponse(StreamConn& s);
awaitable<Result<PacketCmd>> ReadPacketWithHead(CommandHead head, StreamConn& s, std::vector<uint8_t>& buf);
awaitable<Result<DissociateCmd>> ReadDissociateWithHead(CommandHead head, StreamConn& s);

// The token of a configured text: its BLAKE3 hash.
std::array<uint8_t, 32> GenTKN(std::string_view token);

// BytesLen of a packet to an IPv6 address with no data (27).
extern const size_t PacketOverheadEstimate;

}  // namespace krav::transport::tuic::v4
