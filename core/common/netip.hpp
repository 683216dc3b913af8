// IP addresses, address-port pairs and network addresses.
//
// IpAddr is a small value (no allocation unless a zone is set): unset, IPv4,
// or IPv6 with an optional zone. Its text form is the standard one: dotted
// decimal, or the shortest IPv6 form with "::" and "%zone".
//
// Addr is what connections report as their local and remote ends. Some
// addresses can tell more than their text: the address they wrap (RawAddr),
// an IP-and-port pair (GetAddrPort) or a domain name (AddrString). Callers
// test these at run time; the defaults say "not offered".
#pragma once

#include "common/result.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace krav {

class IpAddr {
 public:
  // The unset address.
  IpAddr() = default;

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }
  static IpAddr V4(const std::array<uint8_t, 4>& bytes);
  static IpAddr V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives the unset address.
  static IpAddr FromBytes(const uint8_t* data, size_t len);

  // Parses an IPv4 or IPv6 literal (IPv6 may carry "%zone"). IPv4 parts have
  // no leading zeros; brackets and ports are not accepted.
  static Result<IpAddr> Parse(std::string_view text);

  bool IsValid() const noexcept { return family_ != Family::None; }
  bool Is4() const noexcept { return family_ == Family::V4; }
  bool Is6() const noexcept { return family_ == Family::V6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const noexcept;
  // The IPv4 form of an IPv4-mapped IPv6 address; other addresses unchanged.
  IpAddr Unmap() const;
  bool IsLoopback() const noexcept;
  bool IsUnspecified() const noexcept;

  const std::string& Zone() const noexcept { return zone_; }
  IpAddr WithZone(std::string zone) const;
  // 4 bytes for IPv4, 16 for IPv6, 0 when unset.
  size_t BitLen() const noexcept { return Is4() ? 32 : Is6() ? 128 : 0; }
  // The address bytes; As16 gives IPv4 in its mapped form, As4 needs Is4()
  // or Is4In6().
  std::array<uint8_t, 16> As16() const noexcept;
  std::array<uint8_t, 4> As4() const noexcept;
  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return Is4() ? 4 : Is6() ? 16 : 0; }

  // "invalid IP" for the unset address.
  std::string String() const;
  void AppendTo(std::string& out) const;

  // Unset < IPv4 < IPv6; then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) noexcept;
  friend bool operator==(const IpAddr& a, const IpAddr& b) noexcept;

  size_t Hash() const noexcept;

 private:
  enum class Family : uint8_t { None, V4, V6 };
  // IPv4 uses the first four bytes.
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::None;
  std::string zone_;
};

struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;

  bool IsValid() const noexcept { return addr.IsValid(); }
  // "1.2.3.4:80", "[::1]:53"; "invalid AddrPort" when the address is unset.
  std::string String() const;

  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// An IP address with a prefix length ("10.0.0.0/8", "fdfe:dcba:9876::1/126").
// The address keeps its host bits; Masked() clears them.
class IpPrefix {
 public:
  // The invalid prefix.
  IpPrefix() = default;
  // bits must fit the address family; otherwise the prefix is invalid.
  IpPrefix(IpAddr addr, int bits);

  // "address/bits" with a decimal length without leading zeros; no zone.
  static Result<IpPrefix> Parse(std::string_view text);

  bool IsValid() const noexcept { return bits_ >= 0; }
  const IpAddr& Addr() const noexcept { return addr_; }
  // -1 for the invalid prefix.
  int Bits() const noexcept { return bits_; }
  // The same prefix with the host bits cleared.
  IpPrefix Masked() const;
  // Whether ip (of the same family, without a zone) lies in the prefix.
  bool Contains(const IpAddr& ip) const noexcept;

  // "invalid Prefix" for the invalid prefix.
  std::string String() const;

  friend bool operator==(const IpPrefix& a, const IpPrefix& b) noexcept {
    return a.bits_ == b.bits_ && a.addr_ == b.addr_;
  }

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// host:port notation with IPv6 literals in brackets.
// SplitHostPort("[::1]:53") gives ("::1", "53"); errors read
// "address <text>: missing port in address" and the like.
// A text without a port fails with ErrMissingPort() as the cause.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "missing port in address".
const Error& ErrMissingPort();
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);
// A decimal port of at most 16 bits, nothing else around it.
std::optional<uint16_t> ParsePort(std::string_view text);

