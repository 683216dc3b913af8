/*
 * Converts TUIC's address field between its in-memory form, its wire bytes, its text and the
 * SOCKS5 form. The builders set Type, Addr, Len and Port together, and Put and WriteTo serialise
 * exactly what those say. DecodeAddress goes the other way and reports how many bytes it needs, so
 * one function serves datagrams through DecodeAll and streams that grow their buffer step by step.
 */
#include "transport/tuic/address.hpp"

#include "net/conn/io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::tuic {

std::string CommandTypeText(uint8_t type) {
  switch (type) {
    case 0x00: return "Authenticate";
    case 0x01: return "Connect";
    case 0x02: return "Packet";
    case 0x03: return "Dissociate";
    case 0x04: return "Heartbeat";
    case 0xff: return "Response";
    default: return fmt::format("UnknowCommand: {:#x}", type);
  }
}

Error ErrCommandType(uint8_t type) { return errorf("error command type: {}", CommandTypeText(type)); }

// The offset is taken before the resize, which may move the buffer, and Put then fills exactly the
// WireLen() bytes added.
void Address::WriteTo(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + WireLen());
  Put(out.data() + at);
}

// The port goes out high byte first: 443 (0x01bb) becomes 01 bb.
uint8_t* Address::Put(uint8_t* p) const {
  *p++ = Type;
  if (!HasPort) return p;
  std::memcpy(p, Addr.data(), Len);
  p += Len;
  *p++ = uint8_t(Port >> 8);
  *p++ = uint8_t(Port);
  return p;
}

namespace {
std::optional<IpAddr> ipOf(const Address& a) {
  if (a.Len == 4 || a.Len == 16) return IpAddr::FromBytes(a.Addr.data(), a.Len);
  return std::nullopt;
}
}  // namespace

std::string Address::String() const {
  // Domains are handled before ipOf, which looks only at Len: "a.b" with its length byte also has
  // Len 4.
  if (Type == kAddrDomain && Len >= 1) {
    std::string host(reinterpret_cast<const char*>(Addr.data() + 1), Len - 1);
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, Port);
    return fmt::format("{}:{}", host, Port);
  }
  if (auto ip = ipOf(*this)) return AddrPort{*ip, Port}.String();
  return AddrPort{IpAddr(), Port}.String();
}

std::shared_ptr<const UdpAddr> Address::UDPAddr() const {
  auto ip = ipOf(*this);
  return std::make_shared<UdpAddr>(ip ? *ip : IpAddr(), Port);
}

std::vector<uint8_t> Address::SocksAddr() const {
  std::vector<uint8_t> out;
  out.reserve(Len + 3);
  switch (Type) {
    case kAddrDomain: out.push_back(3); break;
    case kAddrIPv4: out.push_back(1); break;
    case kAddrIPv6: out.push_back(4); break;
    default: out.push_back(0);
  }
  out.insert(out.end(), Addr.begin(), Addr.begin() + Len);
  out.push_back(uint8_t(Port >> 8));
  out.push_back(uint8_t(Port));
  return out;
}

Address Address::None() {
  Address a;
  a.Type = kAddrNone;
  a.HasPort = false;
  return a;
}

Result<Address> NewAddress(const Metadata& m) {
  Address a;
  a.Port = m.DstPort;
  if (!m.Host.empty()) {
    // Keeps the length byte from wrapping and the copy inside Addr, which has room for that byte
    // and 255 more.
    if (m.Host.size() > 255) return errorf("tuic: host name of {} bytes is longer than 255", m.Host.size());
    a.Type = kAddrDomain;
    a.Addr[0] = uint8_t(m.Host.size());
    std::memcpy(a.Addr.data() + 1, m.Host.data(), m.Host.size());
    a.Len = uint16_t(m.Host.size() + 1);
  } else if (m.DstIP.IsValid() && m.DstIP.Is4()) {
    a.Type = kAddrIPv4;
    auto b = m.DstIP.As4();
    std::memcpy(a.Addr.data(), b.data(), 4);
    a.Len = 4;
  } else if (m.DstIP.IsValid()) {
    a.Type = kAddrIPv6;
    auto b = m.DstIP.As16();
    std::memcpy(a.Addr.data(), b.data(), 16);
    a.Len = 16;
  } else {
    a.Type = kAddrDomain;
    a.Addr[0] = 0;
    a.Len = 1;
  }
  return a;
}

Address NewAddressAddrPort(const AddrPort& ap) {
  Address a;
  a.Port = ap.port;
  IpAddr ip = ap.addr.IsValid() ? ap.addr.Unmap() : IpAddr();
  if (ip.IsValid() && ip.Is4()) {
    a.Type = kAddrIPv4;
    auto b = ip.As4();
    std::memcpy(a.Addr.data(), b.data(), 4);
    a.Len = 4;
  } else {
    a.Type = kAddrIPv6;
    if (ip.IsValid()) {
      auto b = ip.As16();
      std::memcpy(a.Addr.data(), b.data(), 16);
      a.Len = 16;
    }
  }
  return a;
}

Result<Address> NewAddressNetAddr(const AddrPtr& addr) {
  if (!addr) return errorf("tuic: no address");
  if (auto ap = addr->GetAddrPort(); ap && ap->addr.IsValid()) return NewAddressAddrPort(*ap);
  std::string text = addr->String();
  if (auto hp = SplitHostPort(text); hp.ok()) {
    auto ip = IpAddr::Parse(hp->first);
    int port = 0;
    // std::stoi throws on text without digits or out of range, so only one to five digits reach
    // it. 65536 to 99999 still parse and are turned away by the check on port.
    bool digits = !hp->second.empty() && hp->second.size() <= 5 &&
                  std::all_of(hp->second.begin(), hp->second.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoi(hp->second);
    if (ip.ok() && digits && port <= 65535) return NewAddressAddrPort(AddrPort{*ip, uint16_t(port)});
  }
  Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return e;
  return NewAddress(m);
}

// A result above b.size() means out is only partly set and must not be used yet.
size_t DecodeAddress(std::span<const uint8_t> b, bool v5, Address& out) {
  if (b.empty()) return 1;
  out.Type = b[0];
  out.HasPort = true;
  size_t addrLen = 0;
  switch (out.Type) {
    case kAddrDomain:
      if (b.size() < 2) return 2;
      // The length byte counts as part of the address. For 00 03 "a.b" and a port, addrLen is 4
      // and the total 1 + 4 + 2 = 7.
      addrLen = size_t(b[1]) + 1;
      break;
    case kAddrIPv4: addrLen = 4; break;
    case kAddrIPv6: addrLen = 16; break;
    case kAddrNone:
      if (v5) {
        out.Len = 0;
        out.HasPort = false;
        return 1;
      }
      break;
    // An unknown type, like 0xff in version 4, takes three bytes: the type and a port, with Len 0.
    default: break;
  }
  size_t total = 1 + addrLen + 2;
  if (b.size() < total) return total;
  out.Len = uint16_t(addrLen);
  std::memcpy(out.Addr.data(), b.data() + 1, addrLen);
  out.Port = uint16_t(b[1 + addrLen] << 8 | b[2 + addrLen]);
  return total;
}

Status DecodeAll(std::span<const uint8_t> b, const Decoder& decode) {
  Error err;
  size_t n = decode(b, err);
  if (err) return err;
  // Bytes left over after the command are not an error; only a count beyond the data is.
  if (n > b.size()) return b.empty() ? ErrEof() : net::ErrUnexpectedEof();
  return Status{};
}

}  // namespace krav::transport::tuic
