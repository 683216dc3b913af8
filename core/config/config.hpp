// The runtime configuration: what a configuration document becomes once its
// sections are parsed, in the order in which later sections use the results
// of earlier ones. The executor applies a Config; it owns live proxies,
// providers and listener records, so it is moved, never copied.
#pragma once

#include "common/result.hpp"
#include "config/dns.hpp"
#include "config/general.hpp"
#include "config/hosts.hpp"
#include "config/proxies.hpp"
#include "config/raw_config.hpp"
#include "config/rules.hpp"
#include "config/sniffer.hpp"
#include "listener/parse.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace krav::config {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  // Switches of the QUIC transport: segmentation offload off, explicit
  // congestion notification off.
  bool QUICDisableGSO = false;
  bool QUICDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// One `authentication` entry, cut at its first ":".
struct User {
  std::string User;
  std::string Pass;
  friend bool operator==(const config::User&, const config::User&) = default;
};

using ListenerMap = std::map<std::string, InboundListenerPtr>;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  HostTablePtr Hosts;
  config::Profile Profile;
  std::vector<RulePtr> Rules;
  SubRulesPtr SubRules;
  std::vector<config::User> Users;
  ProxyMap Proxies;
  ListenerMap Listeners;
  ProviderMap Providers;
  config::RuleProviders RuleProviders;
  std::vector<Tunnel> Tunnels;
  SnifferSettings Sniffer;
  config::TLS TLS;

  Config() = default;
  Config(Config&&) noexcept = default;
  Config& operator=(Config&&) noexcept = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
};

// UnmarshalRawConfig, then ParseRawConfig; the first error unchanged.
Result<Config> Parse(std::string_view bytes);

// UnmarshalRawConfig(bytes) is declared with RawConfig (raw_config.hpp).

// The sections of a document into a Config. Clears the document's
// fake-ip-range6 and tun inet6-address when IPv6 is off or unusable.
// The sections are built with the document's general settings passed as
// values; none is put in force (that is the apply's work), so a parse never
// changes how live traffic is routed, and parses may run at once.
Result<Config> ParseRawConfig(RawConfig& raw);

// The general settings of a document (no TUN or TUIC server settings yet).
config::General generalFromRaw(const RawConfig& raw);

// The TUN's IPv4 address: the address of the DNS fake IPv4 range (or of
// 198.18.0.1/16 when none is set) with prefix length 30.
IpPrefix tunInet4Address(const DNS& dns);

// Whether IPv6 is usable here: SKIP_SYSTEM_IPV6_CHECK is a true switch, or
// the interface addresses cannot be listed, or one of them is a global
// unicast IPv6 address.
bool systemIPv6Usable(const InterfaceAddrLister& interfaceAddrs);
bool systemIPv6Usable();

// The DNS server lists in the options of layer-3 tunnel adapters are read
// through this process-wide hook; InitConfigHooks installs the name-server
// parser (respect-rules and prefer-H3 off).
using NameServerListParser = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>& servers)>;
void SetNameServerListParser(NameServerListParser parser);
// The installed parser, or an empty function before InitConfigHooks.
NameServerListParser GetNameServerListParser();

// Installs the start-up hooks once: the age decrypter of proxy providers and
// the name-server list parser. Parse calls it too; later calls do nothing.
void InitConfigHooks();

}  // namespace krav::config
