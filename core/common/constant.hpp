// The core's name and version, the enumerations whose texts appear in logs,
// JSON and configuration, and the small records that pass through the
// adapter interfaces.
//
// Enumerations are signed integers; a value outside a table writes the
// table's fallback text, so a value taken from outside never breaks a log
// line or a JSON reply.
#pragma once

#include "common/json_fwd.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krav {

inline constexpr std::string_view CoreName = "Pardex";
inline constexpr std::string_view CoreVersion = "1.10.0";
// The name, a blank and the version.
inline constexpr std::string_view CoreNameVersion = "Pardex 1.10.0";

enum class AdapterType : int32_t {
  // Built-in adapters and rule targets.
  Direct = 0,
  Reject,
  RejectDrop,
  Compatible,
  Pass,
  PassRule,
  Dns,
  // Proxy groups.
  Relay,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  // Protocol clients.
  Shadowsocks,
  ShadowsocksR,
  Snell,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria,
  Hysteria2,
  WireGuard,
  Tuic,
  Ssh,
  Mieru,
  AnyTLS,
  Sudoku,
  Masque,
  TrustTunnel,
  OpenVPN,
  Tailscale,
  GostRelay,
};
// "Unknown" outside the table.
std::string_view String(AdapterType t) noexcept;

enum class RuleType : int32_t {
  Domain = 0,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};
// "Unknown" outside the table.
std::string_view String(RuleType t) noexcept;

// IP-version preference of a name lookup.
enum class DNSPrefer : int32_t {
  DualStack = 0,
  IPv4Only,
  IPv6Only,
  IPv4Prefer,
  IPv6Prefer,
};
// "dual" outside the table.
std::string_view String(DNSPrefer p) noexcept;
// Case-insensitive; an unknown text is DualStack, which is not an error for
// this setting, so there is no error result.
DNSPrefer ParseDNSPrefer(std::string_view text);

// How the fake-IP filter list is applied.
enum class FilterMode : int32_t {
  BlackList = 0,
  WhiteList,
  Rule,
};
// "unknown" outside the table.
std::string_view String(FilterMode m) noexcept;
// Case-insensitive; fails with "invalid mode".
Result<FilterMode> ParseFilterMode(std::string_view text);

// Packet stack of the TUN inbound.
enum class TUNStack : int32_t {
  GVisor = 0,
  System,
  Mixed,
};
// "gVisor", "System", "Mixed"; "unknown" outside the table.
std::string_view String(TUNStack s) noexcept;
// Case-insensitive; fails with "invalid tun stack".
Result<TUNStack> ParseTUNStack(std::string_view text);

// Routing mode of the tunnel.
enum class TunnelMode : int32_t {
  Global = 0,
  Rule,
  Direct,
};
// "global", "rule", "direct"; "Unknown" outside the table.
std::string_view String(TunnelMode m) noexcept;
// Case-insensitive; fails with "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);

// When the tunnel looks up the process of a connection.
enum class FindProcessMode : int32_t {
  Strict = 0,
  Always,
  Off,
};
// "always", "off", and "strict" for every other value.
std::string_view String(FindProcessMode m) noexcept;
// Case-insensitive; fails with "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

// An HTTP protocol version by its protocol identifier.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

// The adapter names a connection went through, innermost first: the adapter
// that carried it, then the groups that chose it, last the one the rule named.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // "", the single name, or "last[first]" (Auto[HK-1]).
  std::string String() const;
  // The adapter that carried the connection; "" for an empty chain.
  std::string Last() const;
};

// One URL-test result.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;
  uint16_t Delay = 0;  // milliseconds

  // {"time": RFC 3339 text in UTC, "delay": number}
  boost::json::object ToJSON() const;
};

// The health of a proxy for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;

  // {"alive": bool, "history": [...]}
  boost::json::object ToJSON() const;
};

// The transport options an adapter reports.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int32_t RoutingMark = 0;
  std::string ProviderName;  // empty for proxies from the configuration
  std::string DialerProxy;   // empty when the adapter dials directly
};

// RFC 3339 with nanoseconds (trailing zeros trimmed), in UTC:
// "2024-05-01T10:20:30.5Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace krav
