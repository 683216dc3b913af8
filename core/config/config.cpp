/*
 * Turns a raw configuration document into a Config and installs the hooks that parsing relies on.
 * Parse reads the bytes, ParseRawConfig takes a document already read, and both end in
 * parseDocument, which builds section after section and stops at the first error. The order
 * matters: proxies and rule providers come before the rules, DNS settings, tunnels and sniffer
 * that refer to them. The name-server hook is process-wide and guarded by a mutex; the other
 * results travel in the returned Config.
 */
#include "config/config.hpp"

#include "adapter/provider/parser.hpp"
#include "common/log/log.hpp"
#include "common/path.hpp"
#include "component/geodata/geodata.hpp"
#include "component/iface/iface.hpp"
#include "config/encrypted/age.hpp"

#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>

namespace krav::config {
namespace {

// Held by SetNameServerListParser and GetNameServerListParser around each access to the hook.
std::mutex g_hookMu;
// The function object is allocated on first use and not destroyed, so it stays usable while other
// static objects are torn down at exit.
NameServerListParser& nameServerHook() {
  static NameServerListParser& hook = *new NameServerListParser;
  return hook;
}

// A path that stays inside its folder: relative, not empty, never climbing
// above its start, and (on Windows) no reserved device name.
bool isLocalPath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
#ifdef _WIN32
  // Refuses a leading backslash and a drive prefix such as "C:", both of which leave the folder on
  // Windows.
  if (p.front() == '\\' || (p.size() > 1 && p[1] == ':')) return false;
#endif
  // depth counts the folders entered so far: "a/../b" goes 1, 0, 1 and passes, while "a/../../b"
  // reaches -1 and is refused at that point, whatever follows.
  int depth = 0;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of(
#ifdef _WIN32
        "/\\",
#else
        "/",
#endif
        start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
#ifdef _WIN32
      // The device names are reserved with an extension and in either case too, so "nul.txt" is
      // cut to "nul" and raised to "NUL" before the comparison.
      std::string base(part.substr(0, part.find('.')));
      for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      while (!base.empty() && (base.back() == ' ')) base.pop_back();
      static const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
      for (const char* r : kReserved)
        if (base == r) return false;
      // "COM1" is refused; "COM10" has five characters and passes.
      if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' &&
          base[3] <= '9')
        return false;
#endif
      ++depth;
    }
    // After the last part end equals the size, so start becomes size + 1 and the loop ends. A
    // trailing separator gives one more, empty part, which does not change depth.
    start = end + 1;
  }
  return true;
}

Result<Controller> parseController(const RawConfig& raw) {
  // Both checks run just for values that are set. The folder is judged by IsSafePath, the name by
  // isLocalPath, since a name like "../x" would climb out of the folder it is placed in.
  if (!raw.ExternalUI.empty() && !IsSafePath(raw.ExternalUI)) return ErrNotSafePath(raw.ExternalUI);
  if (!raw.ExternalUIName.empty() && !isLocalPath(raw.ExternalUIName))
    return errorf("external UI name is not local: {}", raw.ExternalUIName);
  Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors.AllowOrigins = raw.ExternalControllerCors.AllowOrigins;
  c.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  return c;
}

void copySmallSections(const RawConfig& raw, Config& cfg) {
  // These sections are filled by position, so the values must follow the member order in
  // config.hpp. Swapping two neighbouring bools would still compile and quietly exchange the
  // settings.
  cfg.Experimental = {raw.Experimental.QUICDisableGSO, raw.Experimental.QUICDisableECN,
                      raw.Experimental.IP4PEnable};
  cfg.IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                  raw.IPTables.DnsRedirect};
  cfg.NTP = {raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
             raw.NTP.WriteToSystem};
  cfg.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg.TLS = {raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
             raw.TLS.ClientAuthCert, raw.TLS.EchKey, raw.TLS.CustomTrustCert};
}

Result<ListenerMap> parseListeners(const RawConfig& raw) {
  ListenerMap out;
  for (size_t i = 0; i < raw.Listeners.size(); ++i) {
    auto l = listener::ParseListener(raw.Listeners[i]);
    if (!l) return wrapf(l.error(), "parse listener {}: {}", i, l.error());
    // The name is copied out first, because the listener itself is moved into the map below. Names
    // are the map's keys, so a second listener of the same name is reported instead of being
    // dropped by emplace.
    std::string name = (*l)->Name();
    if (out.count(name)) return errorf("listener {} is the duplicate name", name);
    out.emplace(std::move(name), std::move(*l));
  }
  return out;
}

