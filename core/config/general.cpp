/*
 * Turns a General record into the JSON object of hyphenated keys, and reduces two free-text
 * geodata settings to the names that take effect. GeneralToJSONObject fills the object key by key,
 * handing lists, prefixes and the nested listener records to the local helpers, and GeneralToJSON
 * writes that same object as text. The functions only read their argument and keep no state
 * between calls. A boost::json object keeps insertion order, so the order of the assignments is
 * the order of the keys in the output.
 */
#include "config/general.hpp"

#include "common/json.hpp"
#include "common/structure/structure.hpp"

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace krav::config {

namespace {

boost::json::array Texts(const std::vector<std::string>& list) {
  boost::json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

boost::json::array Prefixes(const std::vector<IpPrefix>& list) {
  boost::json::array out;
  for (const auto& p : list) out.emplace_back(p.String());
  return out;
}

// A std::map iterates in key order, so the members come out sorted by name whatever their order in
// the document.
boost::json::object Table(const std::map<std::string, std::string>& table) {
  boost::json::object out;
  for (const auto& [k, v] : table) out[k] = v;
  return out;
}

// The document's tun keys in their order, the adapter's IPv4 address beside
// its IPv6 one.
boost::json::value TunJSON(const listener::config::Tun& tun) { return structure::ToJSON(structure::Encode(tun, "yaml")); }

// Lists its keys by hand, where TunJSON encodes the whole record: a field added to TuicServer
// shows up only after a line is added here.
boost::json::object TuicJSON(const listener::config::TuicServer& tuic) {
  boost::json::object o;
  o["enable"] = tuic.Enable;
  o["listen"] = tuic.Listen;
  o["token"] = Texts(tuic.Token);
  o["users"] = Table(tuic.Users);
  o["certificate"] = tuic.Certificate;
  o["private-key"] = tuic.PrivateKey;
  o["client-auth-type"] = tuic.ClientAuthType;
  o["client-auth-cert"] = tuic.ClientAuthCert;
  o["ech-key"] = tuic.EchKey;
  o["congestion-controller"] = tuic.CongestionController;
  o["max-idle-time"] = tuic.MaxIdleTime;
  o["authentication-timeout"] = tuic.AuthenticationTimeout;
  o["alpn"] = Texts(tuic.ALPN);
  o["max-udp-relay-packet-size"] = tuic.MaxUdpRelayPacketSize;
  o["max-datagram-frame-size"] = tuic.MaxDatagramFrameSize;
  o["cwnd"] = tuic.CWND;
  o["bbr-profile"] = tuic.BBRProfile;
  o["mux-option"] = structure::ToJSON(structure::Encode(tuic.MuxOption, "json"));
  return o;
}

}  // namespace

boost::json::object GeneralToJSONObject(const General& g) {
  boost::json::object o;
  o["port"] = g.Port;
  o["socks-port"] = g.SocksPort;
  o["redir-port"] = g.RedirPort;
  o["tproxy-port"] = g.TProxyPort;
  o["mixed-port"] = g.MixedPort;
  o["tun"] = TunJSON(g.Tun);
  o["tuic-server"] = TuicJSON(g.TuicServer);
  o["ss-config"] = g.ShadowSocksConfig;
  o["vmess-config"] = g.VmessConfig;
  o["authentication"] = Texts(g.Authentication);
  o["skip-auth-prefixes"] = Prefixes(g.SkipAuthPrefixes);
  o["lan-allowed-ips"] = Prefixes(g.LanAllowedIPs);
  o["lan-disallowed-ips"] = Prefixes(g.LanDisAllowedIPs);
  o["allow-lan"] = g.AllowLan;
  o["bind-address"] = g.BindAddress;
  o["inbound-tfo"] = g.InboundTfo;
  o["inbound-mptcp"] = g.InboundMPTCP;

  // Enumerations are shown by name, not by number; log-level and find-process-mode below do the
  // same.
  o["mode"] = std::string(String(g.Mode));
  o["unified-delay"] = g.UnifiedDelay;
  o["log-level"] = std::string(log::String(g.LogLevel));
  o["ipv6"] = g.IPv6;
  o["interface-name"] = g.Interface;
  o["routing-mark"] = g.RoutingMark;
  boost::json::object geox;
  geox["geo-ip"] = g.GeoXUrl.GeoIp;
  geox["mmdb"] = g.GeoXUrl.Mmdb;
  geox["asn"] = g.GeoXUrl.ASN;
  geox["geo-site"] = g.GeoXUrl.GeoSite;
  o["geox-url"] = std::move(geox);
  o["geo-auto-update"] = g.GeoAutoUpdate;
  o["geo-update-interval"] = g.GeoUpdateInterval;
  o["geodata-mode"] = g.GeodataMode;
  // Loader and matcher are shown as configured, not as geodataLoaderOf and geositeMatcherOf
  // resolve them: "memc" stays "memc" here.
  o["geodata-loader"] = g.GeodataLoader;
  o["geosite-matcher"] = g.GeositeMatcher;
  o["tcp-concurrent"] = g.TCPConcurrent;
  o["find-process-mode"] = std::string(String(g.FindProcessMode));
  o["sniffing"] = g.Sniffing;
  o["global-ua"] = g.GlobalUA;
  o["etag-support"] = g.ETagSupport;
  o["keep-alive-idle"] = g.KeepAliveIdle;
  o["keep-alive-interval"] = g.KeepAliveInterval;
  o["disable-keep-alive"] = g.DisableKeepAlive;
  return o;
}

std::string GeneralToJSON(const General& general) {
  return json::Write(GeneralToJSONObject(general));
}

// Rewrites "memc" alone. Other text, the empty string included, passes through unchecked.
std::string geodataLoaderOf(const General& general) {
  return general.GeodataLoader == "memc" ? std::string("memconservative") : general.GeodataLoader;
}

// The comparison is exact, so "hybrid" gives "mph" while "MPH" or an empty setting gives
// "succinct".
std::string geositeMatcherOf(const General& general) {
  const bool mph = general.GeositeMatcher == "mph" || general.GeositeMatcher == "hybrid";
  return mph ? "mph" : "succinct";
}

}  // namespace krav::config
