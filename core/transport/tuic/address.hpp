// TUIC's address field, the text of its command types, and the decoding
// shape both versions' commands share: functions that tell how many bytes
// they need, so a datagram is decoded in place and a stream read in as
// many steps as the command's variable parts ask for. No coroutines here.
#pragma once

#include "common/error.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::tuic {

// QUIC application codes of a TUIC close.
inline constexpr uint64_t kCodeForceClose = 0xfffffff0;
inline constexpr uint64_t kCodeAuthenticationFailed = 0xfffffff1;
inline constexpr uint64_t kCodeAuthenticationTimeout = 0xfffffff2;

inline constexpr uint8_t kAddrDomain = 0x00, kAddrIPv4 = 0x01, kAddrIPv6 = 0x02, kAddrNone = 0xff;

// The text form of a command type ("UnknowCommand: 0x6" for no command).
std::string CommandTypeText(uint8_t type);
// "error command type: %s" for a reader that met another command.
Error ErrCommandType(uint8_t type);

// TYPE, ADDR (a domain keeps its length byte first) and PORT. Version 5's
// type 0xff has neither address nor port; every other type has a port.
struct Address {
  uint8_t Type = kAddrDomain;
  uint16_t Len = 0;
  std::array<uint8_t, 256> Addr;  // the first Len bytes are the address
  uint16_t Port = 0;
  bool HasPort = true;

  Address() = default;
  // Copies only the bytes in use: packets are copied on every fragment.
  Address(const Address& o) : Type(o.Type), Len(o.Len), Port(o.Port), HasPort(o.HasPort) { copyAddr(o); }
  Address& operator=(const Address& o) {
    Type = o.Type;
    Len = o.Len;
    Port = o.Port;
    HasPort = o.HasPort;
    copyAddr(o);
    return *this;
  }

  std::span<const uint8_t> Bytes() const { return {Addr.data(), Len}; }
  size_t WireLen() const { return 1 + Len + (HasPort ? 2 : 0); }
  void WriteTo(std::vector<uint8_t>& out) const;
  // The same into p, which holds WireLen() bytes; past them.
  uint8_t* Put(uint8_t* p) const;
  // "host:port", "1.2.3.4:80", "[::1]:53"; another length: an invalid address.
  std::string String() const;
  // The ADDR bytes as the IP and PORT; no zone.
  std::shared_ptr<const UdpAddr> UDPAddr() const;
  // SOCKS5 form: type 3, 1 or 4 (0 for any other), ADDR, port.
  std::vector<uint8_t> SocksAddr() const;

  static Address None();

 private:
  void copyAddr(const Address& o) {
    // IP addresses (the usual case) as one fixed-size move, not a call;
    // of their own size, as a wider load just after the decoder's store
    // of them would stall on it.
    if (o.Len == 4)
      std::memcpy(Addr.data(), o.Addr.data(), 4);
    else if (o.Len == 16)
      std::memcpy(Addr.data(), o.Addr.data(), 16);
    else if (o.Len != 0)
      std::memcpy(Addr.data(), o.Addr.data(), o.Len);
  }
};

// A host name gives a domain, else an IPv4 destination 4 bytes, else any
// other valid one 16; neither: the domain of no letters. A name longer
// than the length byte can say is refused.
Result<Address> NewAddress(const Metadata& m);
// IPv4-mapped addresses as IPv4; an invalid address: IPv6 with no bytes.
Address NewAddressAddrPort(const AddrPort& ap);
// From an IP and port, else the text as IP and port, else the text as a
// host and port.
Result<Address> NewAddressNetAddr(const AddrPtr& addr);

// Decoding: the bytes b start a command. Gives the count the command takes
// when b holds it all (out set), or a larger count when b must grow to that
// many bytes first; err for bytes that are not the command asked for.
using Decoder = std::function<size_t(std::span<const uint8_t> b, Error& err)>;
// An address at b (v5: type 0xff carries no port).
size_t DecodeAddress(std::span<const uint8_t> b, bool v5, Address& out);

// Runs decode over a whole datagram: the end of data is "EOF" when b is
// empty, else "unexpected EOF".
Status DecodeAll(std::span<const uint8_t> b, const Decoder& decode);
}  // namespace krav::transport::tuic