// The tun section as it is; the adapter's IPv4 address comes from the
// fake-IP range.
void fillTun(const RawTun& raw, const IpPrefix& inet4, listener::config::Tun& tun) {
  // The whole section is copied first; the derived address then replaces any IPv4 address that
  // came with it.
  tun = raw;
  tun.Inet4Address = {inet4};
}

// The keys of the tuic-server section; the server's further settings
// (client authentication, ECH, datagram frames, BBR, multiplexing) have no
// key in the document and stay empty.
listener::config::TuicServer tuicServerFromRaw(const RawTuicServer& raw) {
  listener::config::TuicServer tuic;
  tuic.Enable = raw.Enable;
  tuic.Listen = raw.Listen;
  tuic.Token = raw.Token;
  tuic.Users = raw.Users;
  tuic.Certificate = raw.Certificate;
  tuic.PrivateKey = raw.PrivateKey;
  tuic.CongestionController = raw.CongestionController;
  tuic.MaxIdleTime = raw.MaxIdleTime;
  tuic.AuthenticationTimeout = raw.AuthenticationTimeout;
  tuic.ALPN = raw.ALPN;
  tuic.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  tuic.CWND = raw.CWND;
  return tuic;
}

std::vector<User> parseUsers(const std::vector<std::string>& entries) {
  std::vector<User> users;
  for (const auto& e : entries) {
    const size_t colon = e.find(':');
    // "bob:a:b" gives the user "bob" with the password "a:b". An entry without a colon is skipped
    // without an error.
    if (colon == std::string::npos) continue;
    users.push_back(User{e.substr(0, colon), e.substr(colon + 1)});
  }
  return users;
}

Result<std::vector<Tunnel>> parseTunnels(const RawConfig& raw, const ProxyMap& proxies) {
  for (const auto& t : raw.Tunnels) {
    // Needs the finished proxy map, so tunnels are handled after parseProxies. An empty proxy name
    // is allowed and leaves the choice open.
    if (!t.Proxy.empty() && !proxies.count(t.Proxy)) return errorf("tunnel proxy {} not found", t.Proxy);
  }
  return raw.Tunnels;
}

// Each step returns at once on failure, and the partly filled cfg is then destroyed with
// everything it owns. raw is not const because the IPv6 step clears fields in it.
Result<Config> parseDocument(RawConfig& raw) {
  log::Infoln("Start initial configuration in progress");
  const auto started = std::chrono::steady_clock::now();

  Config cfg;
  cfg.General = generalFromRaw(raw);
  if (!raw.GlobalClientFingerprint.empty())
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on "
        "the proxy instead");

  // The parse builds with the document's settings as values; nothing here
  // puts them in force (the apply does), so a parse that fails, or one that
  // is only validating, leaves the running core as it was.
  const rules::RuleSettings ruleSettings = ruleSettingsOf(raw);

  auto controller = parseController(raw);
  if (!controller) return controller.error();
  cfg.Controller = std::move(*controller);

  copySmallSections(raw, cfg);
  // The geo rules and filters below load their data with the document's
  // loader, matcher and download locations; the ones in force stay.
  const auto& geox = cfg.General.GeoXUrl;
  // A local object that lasts until the function returns, so the DNS and sniffer steps near the
  // end come under it as well. It has to stand before the first step that may load geo data.
  component::geodata::ScopedParseSettings geoScope(
      {ruleSettingsOf(raw).GeodataMode, geodataLoaderOf(cfg.General), geositeMatcherOf(cfg.General),
       {geox.GeoIp, geox.Mmdb, geox.ASN, geox.GeoSite}});

  auto proxies = parseProxies(raw);
  if (!proxies) return proxies.error();
  cfg.Proxies = std::move(proxies->Proxies);
  cfg.Providers = std::move(proxies->Providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return listeners.error();
  cfg.Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: {}", geodataLoaderOf(cfg.General));
  log::Infoln("Geosite Matcher implementation: {}", geositeMatcherOf(cfg.General));

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) return ruleProviders.error();
  cfg.RuleProviders = std::move(*ruleProviders);

  auto subRules = parseSubRules(raw, cfg.Proxies, cfg.RuleProviders);
  if (!subRules) return subRules.error();
  cfg.SubRules = std::move(*subRules);

  // The main list comes after the sub-rules because it receives them, along with the proxies and
  // rule providers, to resolve the names it uses.
  auto rules = parseRules(raw.Rule, cfg.Proxies, cfg.RuleProviders, cfg.SubRules, kMainRuleList, ruleSettings);
  if (!rules) return rules.error();
  cfg.Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return hosts.error();
  cfg.Hosts = std::move(*hosts);

  // Must come before parseDNS, which would otherwise build a fake IPv6 pool from the range, and
  // before fillTun, which copies the tun section.
  if (!raw.IPv6 || !systemIPv6Usable()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = parseDNS(raw, cfg.RuleProviders);
  if (!dns) return dns.error();
  cfg.DNS = std::move(*dns);

  // Reads the fake-IP range from cfg.DNS, so it cannot move above the DNS step. It fills the tun
  // settings that generalFromRaw leaves untouched.
  fillTun(raw.Tun, tunInet4Address(cfg.DNS), cfg.General.Tun);
  cfg.General.TuicServer = tuicServerFromRaw(raw.TuicServer);

  cfg.Users = parseUsers(raw.Authentication);

  auto tunnels = parseTunnels(raw, cfg.Proxies);
  if (!tunnels) return tunnels.error();
  cfg.Tunnels = std::move(*tunnels);

  auto sniffer = parseSniffer(raw.Sniffer, cfg.RuleProviders, ruleSettings);
  if (!sniffer) return sniffer.error();
  cfg.Sniffer = std::move(*sniffer);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return cfg;
}

}  // namespace

