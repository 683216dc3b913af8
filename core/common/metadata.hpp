// Metadata: the description of one connection or UDP flow, from the inbound
// that accepted it to the outbound that carries it. Its JSON form is read by
// the app, so keys and value forms are a wire format.
//
// A record has no lock: one task owns it at a time (the accepting task fills
// it, the tunnel repairs it before dialing). Hand a copy (Clone) to another
// task. Copies share the raw address objects, which are immutable.
#pragma once

#include "common/json_fwd.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

// Transport of a flow.
enum class NetWork : int32_t {
  TCP = 0,
  UDP,
  ALLNet,  // rules and settings that accept both
};
// "tcp", "udp", "all"; "invalid" outside the table.
std::string_view String(NetWork n) noexcept;

// Kind of inbound that accepted a flow.
enum class Type : int32_t {
  HTTP = 0,
  HTTPS,
  SOCKS4,
  SOCKS5,
  SHADOWSOCKS,
  SNELL,
  VMESS,
  VLESS,
  REDIR,
  TPROXY,
  TROJAN,
  TUNNEL,
  TUN,
  TUIC,
  HYSTERIA2,
  ANYTLS,
  MIERU,
  SUDOKU,
  TRUSTTUNNEL,
  INNER,  // the core's own connections
};
// "HTTP", "ShadowSocks", ...; "Unknown" outside the table.
std::string_view String(Type t) noexcept;
// Exact upper-case names ("TUN"); callers taking user input upper-case it.
// Fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// How the core's name server produced the destination address.
enum class DNSMode : int32_t {
  Normal = 0,
  FakeIP,
  RedirHost,
  Hosts,
};
// "normal", "fake-ip", "redir-host", "hosts"; "unknown" outside the table.
std::string_view String(DNSMode m) noexcept;
// Case-insensitive; only "normal", "fake-ip" and "redir-host" are accepted,
// anything else fails with "invalid mode".
Result<DNSMode> ParseDNSMode(std::string_view text);

struct Metadata {
  ::krav::NetWork NetWork = ::krav::NetWork::TCP;
  ::krav::Type Type = ::krav::Type::HTTP;
  IpAddr SrcIP;
  IpAddr DstIP;
  // Unset (JSON null) until a GeoIP rule looks the codes up.
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IpAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  ::krav::DNSMode DNSMode = ::krav::DNSMode::Normal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  AddrPtr RawSrcAddr;  // as the listener received it; never written to JSON
  AddrPtr RawDstAddr;
  std::string SniffHost;
  // The protocol server that accepted the flow keeps private destinations
  // off (allow-private-destinations false): where the core dials directly,
  // a private, loopback or own address is refused. Never written to JSON.
  bool PrivateDestinationsOff = false;

  // Host, else the DstIP text, else "<nil>".
  std::string String() const;
  // "host:port", IPv6 in brackets.
  std::string RemoteAddress() const;
  // SrcIP and SrcPort; "invalid IP" as host when SrcIP is unset.
  std::string SourceAddress() const;
  // The source for log lines: "Pardex" for internal connections, else the
  // source address with process name and uid when known.
  std::string SourceDetail() const;
  // DstIP (unmapped) and DstPort.
  ::krav::AddrPort AddrPort() const;
  ::krav::AddrPort SourceAddrPort() const;
  // Null unless the flow is UDP with a destination address.
  std::shared_ptr<const UdpAddr> UDPAddr() const;
  bool Valid() const noexcept { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const noexcept { return DstIP.IsValid(); }
  bool SourceValid() const noexcept { return SrcPort != 0 && SrcIP.IsValid(); }
  // The host that domain rules match.
  const std::string& RuleHost() const noexcept { return SniffHost.empty() ? Host : SniffHost; }
  // SOCKS address type of the destination: 3 name, 1 IPv4, 4 IPv6.
  uint8_t AddrType() const noexcept;
  Metadata Clone() const { return *this; }
  // For redir-host and hosts records with an address: a copy without Host,
  // so the outbound dials the address. Otherwise an unchanged copy.
  Metadata Pure() const;
  // Whether Pure would empty Host.
  bool NeedsPure() const noexcept;
  void SwapSrcDst();
  // Sets the destination from "host:port". A text that does not split
  // leaves the record unchanged; an unparsable port gives 0.
  [[nodiscard]] Error SetRemoteAddress(std::string_view hostport);
  // Sets the destination from an address object; null changes nothing.
  [[nodiscard]] Error SetRemoteAddr(const AddrPtr& addr);

  // The JSON object: 24 keys in field order, ports as strings.
  boost::json::object ToJSON() const;
  std::string MarshalJSON() const;
};

}  // namespace krav
