#include "config/raw_config.hpp"
#include "config/tests/read_raw_config.hpp"

#include "common/json.hpp"
#include "common/structure/yaml.hpp"
#include "common/utils/ranges.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace krav::config {
namespace {

using structure::Value;

// Success gives "no error" instead of touching error(), so a document accepted by mistake shows up
// as a text mismatch.
std::string ReadError(std::string_view text) {
  auto raw = ReadRawConfig(text);
  return raw ? "no error" : raw.error().Message();
}

std::vector<std::string> Texts(const std::vector<IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

TEST(RawConfig, EmptyDocumentIsTheDefaults) {
  const RawConfig def = DefaultRawConfig();
  for (const char* text : {"", "\n", "# nothing\n", "{}", "vorta-mobile: {append-system-dns: true}\n",
                           "experimental: {fingerprints: [abc]}\n"}) {
    RawConfig raw = Read(text);
    // Keys read by nothing leave the document as good as empty.
    raw.VortaMobile = def.VortaMobile;
    // The two resets undo what the last two texts set; without them those records could differ
    // from the defaults.
    raw.Experimental.Fingerprints.clear();
    EXPECT_EQ(raw.ToDocument(), def.ToDocument()) << text;
  }
  // The loop above compares defaults with defaults, so it would pass even if one of them changed.
  // The checks from here on pin the values.
  EXPECT_EQ(def.Mode, TunnelMode::Rule);
  EXPECT_EQ(def.LogLevel, log::LogLevel::INFO);
  EXPECT_EQ(def.FindProcessMode, FindProcessMode::Strict);
  EXPECT_TRUE(def.IPv6);
  EXPECT_EQ(def.BindAddress, "*");
  EXPECT_EQ(Texts(def.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(def.GlobalUA, "vorta.yuld/" + std::string(CoreVersion));
  EXPECT_EQ(def.GeodataLoader, "memconservative");
  EXPECT_EQ(def.GeoUpdateInterval, 24);
  EXPECT_TRUE(def.ETagSupport);
  EXPECT_EQ(def.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(def.NTP.Port, 123);
  EXPECT_EQ(def.NTP.Interval, 30);
  EXPECT_EQ(def.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(def.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(def.IPTables.InboundInterface, "lo");
  EXPECT_TRUE(def.IPTables.DnsRedirect);
  EXPECT_TRUE(def.Experimental.QUICDisableECN);
  EXPECT_TRUE(def.Profile.StoreSelected);
  EXPECT_EQ(def.DNS.NameServer.size(), 2u);
  EXPECT_EQ(def.DNS.NameServer[1], "tls://223.5.5.5:853");
  EXPECT_EQ(def.DNS.DefaultNameserver,
            (std::vector<std::string>{"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"}));
  EXPECT_EQ(def.DNS.EnhancedMode, DNSMode::RedirHost);
  EXPECT_EQ(def.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(def.DNS.FakeIPFilter.size(), 3u);
  EXPECT_EQ(def.DNS.IPv6Timeout, 100u);
  EXPECT_EQ(def.DNS.FallbackFilter.GeoIPCode, "CN");
  // The default policy is nil, not an empty map; OrderedMap tells the two apart.
  EXPECT_TRUE(def.DNS.NameServerPolicy.IsNil());
  EXPECT_EQ(def.Tun.Stack, TUNStack::GVisor);
  EXPECT_EQ(def.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(Texts(def.Tun.Inet6Address), std::vector<std::string>{"fdfe:dcba:9876::1/126"});
  EXPECT_TRUE(def.Tun.AutoRoute && def.Tun.AutoDetectInterface && def.Tun.RecvMsgX);
  EXPECT_TRUE(def.Sniffer.OverrideDest && def.Sniffer.ForceDnsMapping && def.Sniffer.ParsePureIp);
}

TEST(RawConfig, GeodataModeDefaultFollowsTheProcess) {
  // The source is process-wide, so the nullptr call below has to run or later defaults would still
  // come out true. EXPECT rather than ASSERT matters here, as a failed ASSERT would leave the test
  // before the reset.
  SetGeodataModeSource([] { return true; });
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  // A document that does not mention the mode takes the source's value, while an explicit false
  // wins over it.
  EXPECT_TRUE(Read("port: 1\n").GeodataMode);
  EXPECT_FALSE(Read("geodata-mode: false\n").GeodataMode);
  SetGeodataModeSource(nullptr);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(RawConfig, EverySection) {
  // The sections leave some keys out, such as the port under ntp and the range under dns, so the
  // checks below also show that naming a section does not reset the rest of it.
  const RawConfig raw = Read(R"(
port: 7890
socks-port: "7891"
mixed-port: 0x1ED4
allow-lan: true
mode: Global
log-level: WARNING
find-process-mode: always
ipv6: false
authentication: ["user:pass"]
skip-auth-prefixes: [127.0.0.1/32]
lan-disallowed-ips: ["192.168.0.0/16"]
external-controller: 127.0.0.1:9090
external-controller-cors: {allow-origins: [a, b]}
secret: 123456
routing-mark: 0xFF
tunnels:
  - tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy
  - {network: [tcp], address: 127.0.0.1:7777, target: target.example:80}
proxies:
  - {name: a, type: ss, port: 1, udp: }
proxy-groups:
  - {name: g, type: select, proxies: [a]}
proxy-providers:
  p1: {type: http, url: "https://example/p", interval: 3600}
rule-providers:
  r1: {type: file, path: ./r.yaml, behavior: domain}
rules:
  - DOMAIN,example.com,g
  - MATCH,DIRECT
sub-rules:
  s1: [MATCH,DIRECT]
listeners:
  - {name: in, type: socks, port: 10808}
hosts:
  extra.example: 10.0.0.1
  multi.example: [10.0.0.2, 10.0.0.3]
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-filter-mode: WHITELIST
  nameserver-policy:
    "+.b.example": 1.1.1.1
    "geosite:cn": [2.2.2.2, 3.3.3.3]
    "a.example": 4.4.4.4
  fallback-filter: {geoip: false, domain: [+.google.com]}
ntp: {enable: true, server: ntp.example, write-to-system: true}
tun: {enable: true, stack: System, mtu: 9000, include-uid: [1000], exclude-src-port: [53], loopback-address: [10.7.0.1], inet4-route-address: [0.0.0.0/1], udp-timeout: 300}
tuic-server: {enable: true, users: {u1: p1}, alpn: [h3, h2]}
iptables: {enable: true, bypass: [1.1.1.1]}
experimental: {quic-disable-gso: true, quic-disable-ecn: false, dialer-ip4p-convert: true}
profile: {store-selected: false, store-fake-ip: true}
geox-url: {mmdb: "https://mirror.example/country.mmdb"}
sniffer:
  enable: true
  override-destination: true
  sniff:
    TLS: {ports: [443, 8443]}
    http: {ports: ["80", "8080-8880"], override-destination: false}
tls: {certificate: cert.pem, custom-certifactes: [ca.pem]}
)");
  EXPECT_EQ(raw.Port, 7890);
  // Integers may come as quoted text or in hexadecimal: "7891" gives 7891 and 0x1ED4 gives 7892.
  EXPECT_EQ(raw.SocksPort, 7891);
  EXPECT_EQ(raw.MixedPort, 7892);
  EXPECT_TRUE(raw.AllowLan);
  // Enum values are accepted in other letter cases: Global, WARNING and, further down, WHITELIST
  // and System. Keys are not.
  EXPECT_EQ(raw.Mode, TunnelMode::Global);
  EXPECT_EQ(raw.LogLevel, log::LogLevel::WARNING);
  EXPECT_EQ(raw.FindProcessMode, FindProcessMode::Always);
  EXPECT_FALSE(raw.IPv6);
  EXPECT_EQ(raw.Authentication, std::vector<std::string>{"user:pass"});
  EXPECT_EQ(Texts(raw.SkipAuthPrefixes), std::vector<std::string>{"127.0.0.1/32"});
  EXPECT_EQ(Texts(raw.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(raw.ExternalControllerCors.AllowOrigins, (std::vector<std::string>{"a", "b"}));
  // Not in the document: external-controller-cors only gives the origins, so this default stays.
  EXPECT_TRUE(raw.ExternalControllerCors.AllowPrivateNetwork);
  // YAML reads the unquoted 123456 as a number, and the string field takes it as its digits.
  EXPECT_EQ(raw.Secret, "123456");
  EXPECT_EQ(raw.RoutingMark, 255);
  ASSERT_EQ(raw.Tunnels.size(), 2u);
  // In the text form the slash splits the networks and the commas split the rest: networks,
  // address, target, proxy. The mapping form below may leave the proxy out, which gives an empty
  // string.
  EXPECT_EQ(raw.Tunnels[0], (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "114.114.114.114:53", "proxy"}));
  EXPECT_EQ(raw.Tunnels[1], (Tunnel{{"tcp"}, "127.0.0.1:7777", "target.example:80", ""}));
  ASSERT_EQ(raw.Proxy.size(), 1u);
  // udp is written with no value; the key stays in the table with null instead of vanishing.
  EXPECT_TRUE(raw.Proxy[0].Find("udp")->IsNull());
  EXPECT_EQ(*raw.ProxyGroup[0].Find("proxies"), Value(structure::List{"a"}));
  EXPECT_EQ(*raw.ProxyProvider.at("p1").Find("interval"), Value(int64_t{3600}));
  EXPECT_EQ(*raw.RuleProvider.at("r1").Find("behavior"), Value("domain"));
  EXPECT_EQ(raw.Rule, (std::vector<std::string>{"DOMAIN,example.com,g", "MATCH,DIRECT"}));
  // The unquoted comma splits a flow list, so [MATCH,DIRECT] is two entries, while the block item
  // "- MATCH,DIRECT" under rules is one.
  EXPECT_EQ(raw.SubRules.at("s1"), (std::vector<std::string>{"MATCH", "DIRECT"}));
  EXPECT_EQ(*raw.Listeners[0].Find("port"), Value(int64_t{10808}));
  EXPECT_EQ(raw.Hosts.at("extra.example"), Value("10.0.0.1"));
  EXPECT_TRUE(raw.Hosts.at("multi.example").IsList());

  EXPECT_TRUE(raw.DNS.Enable);
  EXPECT_EQ(raw.DNS.EnhancedMode, DNSMode::FakeIP);
  EXPECT_EQ(raw.DNS.FakeIPRange, "198.18.0.1/16");  // still the default
  EXPECT_EQ(raw.DNS.FakeIPFilterMode, FilterMode::WhiteList);
  EXPECT_EQ(raw.DNS.NameServer.size(), 2u);  // not given: the defaults stay
  std::vector<std::string> policy;
  for (const auto& p : raw.DNS.NameServerPolicy) policy.push_back(p.Key);
  EXPECT_EQ(policy, (std::vector<std::string>{"+.b.example", "geosite:cn", "a.example"}));
  EXPECT_FALSE(raw.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(raw.DNS.FallbackFilter.GeoIPCode, "CN");
  EXPECT_EQ(raw.DNS.FallbackFilter.Domain, std::vector<std::string>{"+.google.com"});

  EXPECT_TRUE(raw.NTP.Enable && raw.NTP.WriteToSystem);
  EXPECT_EQ(raw.NTP.Server, "ntp.example");
  EXPECT_EQ(raw.NTP.Port, 123);
  EXPECT_TRUE(raw.Tun.Enable);
  EXPECT_EQ(raw.Tun.Stack, TUNStack::System);
  EXPECT_EQ(raw.Tun.MTU, 9000u);
  EXPECT_EQ(raw.Tun.IncludeUID, std::vector<uint32_t>{1000});
  EXPECT_EQ(raw.Tun.ExcludeSrcPort, std::vector<uint16_t>{53});
  EXPECT_EQ(raw.Tun.LoopbackAddress[0].String(), "10.7.0.1");
  EXPECT_EQ(Texts(raw.Tun.Inet4RouteAddress), std::vector<std::string>{"0.0.0.0/1"});
  EXPECT_EQ(raw.Tun.UDPTimeout, 300);
  EXPECT_EQ(Texts(raw.Tun.Inet6Address), std::vector<std::string>{"fdfe:dcba:9876::1/126"});
  EXPECT_EQ(raw.TuicServer.Users, (std::map<std::string, std::string>{{"u1", "p1"}}));
  EXPECT_EQ(raw.TuicServer.ALPN, (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(raw.IPTables.Bypass, std::vector<std::string>{"1.1.1.1"});
  EXPECT_TRUE(raw.Experimental.QUICDisableGSO);
  EXPECT_FALSE(raw.Experimental.QUICDisableECN);
  EXPECT_TRUE(raw.Experimental.IP4PEnable);
  EXPECT_FALSE(raw.Profile.StoreSelected);
  EXPECT_TRUE(raw.Profile.StoreFakeIP);
  EXPECT_EQ(raw.GeoXUrl.Mmdb, "https://mirror.example/country.mmdb");
  // Only mmdb is given under geox-url, so GeoIp stays at its default.
  EXPECT_EQ(raw.GeoXUrl.GeoIp, std::string(defaults::GeoIP));
  EXPECT_EQ(raw.GeoXUrl.GeoIp, std::string(geourls::GeoIP));  // the set the app starts from
  EXPECT_EQ(raw.ExternalUIURL, "");                             // no dashboard location of its own
  EXPECT_EQ(raw.TLS.Certificate, "cert.pem");
  EXPECT_EQ(raw.TLS.CustomTrustCert, std::vector<std::string>{"ca.pem"});

  // Sniffer entries: an absent override-destination is left for the
  // section's value, an explicit false stays false.
  ASSERT_EQ(raw.Sniffer.Sniff.size(), 2u);
  EXPECT_FALSE(raw.Sniffer.Sniff.at("TLS").OverrideDest.has_value());
  // An optional without a value does not equal false, so this fails if the explicit false is lost.
  EXPECT_EQ(raw.Sniffer.Sniff.at("http").OverrideDest, false);
  // Numbers in the ports list become text, which lets single ports and spans such as 8080-8880
  // share one list.
  EXPECT_EQ(raw.Sniffer.Sniff.at("TLS").Ports, (std::vector<std::string>{"443", "8443"}));
  auto ranges = utils::NewUnsignedRangesFromList<uint16_t>(raw.Sniffer.Sniff.at("http").Ports);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->String(), "80/8080-8880");

  // The document form reads back to the same record.
  const RawConfig again = Read(structure::WriteYAML(raw.ToDocument()));
  EXPECT_EQ(again.ToDocument(), raw.ToDocument());
}

TEST(RawConfig, ListsReplaceMappingsAdd) {
  const RawConfig raw = Read(R"(
dns: {nameserver: [8.8.8.8]}
lan-allowed-ips: []
sniffer: {sniff: {QUIC: {ports: [443]}}}
)");
  // The one given server replaces both defaults instead of joining them.
  EXPECT_EQ(raw.DNS.NameServer, std::vector<std::string>{"8.8.8.8"});
  // An explicit empty list clears the default, unlike a missing or null key.
  EXPECT_TRUE(raw.LanAllowedIPs.empty());
  EXPECT_EQ(raw.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(raw.Sniffer.Sniff.count("QUIC"), 1u);
  // A key given with null keeps its default.
  EXPECT_EQ(Read("bind-address: ~\nmode:\n").BindAddress, "*");
  // JSON text is a YAML document too.
  const RawConfig json = Read(R"({"mixed-port": 7890, "rules": ["MATCH,DIRECT"], "dns": {"ipv6": true}})");
  EXPECT_EQ(json.MixedPort, 7890);
  EXPECT_EQ(json.Rule, std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_TRUE(json.DNS.IPv6);
  // Keys match exactly: another spelling is an unknown key, and ignored.
  EXPECT_EQ(Read("Mixed-Port: 1\nmixed_port: 2\n").MixedPort, 0);
}

TEST(RawConfig, BadDocumentsNameTheirPath) {
  // Many expected texts give the dotted path of the value, with list positions counted from 0:
  // include-uid[1] is the y in [1, y]. The case with mtu and include-uid holds two bad values and
  // expects both messages joined by a comma, so decoding has to go on after the first. Plain text
  // at the top level has an empty path, hence the ''. The tunnel messages have no path and quote
  // the entry or its bad part instead.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"mode: auto\n", "cannot parse 'mode' as TunnelMode: invalid mode"},
      {"log-level: verbose\n", "cannot parse 'log-level' as LogLevel: invalid log-level"},
      {"find-process-mode: never\n", "cannot parse 'find-process-mode' as FindProcessMode: invalid find process mode"},
      {"dns: {enhanced-mode: hosts}\n", "cannot parse 'dns.enhanced-mode' as DNSMode: invalid mode"},
      {"dns: {fake-ip-filter-mode: grey}\n", "cannot parse 'dns.fake-ip-filter-mode' as FilterMode: invalid mode"},
      {"tun: {stack: lwip}\n", "cannot parse 'tun.stack' as TUNStack: invalid tun stack"},
      {"port: [1]\n", "'port' expected type 'int32', got unconvertible type 'list'"},
      {"port: abc\n", "cannot parse 'port' as int: parsing \"abc\": invalid syntax"},
      {"allow-lan: \"true\"\n", "'allow-lan' expected type 'bool', got unconvertible type 'string'"},
      {"dns: fast\n", "'dns' expected a map, got 'string'"},
      {"tun: {mtu: x, include-uid: [1, y]}\n",
       "cannot parse 'tun.mtu' as int: parsing \"x\": invalid syntax,"
       "cannot parse 'tun.include-uid[1]' as int: parsing \"y\": invalid syntax"},
      {"lan-allowed-ips: [10.0.0.0/8, nope]\n",
       "cannot parse 'lan-allowed-ips[1]' as IpPrefix: ParsePrefix(\"nope\"): no '/'"},
      {"rules: MATCH\n", "'rules' is not a slice"},
      {"hosts: {a.example: }\n", "filed hosts[a.example] invalid"},
      {"dns: {nameserver-policy: [a]}\n", "pipeline must contain YAML mapping, has sequence"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]\n", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [\"icmp,127.0.0.1:1,1.1.1.1:53\"]\n", "invalid tunnel network icmp"},
      {"tunnels: [\"tcp,127.0.0.1,1.1.1.1:53\"]\n", "invalid tunnel target or address 127.0.0.1"},
      {"tunnels: [\"tcp,127.0.0.1:1,1.1.1.1,x,y\"]\n", "invalid tunnel config tcp,127.0.0.1:1,1.1.1.1,x,y"},
      {"just text\n", "'' expected a map, got 'string'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.text), c.want) << c.text;
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the YAML parser's message open.
  EXPECT_EQ(ReadError("port: [1\n").rfind("yaml: line ", 0), 0u) << ReadError("port: [1\n");
  EXPECT_EQ(ReadError("\tport: 1\n").rfind("yaml: ", 0), 0u);
  // The tunnel text form trims blanks and the proxy may be left out.
  const RawConfig raw = Read("tunnels: [\" tcp/udp , 127.0.0.1:53 , 8.8.8.8:53 \"]\n");
  EXPECT_EQ(raw.Tunnels[0], (Tunnel{{"tcp", "udp"}, "127.0.0.1:53", "8.8.8.8:53", ""}));
}

TEST(RawConfig, EncryptedInputIsRefused) {
  auto plain = UnmarshalRawConfig("mixed-port: 7890\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->MixedPort, 7890);
  auto armored = UnmarshalRawConfig(
      "-----BEGIN AGE ENCRYPTED FILE-----\nYWdlLWVuY3J5cHRpb24ub3JnL3YxCg==\n-----END AGE ENCRYPTED FILE-----\n");
  ASSERT_FALSE(armored);
  // The prefix shows that armored input is turned away at decryption and not by the YAML reader.
  EXPECT_EQ(armored.error().Message().rfind("decrypt config error: ", 0), 0u) << armored.error().Message();
}

TEST(RawConfig, JSONForm) {
  const RawConfig raw = Read(R"(
rules: [MATCH,DIRECT]
tunnels: ["tcp,127.0.0.1:1,1.1.1.1:53"]
tun: {mtu: 1500}
dns:
  nameserver-policy: {z.example: 1.1.1.1, a.example: [2.2.2.2]}
hosts: {b.example: 1.1.1.1, a.example: 2.2.2.2}
proxies: [{type: ss, name: x}]
)");
  const boost::json::value j = raw.ToJSON();
  // o refers into j, so j has to stay alive for the rest of the test.
  const boost::json::object& o = j.as_object();
  // The JSON form calls the list rule, while the YAML key that fills it is rules.
  EXPECT_TRUE(o.contains("rule"));
  EXPECT_FALSE(o.contains("rules"));
  // Tunnel entries use capitalised keys here and write an empty proxy, though the YAML mapping has
  // lowercase keys.
  EXPECT_EQ(json::Write(o.at("tunnels")), R"([{"Network":["tcp"],"Address":"127.0.0.1:1","Target":"1.1.1.1:53","Proxy":""}])");
  EXPECT_EQ(json::Write(o.at("mode")), R"("rule")");
  EXPECT_EQ(json::Write(o.at("log-level")), R"("info")");
  EXPECT_EQ(json::Write(o.at("find-process-mode")), R"("strict")");
  EXPECT_EQ(json::Write(o.at("lan-allowed-ips")), R"(["0.0.0.0/0","::/0"])");
  EXPECT_EQ(json::Write(o.at("experimental")),
            R"({"Fingerprints":[],"QUICDisableGSO":false,"QUICDisableECN":true,"IP4PEnable":false})");
  // Empty values are not treated alike: device and file-descriptor are written even at "" and 0,
  // while include-uid and other unset lists are left out. mtu shows up with the 1500 from the
  // document.
  EXPECT_EQ(json::Write(o.at("tun")),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":["0.0.0.0:53"],"auto-route":true,)"
            R"("AutoDetectInterface":true,"mtu":1500,"inet6-address":["fdfe:dcba:9876::1/126"],)"
            R"("file-descriptor":0,"recvmsgx":true})");
  // users is left out when empty, whereas the empty token list is written as [].
  EXPECT_EQ(json::Write(o.at("tuic-server")),
            R"({"enable":false,"listen":"","token":[],"certificate":"","private-key":"","max-idle-time":15000,)"
            R"("authentication-timeout":1000,"alpn":["h3"],"max-udp-relay-packet-size":1500})");
  // The policy keeps document order; plain tables are sorted.
  EXPECT_EQ(json::Write(o.at("dns").as_object().at("nameserver-policy")),
            R"({"z.example":"1.1.1.1","a.example":["2.2.2.2"]})");
  EXPECT_EQ(json::Write(o.at("dns").as_object().at("enhanced-mode")), R"("redir-host")");
  EXPECT_EQ(json::Write(o.at("hosts")), R"({"a.example":"2.2.2.2","b.example":"1.1.1.1"})");
  // Input order was type, then name; as a plain table it comes out sorted, unlike the policy
  // above.
  EXPECT_EQ(json::Write(o.at("proxies")), R"([{"name":"x","type":"ss"}])");
  // Keys in the record's order.
  auto it = o.begin();
  // Boost.JSON objects iterate in insertion order, so the first and last keys show the order in
  // which ToJSON adds them.
  EXPECT_EQ(it->key(), "port");
  EXPECT_EQ((it + 1)->key(), "socks-port");
  EXPECT_EQ((o.end() - 1)->key(), "vorta-mobile");
}

}  // namespace
}  // namespace krav::config