General generalFromRaw(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  // The users live in Config::Users.
  g.Authentication.clear();
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;

  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  // Set to false whatever the document says about sniffing; the sniffer section is parsed on its
  // own into Config::Sniffer.
  g.Sniffing = false;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

IpPrefix tunInet4Address(const DNS& dns) {
  static const IpAddr kDefault = IpPrefix::Parse("198.18.0.1/16")->Addr();
  return IpPrefix(dns.FakeIPRange.IsValid() ? dns.FakeIPRange.Addr() : kDefault, 30);
}

bool systemIPv6Usable(const InterfaceAddrLister& interfaceAddrs) {
  if (EnvSwitch("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto addrs = interfaceAddrs ? interfaceAddrs() : SystemInterfaceAddrs();
  // A failed listing counts as usable, so an error while reading the interfaces does not strip the
  // IPv6 settings from the document.
  if (!addrs) return true;
  for (const auto& p : *addrs) {
    const IpAddr ip = p.Addr().Unmap();
    if (ip.Is6() && component::iface::IsGlobalUnicast(ip)) return true;
  }
  return false;
}

bool systemIPv6Usable() { return systemIPv6Usable(SystemInterfaceAddrs); }

void SetNameServerListParser(NameServerListParser parser) {
  std::lock_guard l(g_hookMu);
  nameServerHook() = std::move(parser);
}

NameServerListParser GetNameServerListParser() {
  std::lock_guard l(g_hookMu);
  // Returned as a copy made under the lock, so the caller can run the parser without holding it.
  return nameServerHook();
}

void InitConfigHooks() {
  static std::once_flag once;
  // Parses may run at once; call_once makes the later ones wait until the first has put the hooks
  // in place.
  std::call_once(once, [] {
    adapter::provider::AgeDecrypter age;
    age.ParseIdentity = [](std::string_view key) -> ::krav::Status {
      // Tests whether the key can be read; the identities themselves are dropped.
      auto ids = parseIdentities(key);
      if (!ids) return ids.error();
      return {};
    };
    age.DecryptBytes = [](std::string_view data, std::string_view key) -> Result<std::string> {
      // DecryptBytes takes a list of keys, so the single key is wrapped in an array of one.
      const std::string keys[] = {std::string(key)};
      return DecryptBytes(data, keys);
    };
    adapter::provider::SetAgeDecrypter(std::move(age));
    SetNameServerListParser([](const std::vector<std::string>& servers) {
      return parseNameServer(servers, false, false);
    });
  });
}

Result<Config> ParseRawConfig(RawConfig& raw) {
  // The hooks go in before parsing, since adapters built by parseProxies may read their DNS server
  // lists through them.
  InitConfigHooks();
  return parseDocument(raw);
}

Result<Config> Parse(std::string_view bytes) {
  InitConfigHooks();
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return raw.error();
  // The document is a local here, so the fields ParseRawConfig clears are not seen by the caller.
  return ParseRawConfig(*raw);
}

}  // namespace krav::config
