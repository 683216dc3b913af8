#include "config/raw_config.hpp"

#include "common/strings.hpp"
#include "common/structure/yaml.hpp"

#include <boost/json.hpp>

#include <atomic>

namespace krav::config {

using structure::Fields;
using structure::Value;

namespace {

// Null until SetGeodataModeSource stores a function. The pointer is kept rather than a bool, so
// each new default record asks for the mode of that moment. The release store pairs with the
// acquire load in DefaultRawConfig: whatever the installing thread wrote beforehand is visible to
// the function when another thread calls it.
std::atomic<bool (*)()> g_geodataMode{nullptr};

// Strips spaces and tabs only; line breaks stay. The result is a view into the caller's text, so
// it must not outlive that text. A blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}


}  // namespace

// ---------------------------------------------------------------------------
// Tunnels

void Tunnel::describe(Fields& v) {
  // The second name applies to the JSON form only; documents are still read and written with the
  // lower-case key.
  v("network", Network).as("json", "Network");
  v("address", Address).as("json", "Address");
  v("target", Target).as("json", "Target");
  v("proxy", Proxy).as("json", "Proxy");
}

// Accepts a mapping or a text. The mapping is decoded straight into this entry, so its fields are
// already changed when the network check refuses it. The text form fills a temporary and assigns
// it last, so a refused text leaves the entry as it was.
Error Tunnel::ReadValue(const Value& v) {
  if (const structure::Map* m = v.IfMap()) {
    // Uses the field list of describe under the same decoder settings as the whole document, so
    // both follow one set of key and conversion rules.
    if (Error err =
            DocumentDecoder().DecodeRecordMap(structure::Path(), *m, this, &structure::detail::DescribeThunk<Tunnel>))
      return err;
    // The mapping form names its networks too; anything but tcp and udp
    // is refused rather than run as a UDP forward.
    for (const auto& network : Network)
      if (network != "tcp" && network != "udp") return errorf("invalid tunnel network {}", network);
    return {};
  }
  // Anything that is neither a mapping nor a string, such as a list, ends here.
  const std::string* text = v.IfString();
  if (!text) return errorf("invalid tunnel config {}", structure::KeyText(v));
  const std::vector<std::string_view> fields = Split(*text, ',');
  if (fields.size() != 3 && fields.size() != 4) return errorf("invalid tunnel config {}", *text);
  Tunnel t;
  // Names are compared exactly, so "TCP" is refused. A repeated name is kept twice.
  for (std::string_view network : Split(Trim(fields[0]), '/')) {
    if (network != "tcp" && network != "udp") return errorf("invalid tunnel network {}", network);
    t.Network.emplace_back(network);
  }
  t.Address = std::string(Trim(fields[1]));
  t.Target = std::string(Trim(fields[2]));
  // Address is checked before Target, so when both are malformed the message names Address.
  for (const std::string* hostport : {&t.Address, &t.Target})
    if (!SplitHostPort(*hostport)) return errorf("invalid tunnel target or address {}", *hostport);
  if (fields.size() == 4) t.Proxy = std::string(Trim(fields[3]));
  *this = std::move(t);
  return {};
}

// ---------------------------------------------------------------------------
// Sections

void RawCors::describe(Fields& v) {
  v("allow-origins", AllowOrigins);
  v("allow-private-network", AllowPrivateNetwork);
}

void RawNTP::describe(Fields& v) {
  v("enable", Enable);
  v("server", Server);
  v("port", Port);
  v("interval", Interval);
  v("dialer-proxy", DialerProxy);
  v("write-to-system", WriteToSystem);
}

void RawTuicServer::describe(Fields& v) {
  v("enable", Enable);
  v("listen", Listen);
  v("token", Token);
  // The empty name before the comma keeps the key and only adds the option to drop an empty value
  // from the JSON form. With the defaults, cwnd (0) is left out while max-idle-time (15000) is
  // written.
  v("users", Users).as("json", ",omitempty");
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("congestion-controller", CongestionController).as("json", ",omitempty");
  v("max-idle-time", MaxIdleTime).as("json", ",omitempty");
  v("authentication-timeout", AuthenticationTimeout).as("json", ",omitempty");
  v("alpn", ALPN).as("json", ",omitempty");
  v("max-udp-relay-packet-size", MaxUdpRelayPacketSize).as("json", ",omitempty");
  v("cwnd", CWND).as("json", ",omitempty");
}

void RawIPTables::describe(Fields& v) {
  v("enable", Enable);
  v("inbound-interface", InboundInterface);
  v("bypass", Bypass);
  v("dns-redirect", DnsRedirect);
}

void RawExperimental::describe(Fields& v) {
  v("fingerprints", Fingerprints).as("json", "Fingerprints");
  v("quic-disable-gso", QUICDisableGSO).as("json", "QUICDisableGSO");
  v("quic-disable-ecn", QUICDisableECN).as("json", "QUICDisableECN");
  v("dialer-ip4p-convert", IP4PEnable).as("json", "IP4PEnable");
}

void RawProfile::describe(Fields& v) {
  v("store-selected", StoreSelected);
  v("store-fake-ip", StoreFakeIP);
}

void RawGeoXUrl::describe(Fields& v) {
  v("geoip", GeoIp);
  v("mmdb", Mmdb);
  v("asn", ASN);
  v("geosite", GeoSite);
}

void RawTLS::describe(Fields& v) {
  v("certificate", Certificate);
  v("private-key", PrivateKey);
  v("client-auth-type", ClientAuthType);
  v("client-auth-cert", ClientAuthCert);
  v("ech-key", EchKey);
  // The key keeps the spelling documents have always used.
  v("custom-certifactes", CustomTrustCert);
}

void RawVortaMobile::describe(Fields& v) {
  v("append-system-dns", AppendSystemDNS);
  v("ui-subtitle-pattern", UISubtitlePattern);
}

void RawFallbackFilter::describe(Fields& v) {
  v("geoip", GeoIP);
  v("geoip-code", GeoIPCode);
  v("ipcidr", IPCIDR);
  v("domain", Domain);
  v("geosite", GeoSite);
}

void RawDNS::describe(Fields& v) {
  v("enable", Enable);
  v("prefer-h3", PreferH3);
  v("ipv6", IPv6);
  v("ipv6-timeout", IPv6Timeout);
  v("use-hosts", UseHosts);
  v("use-system-hosts", UseSystemHosts);
  v("respect-rules", RespectRules);
  v("nameserver", NameServer);
  v("fallback", Fallback);
  v("fallback-filter", FallbackFilter);
  v("listen", Listen);
  v("enhanced-mode", EnhancedMode);
  v("fake-ip-range", FakeIPRange);
  v("fake-ip-range6", FakeIPRange6);
  v("fake-ip-filter", FakeIPFilter);
  v("fake-ip-filter-mode", FakeIPFilterMode);
  v("fake-ip-ttl", FakeIPTTL);
  v("default-nameserver", DefaultNameserver);
  v("cache-algorithm", CacheAlgorithm);
  v("cache-max-size", CacheMaxSize);
  v("nameserver-policy", NameServerPolicy);
  v("proxy-server-nameserver", ProxyServerNameserver);
  v("proxy-server-nameserver-policy", ProxyServerNameserverPolicy);
  v("direct-nameserver", DirectNameServer);
  v("direct-nameserver-follow-policy", DirectNameServerFollowPolicy);
}

// These fields are inherited from the listener's Tun record, so their section defaults are
// assigned here instead of beside a declaration. They are in place before decoding, which lets the
// document override them.
RawTun::RawTun() {
  DNSHijack = {"0.0.0.0:53"};
  AutoRoute = true;
  AutoDetectInterface = true;
  // Parse can fail, but the result is dereferenced unchecked because the literal is a valid
  // prefix. Keep that true when changing it.
  Inet6Address = {*IpPrefix::Parse("fdfe:dcba:9876::1/126")};
  RecvMsgX = true;
}

void RawSniffingConfig::describe(Fields& v) {
  v("ports", Ports);
  v("override-destination", OverrideDest);
}

void RawSniffer::describe(Fields& v) {
  v("enable", Enable);
  v("override-destination", OverrideDest);
  v("sniffing", Sniffing);
  v("force-domain", ForceDomain);
  v("skip-src-address", SkipSrcAddress);
  v("skip-dst-address", SkipDstAddress);
  v("skip-domain", SkipDomain);
  v("port-whitelist", Ports);
  v("force-dns-mapping", ForceDnsMapping);
  v("parse-pure-ip", ParsePureIp);
  v("sniff", Sniff);
}

// A new setting needs a line here as well as a field: without it the key counts as unknown and is
// ignored on reading, and the field is missing from both encoded forms.
void RawConfig::describe(Fields& v) {
  v("port", Port);
  v("socks-port", SocksPort);
  v("redir-port", RedirPort);
  v("tproxy-port", TProxyPort);
  v("mixed-port", MixedPort);
  v("ss-config", ShadowSocksConfig);
  v("vmess-config", VmessConfig);
  v("inbound-tfo", InboundTfo);
  v("inbound-mptcp", InboundMPTCP);
  v("authentication", Authentication);
  v("skip-auth-prefixes", SkipAuthPrefixes);
  v("lan-allowed-ips", LanAllowedIPs);
  v("lan-disallowed-ips", LanDisAllowedIPs);
  v("allow-lan", AllowLan);
  v("bind-address", BindAddress);
  v("mode", Mode);
  v("unified-delay", UnifiedDelay);
  v("log-level", LogLevel);
  v("ipv6", IPv6);
  v("external-controller", ExternalController);
  v("external-controller-pipe", ExternalControllerPipe);
  v("external-controller-unix", ExternalControllerUnix);
  v("external-controller-tls", ExternalControllerTLS);
  v("external-controller-cors", ExternalControllerCors);
  v("external-ui", ExternalUI);
  v("external-ui-url", ExternalUIURL);
  v("external-ui-name", ExternalUIName);
  v("external-doh-server", ExternalDohServer);
  v("secret", Secret);
  v("interface-name", Interface);
  v("routing-mark", RoutingMark);
  v("tunnels", Tunnels);
  v("geo-auto-update", GeoAutoUpdate);
  v("geo-update-interval", GeoUpdateInterval);
  v("geodata-mode", GeodataMode);
  v("geodata-loader", GeodataLoader);
  v("geosite-matcher", GeositeMatcher);
  v("tcp-concurrent", TCPConcurrent);
  v("find-process-mode", FindProcessMode);
  v("global-client-fingerprint", GlobalClientFingerprint);
  v("global-ua", GlobalUA);
  v("etag-support", ETagSupport);
  v("keep-alive-idle", KeepAliveIdle);
  v("keep-alive-interval", KeepAliveInterval);
  v("disable-keep-alive", DisableKeepAlive);
  v("proxy-providers", ProxyProvider);
  v("rule-providers", RuleProvider);
  v("proxies", Proxy);
  v("proxy-groups", ProxyGroup);
  // Only the JSON form says "rule". Since the decoder goes by the document keys, JSON output fed
  // back as a document would lose its rules.
  v("rules", Rule).as("json", "rule");
  v("sub-rules", SubRules);
  v("listeners", Listeners);
  v("hosts", Hosts);
  v("dns", DNS);
  v("ntp", NTP);
  v("tun", Tun);
  v("tuic-server", TuicServer);
  v("iptables", IPTables);
  v("experimental", Experimental);
  v("profile", Profile);
  v("geox-url", GeoXUrl);
  v("sniffer", Sniffer);
  v("tls", TLS);
  v("vorta-mobile", VortaMobile);
}

Value RawConfig::ToDocument() const { return structure::Encode(*this, "yaml"); }

// Goes through the generic value tree first, because the JSON names and the omitempty options are
// applied by Encode.
boost::json::value RawConfig::ToJSON() const { return structure::ToJSON(structure::Encode(*this, "json")); }

// ---------------------------------------------------------------------------
// Reading

void SetGeodataModeSource(bool (*source)()) { g_geodataMode.store(source, std::memory_order_release); }

// The pointer is loaded once, so the null check and the call use the same function. Without a
// source GeodataMode stays false; either way a geodata-mode key in the document wins, as it is
// decoded later.
RawConfig DefaultRawConfig() {
  RawConfig raw;
  if (auto source = g_geodataMode.load(std::memory_order_acquire)) raw.GeodataMode = source();
  return raw;
}

// Built on the first call, with the thread-safe initialisation of a local static, and then shared.
// Tunnel::ReadValue uses it too, so a changed setting affects tunnel mappings and whole documents
// alike.
const structure::Decoder& DocumentDecoder() {
  static const structure::Decoder d(structure::DecodeSettings{"yaml", true, nullptr, true, true});
  return d;
}

// Syntax errors return before any defaults are built. Decoding works on a local record, so a
// failure halfway hands back only the error and never a partly filled configuration.
Result<RawConfig> ReadRawConfig(std::string_view text) {
  auto doc = structure::ReadYAML(text);
  if (!doc) return doc.error();
  RawConfig raw = DefaultRawConfig();
  if (Error e = DocumentDecoder().Decode(*doc, &raw)) return e;
  return raw;
}

}  // namespace krav::config
