// The core's configuration document, RawConfig: config.yaml in the home
// directory, or the same text handed over by the bridge or the controller.
//
// A document is read on top of DefaultRawConfig: absent keys keep their
// defaults, sections merge key by key, a list in the document replaces the
// default list, a mapping adds to or replaces the default entries, unknown
// keys are ignored and no key is required. Words (mode, log-level, ...) are
// case-insensitive. Proxies, groups, listeners and providers stay generic
// mappings for their own parsers.
//
// The record also has a JSON form (the bridge's configuration read): the
// document's keys, except "rule" for rules, "AutoDetectInterface",
// "Fingerprints", "QUICDisableGSO", "QUICDisableECN", "IP4PEnable" and the
// tunnel entries' "Network", "Address", "Target", "Proxy"; most tun keys and
// some tuic-server keys are left out when zero or empty.
#pragma once

#include "common/constant.hpp"
#include "common/geo_urls.hpp"
#include "common/json_fwd.hpp"
#include "common/log/log.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/words.hpp"
#include "listener/config/tun.hpp"
#include "config/ordered_map.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krav::config {

// Defaults that are places on the network; any reachable equivalents serve.
namespace defaults {
inline constexpr std::string_view NTPServer = "time.apple.com";
// The geo databases: the set the app's settings start from as well.
inline constexpr std::string_view GeoIP = geourls::GeoIP;
inline constexpr std::string_view MMDB = geourls::MMDB;
inline constexpr std::string_view ASN = geourls::ASN;
inline constexpr std::string_view GeoSite = geourls::GeoSite;
inline constexpr std::string_view DoHNameServer = "https://doh.pub/dns-query";
// The host names of the system's network connectivity check.
inline constexpr std::string_view ConnectivityCheckHosts[] = {
    "dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
}  // namespace defaults

// A fixed port forward of `tunnels`: a text "networks,address,target[,proxy]"
// or a mapping with network, address, target and proxy.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  // Errors of the text form: "invalid tunnel config %s" (the whole text),
  // "invalid tunnel network %s", "invalid tunnel target or address %s".
  Error ReadValue(const structure::Value& v);
  // The mapping form (and the JSON form's keys).
  void describe(structure::Fields& v);

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  void describe(structure::Fields& v);
};

struct RawNTP {
  bool Enable = false;
  std::string Server{defaults::NTPServer};
  int Port = 123;
  int Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
  void describe(structure::Fields& v);
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  void describe(structure::Fields& v);
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  void describe(structure::Fields& v);
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  // Switches of the QUIC transport: generic segmentation offload off,
  // explicit congestion notification off.
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
  void describe(structure::Fields& v);
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  void describe(structure::Fields& v);
};

struct RawGeoXUrl {
  std::string GeoIp{defaults::GeoIP};
  std::string Mmdb{defaults::MMDB};
  std::string ASN{defaults::ASN};
  std::string GeoSite{defaults::GeoSite};
  void describe(structure::Fields& v);
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
  void describe(structure::Fields& v);
};

struct RawVortaMobile {
  bool AppendSystemDNS = false;
  std::string UISubtitlePattern;
  void describe(structure::Fields& v);
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  void describe(structure::Fields& v);
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer{std::string(defaults::DoHNameServer), "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  DNSMode EnhancedMode = DNSMode::RedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter{std::begin(defaults::ConnectivityCheckHosts),
                                        std::end(defaults::ConnectivityCheckHosts)};
  FilterMode FakeIPFilterMode = FilterMode::BlackList;
  int FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  OrderedMap NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  OrderedMap ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  void describe(structure::Fields& v);
};

// The document's tun section: the TUN settings record under its own keys,
// with the section's defaults.
struct RawTun : listener::config::Tun {
  RawTun();
  void describe(structure::Fields& v) { v.embed(static_cast<listener::config::Tun&>(*this)); }
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  // Absent: the section's override-destination applies.
  std::optional<bool> OverrideDest;
  void describe(structure::Fields& v);
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;
  void describe(structure::Fields& v);
};

struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<IpPrefix> SkipAuthPrefixes;
  std::vector<IpPrefix> LanAllowedIPs{*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")};
  std::vector<IpPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::INFO;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  // Empty: nothing is downloaded until a location is given.
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  std::vector<Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  ::krav::FindProcessMode FindProcessMode = ::krav::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA = std::string("vorta.yuld/") + std::string(CoreVersion);
  bool ETagSupport = true;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  std::map<std::string, structure::Map> ProxyProvider;
  std::map<std::string, structure::Map> RuleProvider;
  std::vector<structure::Map> Proxy;
  std::vector<structure::Map> ProxyGroup;
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<structure::Map> Listeners;
  std::map<std::string, structure::Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVortaMobile VortaMobile;

  void describe(structure::Fields& v);

  // The document form ("yaml" keys) and the JSON form described above.
  structure::Value ToDocument() const;
  boost::json::value ToJSON() const;
};

// The process-wide geodata mode that new default records copy; the geodata
// component installs its reader at start (false until then).
void SetGeodataModeSource(bool (*source)());

// A new record with every default; lists and mappings are never shared
// between calls.
RawConfig DefaultRawConfig();

// The decoder of documents: keys match exactly, none is required, values
// convert weakly.
const structure::Decoder& DocumentDecoder();

// Decodes a YAML (or JSON) text onto the defaults. A broken document gives
// the reader's "yaml: line N: ..." error; a wrong type or an unknown word
// gives the decoder's error with the key's path.
Result<RawConfig> ReadRawConfig(std::string_view text);

// ReadRawConfig after the encrypted-input check: an armored document fails
// with "decrypt config error: %w" (the configuration reader has no keys).
Result<RawConfig> UnmarshalRawConfig(std::string_view bytes);

}  // namespace krav::config
