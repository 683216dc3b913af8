// What the OpenVPN handshake exchanges inside TLS: the key method 2
// records, the data keys from OpenVPN's PRF, the push reply, and the
// keep-alive message. Plain code, no I/O.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"
#include "transport/openvpn/codec.hpp"
#include "transport/openvpn/data_channel.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::openvpn {

struct KeySource {
  std::array<uint8_t, 48> PreMaster{};
  std::array<uint8_t, 32> Random1{};
  std::array<uint8_t, 32> Random2{};
};
struct KeySource2 {
  KeySource Client, Server;
};

struct KeyMethod2Record {
  KeySource2 Sources;
  std::string Options, Username, Password, PeerInfo;

  Result<std::vector<uint8_t>> MarshalClient() const;
};

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string username,
                                                   std::string password);
// consumed, when given, gets the record's length.
Result<KeyMethod2Record> ParseServerKeyMethod2Record(std::span<const uint8_t> b, size_t* consumed = nullptr);
struct OpenVPNString {
  std::string text;
  size_t next = 0;
};
Result<OpenVPNString> readOpenVPNString(std::span<const uint8_t> b, size_t offset);
const Error& ErrOpenVPNStringTruncated();

Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLen, const KeySource2& sources, const SessionID& own,
                                            const SessionID& server);
// TLS 1.0's PRF (P_MD5 xor P_SHA-1), as OpenVPN keys its data channel.
Result<std::vector<uint8_t>> openvpnPRF(std::span<const uint8_t> secret, std::string_view label,
                                        std::initializer_list<std::span<const uint8_t>> seed, size_t length);

struct PushReply {
  std::string Raw;
  std::vector<IpPrefix> Prefixes;
  std::vector<IpPrefix> Routes;
  std::vector<IpAddr> DNS;
  uint32_t PeerID = kNoPeerID;
  bool Redirect = false;
  bool BlockIPv6 = false;
};

Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
Result<IpPrefix> parseIPv4Ifconfig(std::string_view address, std::string_view mask);
Result<IpPrefix> parseIPv4Route(std::string_view network, std::string_view mask);
bool ipv4MaskSize(std::string_view mask, int& bits);

// The OpenVPN keep-alive message, the whole plaintext of a data packet.
extern const std::array<uint8_t, 16> kPingMessage;

// Monotonic nanoseconds since the package's time base (start-up less an
// hour), as lastSend and lastReceive hold them.
int64_t MonoNanos();

}  // namespace krav::transport::openvpn