// Whether a name from a client may be a host name at all: 1 to 255 bytes,
// none of them a control byte (NUL included), a space, DEL or a URL
// delimiter (/ \ @ ? # % " < > ^ ` { | }). Resolvers would cut a name at a
// NUL and a rule would see what the resolver never did.
bool IsHostName(std::string_view name);
// The one form rules and caches see: ASCII letters lower-cased.
std::string LowerHostName(std::string_view name);

class Addr;
using AddrPtr = std::shared_ptr<const Addr>;

class Addr {
 public:
  virtual ~Addr() = default;
  // "tcp", "udp", ...
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;

  // The address this one wraps, when it is a wrapper.
  virtual AddrPtr RawAddr() const { return nullptr; }
  // The IP address and port, when the address has them (the IP may be unset
  // for addresses that carry a domain name).
  virtual std::optional<AddrPort> GetAddrPort() const { return std::nullopt; }
  // The host part as text (the domain name for name addresses).
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

// A TCP or UDP socket address.
class IpPortAddr : public Addr {
 public:
  IpPortAddr() = default;
  explicit IpPortAddr(AddrPort ap) : ap_(std::move(ap)) {}
  IpPortAddr(IpAddr ip, uint16_t port) : ap_{std::move(ip), port} {}

  const IpAddr& Ip() const noexcept { return ap_.addr; }
  uint16_t Port() const noexcept { return ap_.port; }
  const krav::AddrPort& Value() const noexcept { return ap_; }

  // ":80" when the IP is unset, as socket addresses without an IP print.
  std::string String() const override;
  std::optional<krav::AddrPort> GetAddrPort() const override { return ap_; }

 private:
  krav::AddrPort ap_;
};

class TcpAddr final : public IpPortAddr {
 public:
  using IpPortAddr::IpPortAddr;
  std::string Network() const override { return "tcp"; }
};

class UdpAddr final : public IpPortAddr {
 public:
  using IpPortAddr::IpPortAddr;
  std::string Network() const override { return "udp"; }
};

// An IP address or a domain name, and a port: the destination form that
// proxy protocols carry. The network text defaults to "udp", since datagram
// peers are where name addresses show up as connection ends.
class SocksAddr final : public Addr {
 public:
  SocksAddr() = default;
  SocksAddr(IpAddr ip, uint16_t port, std::string network = "udp")
      : ip_(std::move(ip)), port_(port), network_(std::move(network)) {}
  // A domain name; an IP literal given here is stored as an address.
  static SocksAddr FromHost(std::string_view host, uint16_t port, std::string network = "udp");
  // From "host:port"; the port must be a number.
  static Result<SocksAddr> Parse(std::string_view hostport, std::string network = "udp");

  bool IsFqdn() const noexcept { return !fqdn_.empty(); }
  bool IsIp() const noexcept { return fqdn_.empty() && ip_.IsValid(); }
  const std::string& Fqdn() const noexcept { return fqdn_; }
  const IpAddr& Ip() const noexcept { return ip_; }
  uint16_t Port() const noexcept { return port_; }
  // The domain name or the IP text.
  std::string Host() const;

  std::string Network() const override { return network_; }
  std::string String() const override;
  // For a name address the pair's IP is unset.
  std::optional<krav::AddrPort> GetAddrPort() const override { return krav::AddrPort{ip_, port_}; }
  std::optional<std::string> AddrString() const override { return Host(); }

 private:
  IpAddr ip_;
  std::string fqdn_;
  uint16_t port_ = 0;
  std::string network_ = "udp";
};

}  // namespace krav

template <>
struct std::hash<krav::IpAddr> {
  size_t operator()(const krav::IpAddr& a) const noexcept { return a.Hash(); }
};

template <>
struct std::hash<krav::AddrPort> {
  size_t operator()(const krav::AddrPort& a) const noexcept {
    return a.addr.Hash() * 31u + a.port;
  }
};
