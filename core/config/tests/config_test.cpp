/*
 * Checks what parsing a configuration document yields and what it must leave alone. Most tests
 * feed YAML text through MustParse or MustFail and compare the Config or the error text; a few go
 * through UnmarshalRawConfig and ParseRawConfig to see the raw record change on the way. The later
 * tests snapshot process-wide settings, parse both good and failing documents, and expect the
 * snapshot to hold, even with a second thread looking on. Environment switches, captured logs and
 * temporary folders are held by scope objects, so they have to be declared before the parse they
 * are meant to affect.
 */
#include "config/config.hpp"

#include "adapter/provider/parser.hpp"
#include "common/path.hpp"
#include "common/structure/yaml.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/keepalive/keepalive.hpp"
#include "config/executor.hpp"
#include "testing/files.hpp"
#include "testing/log.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace krav::config {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A document that touches every step: proxies and a group (6), listeners
// (7), a rule provider used by a sub-rule, the rules and DNS (9-11, 14),
// hosts (12), users (17), tunnels (18) and the sniffer (19).
constexpr std::string_view kFullDocument = R"(
mixed-port: 17890
socks-port: 17891
allow-lan: true
bind-address: 127.0.0.1
mode: global
log-level: warning
ipv6: false
unified-delay: true
interface-name: eth9
routing-mark: 42
tcp-concurrent: true
find-process-mode: off
global-ua: test-agent/1
etag-support: false
keep-alive-idle: 30
keep-alive-interval: 15
authentication:
  - "alice:secret"
  - "bob:pa:ss"
  - "nocolon"
  - ":empty-user"
external-controller: 127.0.0.1:19090
secret: s3cret
external-controller-cors:
  allow-origins: ["https://a.example"]
  allow-private-network: false
experimental:
  quic-disable-gso: true
  dialer-ip4p-convert: true
iptables:
  enable: true
  inbound-interface: lo0
  bypass: ["10.0.0.0/8"]
ntp:
  enable: true
  server: ntp.example
  port: 1123
  interval: 10
profile:
  store-selected: false
  store-fake-ip: true
tls:
  certificate: cert.pem
  private-key: key.pem
  custom-certifactes: ["a.pem"]
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: h1, type: http, server: 127.0.0.1, port: 3128}
proxy-groups:
  - {name: G, type: select, proxies: [s1, h1]}
listeners:
  - {name: in-http, type: http, port: 18080}
  - {name: in-socks, type: socks, port: 18081, listen: 127.0.0.1}
rule-providers:
  local:
    type: inline
    behavior: domain
    payload: ["+.inline.example"]
sub-rules:
  sub1:
    - RULE-SET,local,G
    - MATCH,DIRECT
rules:
  - DOMAIN-SUFFIX,example.com,G
  - SUB-RULE,(NETWORK,tcp),sub1
  - RULE-SET,local,s1
  - MATCH,DIRECT
hosts:
  router.lan: 192.168.1.1
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range: 10.0.0.5/8
  fake-ip-range6: "fd00::1/64"
  nameserver: [1.1.1.1]
tunnels:
  - tcp/udp,127.0.0.1:6553,1.1.1.1:53,G
  - tcp,127.0.0.1:6554,1.1.1.1:53
sniffer:
  enable: true
  sniff:
    HTTP: {ports: [80]}
)";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the test is already marked failed and goes on with a default Config, so a caller that indexes
// into the result should assert its size first.
Config MustParse(std::string_view doc) {
  auto cfg = Parse(doc);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? std::move(*cfg) : Config{};
}

// Gives back an empty Error when the document parsed after all. The failure is recorded here, so
// the table loops just skip such a row with `if (!err) continue`.
Error MustFail(std::string_view doc) {
  auto cfg = Parse(doc);
  EXPECT_FALSE(cfg) << "parsed: " << doc;
  return cfg ? Error() : cfg.error();
}

// An environment switch set for the scope of a test.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which lets a test rule out a setting
  // inherited from the shell. The old value is copied into a string because the text getenv points
  // to may change once setenv runs.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Tells a variable that was unset before from one that was set to empty text: the first is
  // removed again, the second gets its empty value back.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name has to outlive the object;
  // string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigParse, FullDocumentFillsEverySection) {
  // Declared before the parse, so that the log lines counted at the end of the test are captured.
  testsupport::LogCapture logs;
  Config cfg = MustParse(kFullDocument);

  const General& g = cfg.General;
  EXPECT_EQ(g.MixedPort, 17890);
  EXPECT_EQ(g.SocksPort, 17891);
  EXPECT_TRUE(g.AllowLan);
  EXPECT_EQ(g.BindAddress, "127.0.0.1");
  EXPECT_EQ(g.Mode, TunnelMode::Global);
  EXPECT_EQ(g.LogLevel, log::LogLevel::WARNING);
  EXPECT_FALSE(g.IPv6);
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_EQ(g.Interface, "eth9");
  EXPECT_EQ(g.RoutingMark, 42);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_EQ(g.FindProcessMode, FindProcessMode::Off);
  EXPECT_EQ(g.GlobalUA, "test-agent/1");
  EXPECT_FALSE(g.ETagSupport);
  EXPECT_EQ(g.KeepAliveIdle, 30);
  EXPECT_EQ(g.KeepAliveInterval, 15);
  // Stays false although the document enables the sniffer; that switch is found in cfg.Sniffer,
  // checked further down.
  EXPECT_FALSE(g.Sniffing);
  // The users go to Config::Users, never into the general view.
  EXPECT_TRUE(g.Authentication.empty());

  EXPECT_EQ(cfg.Controller.ExternalController, "127.0.0.1:19090");
  EXPECT_EQ(cfg.Controller.Secret, "s3cret");
  EXPECT_EQ(cfg.Controller.Cors.AllowOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_FALSE(cfg.Controller.Cors.AllowPrivateNetwork);
  EXPECT_TRUE(cfg.Experimental.QUICDisableGSO);
  EXPECT_TRUE(cfg.Experimental.IP4PEnable);
  EXPECT_TRUE(cfg.IPTables.Enable);
  EXPECT_EQ(cfg.IPTables.InboundInterface, "lo0");
  EXPECT_EQ(cfg.IPTables.Bypass, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(cfg.NTP.Enable);
  EXPECT_EQ(cfg.NTP.Server, "ntp.example");
  EXPECT_EQ(cfg.NTP.Port, 1123);
  EXPECT_FALSE(cfg.Profile.StoreSelected);
  EXPECT_TRUE(cfg.Profile.StoreFakeIP);
  EXPECT_EQ(cfg.TLS.Certificate, "cert.pem");
  EXPECT_EQ(cfg.TLS.CustomTrustCert, std::vector<std::string>{"a.pem"});

  // Steps 6 and 7.
  EXPECT_TRUE(cfg.Proxies.count("s1") && cfg.Proxies.count("h1") && cfg.Proxies.count("G"));
  ASSERT_EQ(cfg.Listeners.size(), 2u);
  EXPECT_EQ(cfg.Listeners.at("in-http")->RawAddress(), "0.0.0.0:18080");
  EXPECT_EQ(cfg.Listeners.at("in-socks")->RawAddress(), "127.0.0.1:18081");

  // Steps 9-11: rules see the group of step 6, the provider of step 9 and
  // the sub-rules of step 10.
  EXPECT_TRUE(cfg.RuleProviders.count("local"));
  ASSERT_TRUE(cfg.SubRules);
  EXPECT_EQ(cfg.Rules.size(), 4u);
  ASSERT_TRUE(cfg.Hosts);

  // Steps 13-15: no IPv6 pool, the TUN's IPv4 address from the fake range.
  EXPECT_TRUE(cfg.DNS.Enable);
  EXPECT_EQ(cfg.DNS.FakeIPRange.String(), "10.0.0.5/8");
  // The document does set fake-ip-range6, but `ipv6: false` clears it before the DNS section is
  // built.
  EXPECT_FALSE(cfg.DNS.FakeIPRange6.IsValid());
  EXPECT_FALSE(cfg.DNS.FakeIPPool6.has_value());
  EXPECT_EQ(tunInet4Address(cfg.DNS).String(), "10.0.0.5/30");

  // Each entry is cut at its first colon, so `bob:pa:ss` has the password `pa:ss`. `nocolon` has
  // nothing to cut at and is dropped without failing the document, while `:empty-user` is kept
  // with an empty name. Four entries thus give three users, in document order.
  const std::vector<User> users{{"alice", "secret"}, {"bob", "pa:ss"}, {"", "empty-user"}};
  EXPECT_EQ(cfg.Users, users);

  ASSERT_EQ(cfg.Tunnels.size(), 2u);
  EXPECT_EQ(cfg.Tunnels[0].Proxy, "G");
  EXPECT_TRUE(cfg.Sniffer.Enable);

  // Each count is exactly one, so a step that logged twice in a single parse would fail as well.
  EXPECT_EQ(logs.Count("Start initial configuration in progress", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("Geodata Loader mode: ", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("Geosite Matcher implementation: ", log::LogLevel::INFO), 1);
  EXPECT_EQ(logs.Count("Initial configuration complete, total time: ", log::LogLevel::INFO), 1);
}

TEST(ConfigParse, ConfigMovesWithItsLiveParts) {
  Config cfg = MustParse(kFullDocument);
  // Taken before the move, to be compared with what the moved Config holds under the same name:
  // the group must be carried over, not built anew.
  auto g = cfg.Proxies.at("G");
  auto shared = std::make_shared<Config>(std::move(cfg));
  EXPECT_EQ(shared->Proxies.at("G"), g);
  EXPECT_EQ(shared->Listeners.size(), 2u);
}

TEST(ConfigParse, RemovedGlobalFingerprintIsLoggedAndIgnored) {
  testsupport::LogCapture logs;
  // The result is dropped, but MustParse still demands success: the removed key is logged as an
  // error and does not fail the document.
  MustParse("global-client-fingerprint: chrome\n");
  EXPECT_EQ(logs.Count("The `global-client-fingerprint` configuration is removed, please set "
                       "`client-fingerprint` directly on the proxy instead",
                       log::LogLevel::ERROR),
            1);
}

TEST(ConfigParse, FakeRangeWithoutAddressesRejectsTheDocument) {
  auto bad = Parse("dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/30, nameserver: [192.0.2.1]}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "ipnet don't have valid ip");
  auto good = Parse("dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/29, nameserver: [192.0.2.1]}\n");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  // An assertion, because the next line goes through both the optional and the pointer inside it.
  ASSERT_TRUE(good->DNS.FakeIPPool && good->DNS.FakeIPPool->Pool);
  EXPECT_EQ(good->DNS.FakeIPPool->Pool->Lookup("a.example").String(), "198.18.0.4");
}

TEST(ConfigParse, TunInet4AddressFollowsTheFakeRange) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"dns: {fake-ip-range: 10.0.0.5/8}\n", "10.0.0.5/30"},
      {"dns: {fake-ip-range: \"\"}\n", "198.18.0.1/30"},
      {"", "198.18.0.1/30"},
  };
  for (const auto& c : cases) {
    Config cfg = MustParse(c.doc);
    EXPECT_EQ(tunInet4Address(cfg.DNS).String(), c.want) << c.doc;
    // The same value is looked for in the general view, to show that the parse itself stores what
    // tunInet4Address computes. The size is asserted first, since the next line indexes the list.
    ASSERT_EQ(cfg.General.Tun.Inet4Address.size(), 1u) << c.doc;
    EXPECT_EQ(cfg.General.Tun.Inet4Address[0].String(), c.want) << c.doc;
  }
}

// Every tun key with a value other than its default.
constexpr std::string_view kTunDocument = R"(
ipv6: true
dns: {fake-ip-range: 198.18.0.1/16}
tun:
  enable: true
  device: utun9
  stack: system
  dns-hijack: [any:53, "tcp://any:53"]
  auto-route: false
  auto-detect-interface: false
  mtu: 1400
  gso: true
  gso-max-size: 65536
  inet6-address: ["fd00:1::1/126"]
  iproute2-table-index: 2022
  iproute2-rule-index: 9000
  auto-redirect: true
  auto-redirect-input-mark: 0x2023
  auto-redirect-output-mark: 0x2024
  auto-redirect-iproute2-fallback-rule-index: 32768
  loopback-address: [10.7.0.1, "fd00::7"]
  strict-route: true
  route-address: [0.0.0.0/1, "::/1"]
  route-address-set: [ruleset-a]
  route-exclude-address: [192.168.0.0/16]
  route-exclude-address-set: [ruleset-b]
  include-interface: [eth0]
  exclude-interface: [eth1]
  include-uid: [1000]
  include-uid-range: ["1000:1999"]
  exclude-uid: [0]
  exclude-uid-range: ["2000:2999"]
  exclude-src-port: [22]
  exclude-src-port-range: ["100:200"]
  exclude-dst-port: [25]
  exclude-dst-port-range: ["300:400"]
  include-android-user: [0, 10]
  include-package: [com.a]
  exclude-package: [com.b]
  include-mac-address: ["00:11:22:33:44:55"]
  exclude-mac-address: ["66:77:88:99:aa:bb"]
  endpoint-independent-nat: true
  udp-timeout: 300
  disable-icmp-forwarding: true
  file-descriptor: 7
  inet4-route-address: [10.1.0.0/16]
  inet6-route-address: ["fd01::/64"]
  inet4-route-exclude-address: [10.2.0.0/16]
  inet6-route-exclude-address: ["fd02::/64"]
  recvmsgx: false
  sendmsgx: true
)";

// Dereferences each parse result unchecked, so it may be given only valid prefixes.
std::vector<IpPrefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<IpPrefix> out;
  for (auto t : texts) out.push_back(*IpPrefix::Parse(t));
  return out;
}

TEST(ConfigParse, TunSectionLandsInTheRuntimeRecord) {
  // Without the switch the outcome would depend on the machine: `ipv6: true` needs a usable global
  // IPv6 address, and when IPv6 counts as off the TUN's inet6 addresses are cleared and the
  // inet6-address row fails.
  ScopedEnv skip("SKIP_SYSTEM_IPV6_CHECK", "1");
  Config cfg = MustParse(kTunDocument);
  const listener::config::Tun& t = cfg.General.Tun;
  using S = std::vector<std::string>;
  const std::vector<IpAddr> loopback{*IpAddr::Parse("10.7.0.1"), *IpAddr::Parse("fd00::7")};
  const std::pair<const char*, bool> fields[] = {
      {"enable", t.Enable},
      {"device", t.Device == "utun9"},
      {"stack", t.Stack == TUNStack::System},
      {"dns-hijack", t.DNSHijack == S{"any:53", "tcp://any:53"}},
      {"auto-route", !t.AutoRoute},
      {"auto-detect-interface", !t.AutoDetectInterface},
      {"mtu", t.MTU == 1400},
      {"gso", t.GSO},
      {"gso-max-size", t.GSOMaxSize == 65536},
      {"inet4-address", t.Inet4Address == Prefixes({"198.18.0.1/30"})},
      {"inet6-address", t.Inet6Address == Prefixes({"fd00:1::1/126"})},
      {"iproute2-table-index", t.IPRoute2TableIndex == 2022},
      {"iproute2-rule-index", t.IPRoute2RuleIndex == 9000},
      {"auto-redirect", t.AutoRedirect},
      {"auto-redirect-input-mark", t.AutoRedirectInputMark == 0x2023},
      {"auto-redirect-output-mark", t.AutoRedirectOutputMark == 0x2024},
      {"auto-redirect-iproute2-fallback-rule-index", t.AutoRedirectIPRoute2FallbackRuleIndex == 32768},
      {"loopback-address", t.LoopbackAddress == loopback},
      {"strict-route", t.StrictRoute},
      {"route-address", t.RouteAddress == Prefixes({"0.0.0.0/1", "::/1"})},
      {"route-address-set", t.RouteAddressSet == S{"ruleset-a"}},
      {"route-exclude-address", t.RouteExcludeAddress == Prefixes({"192.168.0.0/16"})},
      {"route-exclude-address-set", t.RouteExcludeAddressSet == S{"ruleset-b"}},
      {"include-interface", t.IncludeInterface == S{"eth0"}},
      {"exclude-interface", t.ExcludeInterface == S{"eth1"}},
      {"include-uid", t.IncludeUID == std::vector<uint32_t>{1000}},
      {"include-uid-range", t.IncludeUIDRange == S{"1000:1999"}},
      {"exclude-uid", t.ExcludeUID == std::vector<uint32_t>{0}},
      {"exclude-uid-range", t.ExcludeUIDRange == S{"2000:2999"}},
      {"exclude-src-port", t.ExcludeSrcPort == std::vector<uint16_t>{22}},
      {"exclude-src-port-range", t.ExcludeSrcPortRange == S{"100:200"}},
      {"exclude-dst-port", t.ExcludeDstPort == std::vector<uint16_t>{25}},
      {"exclude-dst-port-range", t.ExcludeDstPortRange == S{"300:400"}},
      {"include-android-user", t.IncludeAndroidUser == std::vector<int>{0, 10}},
      {"include-package", t.IncludePackage == S{"com.a"}},
      {"exclude-package", t.ExcludePackage == S{"com.b"}},
      {"include-mac-address", t.IncludeMACAddress == S{"00:11:22:33:44:55"}},
      {"exclude-mac-address", t.ExcludeMACAddress == S{"66:77:88:99:aa:bb"}},
      {"endpoint-independent-nat", t.EndpointIndependentNat},
      {"udp-timeout", t.UDPTimeout == 300},
      {"disable-icmp-forwarding", t.DisableICMPForwarding},
      {"file-descriptor", t.FileDescriptor == 7},
      {"inet4-route-address", t.Inet4RouteAddress == Prefixes({"10.1.0.0/16"})},
      {"inet6-route-address", t.Inet6RouteAddress == Prefixes({"fd01::/64"})},
      {"inet4-route-exclude-address", t.Inet4RouteExcludeAddress == Prefixes({"10.2.0.0/16"})},
      {"inet6-route-exclude-address", t.Inet6RouteExcludeAddress == Prefixes({"fd02::/64"})},
      {"recvmsgx", !t.RecvMsgX},
      {"sendmsgx", t.SendMsgX},
  };
  // EXPECT keeps the loop going after a mismatch, and the streamed key is what identifies the
  // failing row.
  for (const auto& [key, same] : fields) EXPECT_TRUE(same) << key;
}

TEST(ConfigParse, TunDefaultsLandInTheRuntimeRecord) {
  // IPv6 is switched off in the document so that the defaults do not vary with the addresses of
  // the machine running the test.
  Config cfg = MustParse("ipv6: false\n");
  const listener::config::Tun& t = cfg.General.Tun;
  EXPECT_FALSE(t.Enable);
  EXPECT_EQ(t.Stack, TUNStack::GVisor);
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(t.AutoRoute && t.AutoDetectInterface && t.RecvMsgX);
  EXPECT_TRUE(t.Inet6Address.empty());  // cleared with ipv6 off
  // Derived from the default fake range, as no dns section is given.
  EXPECT_EQ(t.Inet4Address, Prefixes({"198.18.0.1/30"}));
}

TEST(ConfigParse, TuicServerSectionLandsInTheRuntimeRecord) {
  Config cfg = MustParse(R"(
tuic-server:
  enable: true
  listen: 127.0.0.1:10443
  token: [t1, t2]
  users: {00000000-0000-0000-0000-000000000001: pw}
  certificate: ./server.crt
  private-key: ./server.key
  congestion-controller: bbr
  max-idle-time: 20000
  authentication-timeout: 2000
  alpn: [h3, h3-29]
  max-udp-relay-packet-size: 1400
  cwnd: 32
)");
  const listener::config::TuicServer& s = cfg.General.TuicServer;
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Listen, "127.0.0.1:10443");
  EXPECT_EQ(s.Token, (std::vector<std::string>{"t1", "t2"}));
  // Users are a map from UUID to password here, unlike the `name:password` list of the top-level
  // authentication key.
  EXPECT_EQ(s.Users, (std::map<std::string, std::string>{{"00000000-0000-0000-0000-000000000001", "pw"}}));
  EXPECT_EQ(s.Certificate, "./server.crt");
  EXPECT_EQ(s.PrivateKey, "./server.key");
  EXPECT_EQ(s.CongestionController, "bbr");
  EXPECT_EQ(s.MaxIdleTime, 20000);
  EXPECT_EQ(s.AuthenticationTimeout, 2000);
  EXPECT_EQ(s.ALPN, (std::vector<std::string>{"h3", "h3-29"}));
  EXPECT_EQ(s.MaxUdpRelayPacketSize, 1400);
  EXPECT_EQ(s.CWND, 32);
  // No key of the document reaches these.
  EXPECT_TRUE(s.ClientAuthType.empty() && s.ClientAuthCert.empty() && s.EchKey.empty());
  // Together with the checks around it this pins the fields the section leaves at their zero
  // values. If the section learns a key for one of them, the document above should set it and the
  // expectation should move.
  EXPECT_EQ(s.MaxDatagramFrameSize, 0);
  EXPECT_TRUE(s.BBRProfile.empty() && s.MuxOption == listener::config::MuxOption{});

  // The section's defaults.
  const listener::config::TuicServer d = MustParse("").General.TuicServer;
  // The empty document must parse too; what is compared here is therefore the section's built-in
  // defaults, which differ from the values used above, such as 15000 against 20000 for the idle
  // time.
  EXPECT_FALSE(d.Enable);
  EXPECT_EQ(d.MaxIdleTime, 15000);
  EXPECT_EQ(d.AuthenticationTimeout, 1000);
  EXPECT_EQ(d.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(d.MaxUdpRelayPacketSize, 1500);
}

TEST(ConfigParse, IPv6OffClearsFakeRange6AndTunInet6) {
  // The switch is on and IPv6 still ends up off, so the document's own `ipv6: false` wins over the
  // skipped system check.
  ScopedEnv skip("SKIP_SYSTEM_IPV6_CHECK", "1");
  auto raw = UnmarshalRawConfig("ipv6: false\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: \"fd00::1/64\"}\n");
  ASSERT_TRUE(raw);
  // The raw record starts with a default inet6 address. Without this check, the emptiness expected
  // after the parse could not be credited to ParseRawConfig.
  ASSERT_FALSE(raw->Tun.Inet6Address.empty());
  // Works on the raw record in place: the two expectations on `raw` below see the fields it
  // cleared, so a RawConfig is not the same after being parsed.
  auto cfg = ParseRawConfig(*raw);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(raw->DNS.FakeIPRange6.empty());
  EXPECT_TRUE(raw->Tun.Inet6Address.empty());
  EXPECT_FALSE(cfg->DNS.FakeIPRange6.IsValid());
  EXPECT_FALSE(cfg->DNS.FakeIPPool6.has_value());
}

TEST(ConfigParse, SkippedIPv6CheckKeepsInet6AndFakeRange6) {
  ScopedEnv skip("SKIP_SYSTEM_IPV6_CHECK", "1");
  auto raw = UnmarshalRawConfig("ipv6: true\ndns: {enable: true, enhanced-mode: fake-ip, fake-ip-range6: \"fd00::1/64\"}\n");
  ASSERT_TRUE(raw);
  auto cfg = ParseRawConfig(*raw);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The counterpart of the test above: with IPv6 kept, the default TUN address and the document's
  // fake-ip-range6 both survive, and the second also gets a pool.
  ASSERT_EQ(raw->Tun.Inet6Address.size(), 1u);
  EXPECT_EQ(raw->Tun.Inet6Address[0].String(), "fdfe:dcba:9876::1/126");
  EXPECT_EQ(cfg->DNS.FakeIPRange6.String(), "fd00::1/64");
  EXPECT_TRUE(cfg->DNS.FakeIPPool6.has_value());
}

TEST(ConfigParse, IPv6CheckTable) {
  auto list = [](std::vector<std::string> texts) -> InterfaceAddrLister {
    // The texts are captured by value because the parameter of `list` is gone by the time the
    // lister is called.
    return [texts]() -> Result<std::vector<IpPrefix>> {
      std::vector<IpPrefix> out;
      for (const auto& t : texts) out.push_back(*IpPrefix::Parse(t));
      return out;
    };
  };
  // Stands for a system whose interfaces cannot be read. The table expects IPv6 to count as usable
  // then, so a failed look does not switch it off.
  const InterfaceAddrLister broken = []() -> Result<std::vector<IpPrefix>> { return errorf("no interfaces"); };
  struct Case {
    const char* env;
    InterfaceAddrLister lister;
    bool want;
    const char* what;
  };
  const Case cases[] = {
      {nullptr, list({"127.0.0.1/8", "192.168.1.2/24", "::1/128", "fe80::1/64"}), false, "no global IPv6"},
      {nullptr, list({"::ffff:8.8.8.8/128"}), false, "IPv4-mapped is IPv4"},
      {nullptr, list({"127.0.0.1/8", "2001:db8::5/64"}), true, "global IPv6"},
      {nullptr, broken, true, "addresses cannot be listed"},
      {"1", list({"127.0.0.1/8"}), true, "skip switch 1"},
      {"True", list({"127.0.0.1/8"}), true, "skip switch True"},
      {"yes", list({"127.0.0.1/8"}), false, "other text is no switch"},
      {"0", list({"2001:db8::5/64"}), true, "switch off, global IPv6"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so one row's value is undone before the next is set. The null rows
    // remove the variable, which keeps a value from the surrounding shell from deciding them.
    ScopedEnv env("SKIP_SYSTEM_IPV6_CHECK", c.env);
    EXPECT_EQ(systemIPv6Usable(c.lister), c.want) << c.what;
  }
}

TEST(ConfigParse, FailuresOfTheSmallSections) {
  TempDir home("cfgp-home");
  TempDir other("cfgp-other");
  // Has to come before the parses, since external-ui paths are judged against the home directory.
  homePaths().SetHomeDir(home.path().string());
  fs::create_directories(home / "ui");

  struct Case {
    std::string doc;
    std::string want;  // the whole message, or "" for the not-safe-path error
  };
  // The ui-name rows are about where a path ends, not whether it holds `..`: `a/../../up` goes
  // into a, back out, then above the start, so it is refused. `a/./b/../c` further down amounts to
  // `a/c` and passes.
  const Case cases[] = {
      {"listeners:\n  - {name: a, type: http, port: 1}\n  - {name: a, type: socks, port: 2}\n",
       "listener a is the duplicate name"},
      {"tunnels: [\"tcp,127.0.0.1:1,1.1.1.1:53,X\"]\n", "tunnel proxy X not found"},
      {"external-ui-name: ../up\n", "external UI name is not local: ../up"},
      {"external-ui-name: a/../../up\n", "external UI name is not local: a/../../up"},
      {"external-ui-name: /abs\n", "external UI name is not local: /abs"},
      {"external-ui: " + other.path().string() + "\n", ""},
      {"external-ui: ../outside\n", ""},
  };
  for (const auto& c : cases) {
    Error err = MustFail(c.doc);
    if (!err) continue;
    // These messages contain the temporary home path, which is not known when the table is
    // written, so the kind of error and the presence of that path are checked instead of a fixed
    // text.
    if (c.want.empty()) {
      EXPECT_TRUE(IsErrNotSafePath(err)) << err.Message();
      EXPECT_NE(err.Message().find(home.path().string()), std::string::npos) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.doc;
    }
  }

  // Inside the home directory, and names that stay in their folder, pass.
  Config ok = MustParse("external-ui: ui\nexternal-ui-name: a/./b/../c\n"
                        "tunnels: [\"tcp,127.0.0.1:1,1.1.1.1:53,DIRECT\"]\n");
  EXPECT_EQ(ok.Controller.ExternalUI, "ui");
  // The name is kept as written: it is checked for staying local but not shortened to `a/c`.
  EXPECT_EQ(ok.Controller.ExternalUIName, "a/./b/../c");
}

TEST(ConfigParse, ListenerEntries) {
  // One entry text serves all types, so it carries `network` and `target`, which a tunnel listener
  // needs and the others have to tolerate. Only vmess and trojan get a `users` key, as an empty
  // list. The doubled braces are fmt's escape for single ones in the YAML.
  for (const char* type : {"http", "socks", "mixed", "redir", "tproxy", "tunnel", "tun", "vmess", "trojan"}) {
    auto l = listener::ParseListener(
        *structure::ReadYAML(fmt::format("{{name: n, type: {}, port: 7, network: [tcp], target: 'a:1'{}}}", type,
                                         std::string_view(type) == "trojan" || std::string_view(type) == "vmess" ? ", users: []" : ""))
             ->IfMap());
    ASSERT_TRUE(l) << type << ": " << l.error().Message();
    EXPECT_EQ((*l)->Name(), "n");
    EXPECT_EQ((*l)->RawAddress(), "0.0.0.0:7");
  }
}

// The refusals of listeners and tunnels entries: the whole document fails
// with the entry's own text.
TEST(ConfigParse, ListenerAndTunnelEntryErrors) {
  // Builds 29 ports joined by slashes, 1000/1001 up to 1028. Each port is valid alone, so the
  // refusal expected below is about the list, not about a value in it.
  std::string ranges;
  for (int i = 0; i < 29; ++i) ranges += fmt::format("{}{}", i ? "/" : "", 1000 + i);
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"listeners:\n  - {name: a, port: 1}\n", "missing type"},
      {"listeners:\n  - {name: a, type: 5, port: 1}\n", "missing type"},
      {"listeners:\n  - {name: a, type: socks5, port: 1}\n", "unsupport proxy type: socks5"},
      {"listeners:\n  - {name: a, type: carrier-pigeon, port: 1}\n", "unsupport proxy type: carrier-pigeon"},
      {"listeners:\n  - {name: a, type: http, listen: localhost, port: 1}\n", "localhost"},
      {"listeners:\n  - {name: a, type: mixed, listen: '127.0.0.1:80', port: 1}\n", "127.0.0.1:80"},
      {fmt::format("listeners:\n  - {{name: a, type: socks, port: '{}'}}\n", ranges), "range"},
      {"listeners:\n  - {name: a, type: http, port: 70000}\n", "70000"},
      {"listeners:\n  - {type: http, port: 1}\n", "name"},
      {"listeners:\n  - {name: a, type: tunnel, port: 1, network: [tcp]}\n", "target"},
      {"listeners:\n  - {name: a, type: http, port: 1, reality-config: {private-key: k}}\n", "dest"},
      {"listeners:\n  - {name: a, type: http, port: 1}\n  - {name: a, type: socks, port: 2}\n",
       "listener a is the duplicate name"},
      {"tunnels:\n  - tcp,127.0.0.1:1\n", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels:\n  - icmp,127.0.0.1:1,1.1.1.1:53\n", "invalid tunnel network icmp"},
      {"tunnels:\n  - tcp/udp,127.0.0.1,1.1.1.1:53\n", "invalid tunnel target or address 127.0.0.1"},
      {"tunnels:\n  - tcp,127.0.0.1:1,1.1.1.1\n", "invalid tunnel target or address 1.1.1.1"},
      {"tunnels:\n  - {network: [tcp4], address: '127.0.0.1:1', target: '1.1.1.1:53'}\n",
       "invalid tunnel network tcp4"},
  };
  // `type: 5` is a number, not text, and is reported like an absent type. `socks5` is a valid type
  // under proxies but not here, where the listener is called `socks`.
  for (const auto& c : cases) {
    Error err = MustFail(c.doc);
    if (!err) continue;
    // Looks for a part of the message only, so the wording around it may change. Where the wanted
    // text is the refused value itself, such as `70000` or `localhost`, the row makes sure the
    // message names it.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.doc << " -> " << err.Message();
  }
}

TEST(ConfigParse, ArmouredDocumentIsRefused) {
  // The test drives the command line tools through the shell, so it needs both on the PATH; where
  // either is missing it is skipped, not failed.
  if (std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the age tool is not installed (package age)";
  TempDir dir("cfgp-age");
  // Each command's exit status is asserted, because the later steps read the files these commands
  // write.
  ASSERT_EQ(std::system(fmt::format("age-keygen -o {} 2>/dev/null", (dir / "key.txt").string()).c_str()), 0);
  WriteFile(dir / "plain.yaml", "mode: direct\n");
  ASSERT_EQ(std::system(fmt::format("age -e -a -i {0}/key.txt -o {0}/enc.txt {0}/plain.yaml 2>/dev/null",
                                    dir.path().string())
                            .c_str()),
            0)
      << "age -i should encrypt to the identity's recipient";
  const std::string armoured = ReadFile(dir / "enc.txt");
  // The -a option asks for the text armour. Its header line is checked first, so that the refusal
  // below is known to concern an armoured document.
  ASSERT_TRUE(armoured.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));
  // No key is passed along, so the parse can only fail; the prefix in the message tells this from
  // an ordinary YAML error.
  auto cfg = Parse(armoured);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("decrypt config error: ")) << cfg.error().Message();

  // The providers' decrypter installed by the hooks opens the same armour
  // with the provider's key.
  InitConfigHooks();
  WriteFile(dir / "provider.yaml", "proxies:\n  - {name: p1, type: direct}\n");
  ASSERT_EQ(std::system(fmt::format("age -e -a -i {0}/key.txt -o {0}/provider.txt {0}/provider.yaml 2>/dev/null",
                                    dir.path().string())
                            .c_str()),
            0);
  adapter::provider::ProxiesParserOptions options;
  // The whole key file is handed over, including the comment lines age-keygen writes above the
  // key, so the decrypter has to accept them.
  options.ageSecretKey = ReadFile(dir / "key.txt");
  auto parser = adapter::provider::NewProxiesParser("enc", nullptr, "", "", options);
  ASSERT_TRUE(parser) << parser.error().Message();
  auto proxies = (*parser)->Parse(ReadFile(dir / "provider.txt"));
  ASSERT_TRUE(proxies) << proxies.error().Message();
  ASSERT_EQ(proxies->size(), 1u);
  // Finding p1 shows that the text was decrypted before it was read as YAML, since the name occurs
  // only inside the encrypted document.
  EXPECT_EQ((*proxies)[0]->Name(), "p1");
}

TEST(ConfigParse, NameServerListHook) {
  InitConfigHooks();
  auto hook = GetNameServerListParser();
  ASSERT_TRUE(hook);
  // Calls the hook as its users would, with plain text servers. The bare address is expected to
  // come back with port 53 added, in the order given.
  auto servers = hook({"1.1.1.1", "tls://9.9.9.9:853"});
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].Addr, "1.1.1.1:53");
  EXPECT_FALSE((*servers)[1].PreferH3);
}

TEST(ConfigParse, FailureLeavesTheGeneralSettingsAsTheyWere) {
  // The live settings as one JSON text, so that a change in any field it covers shows up without
  // listing the fields.
  const std::string before = GeneralToJSON(executor::GetGeneral());
  // Each document sets the mode and then fails in a different section: tunnels, listeners and
  // rules. A parse that applied general settings before reaching the bad section would be caught
  // by the comparison.
  for (const char* doc : {
           "mode: global\nipv6: false\nglobal-ua: changed/1\ntunnels: [\"tcp,127.0.0.1:1,1.1.1.1:53,X\"]\n",
           "mode: direct\nlisteners:\n  - {name: a, type: nope, port: 1}\n",
           "mode: global\nrules: [\"NOT-A-RULE,x,DIRECT\"]\n",
       }) {
    MustFail(doc);
    EXPECT_EQ(GeneralToJSON(executor::GetGeneral()), before) << doc;
  }
  // A successful parse must not apply anything either; its settings only travel in the returned
  // Config.
  MustParse("mode: global\nglobal-ua: changed/2\n");
  EXPECT_EQ(GeneralToJSON(executor::GetGeneral()), before);
}

// A validate-style parse (its result dropped) must not change what live
// traffic sees while it runs: a second thread watches the live mode, user
// agent and keep-alive idle time for the whole time the parses run.
TEST(ConfigParse, ParsingNeverPutsTheDocumentsSettingsInForce) {
  const TunnelMode mode = tunnel::Mode();
  const std::string ua = component::http::UA();
  const auto idle = component::keepalive::KeepAliveIdle();
  // Chosen to differ from the live mode. With the same mode in the document, a parse that put it
  // in force would go unnoticed.
  const TunnelMode other = mode == TunnelMode::Global ? TunnelMode::Direct : TunnelMode::Global;
  // Shared between the two threads without a lock, hence atomics. The watcher only counts, and the
  // expectations are made after the join.
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::atomic<long> looks{0};
  std::thread watcher([&] {
    while (!done.load()) {
      if (tunnel::Mode() != mode || component::http::UA() != ua || component::keepalive::KeepAliveIdle() != idle)
        changed.fetch_add(1);
      looks.fetch_add(1);
    }
  });
  // The parses start once the watcher is looking (bounded wait).
  for (int i = 0; i < 5000 && looks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string doc = fmt::format("mode: {}\nglobal-ua: watched/1\nkeep-alive-idle: 77\n", String(other));
  // Each round runs a failing and a succeeding parse, 80 in all, to give the watcher many chances
  // to catch a short-lived change that a comparison at the end would miss.
  for (int i = 0; i < 40; ++i) {
    MustFail(doc + "tunnels: [\"tcp,127.0.0.1:1,1.1.1.1:53,X\"]\n");
    MustParse(doc);
  }
  // Must precede the join, because the watcher leaves its loop only on this flag.
  done.store(true);
  watcher.join();
  // Guards the next check: if the watcher had never looked, a count of zero changes would prove
  // nothing.
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(changed.load(), 0);
  EXPECT_EQ(tunnel::Mode(), mode);
}

TEST(ConfigParse, ParsingLogsTheDocumentsGeodataSettingsAndLeavesTheLiveOnes) {
  const std::string loader = component::geodata::LoaderName();
  const std::string matcher = component::geodata::SiteMatcherName();
  // Both document values are picked to differ from the live ones, so the log and the live names
  // can be told apart. With a live loader of `standard` the document asks for `memconservative`,
  // and otherwise for `standard`.
  const std::string other = loader == "standard" ? "memconservative" : "standard";
  for (bool fail : {false, true}) {
    testsupport::LogCapture logs;
    std::string doc = fmt::format("geodata-loader: {}\ngeosite-matcher: {}\n", other, matcher == "mph" ? "succinct" : "mph");
    // The bad tunnel fails the document only after the geodata lines were logged, so the log
    // checks below hold for both rounds.
    if (fail) doc += "tunnels: [\"tcp,127.0.0.1:1,1.1.1.1:53,X\"]\n";
    EXPECT_EQ(Parse(doc).ok(), !fail);
    EXPECT_TRUE(logs.Has("Geodata Loader mode: " + other)) << doc;
    // The live matcher's name must not appear, since the line reports the document's choice even
    // though that choice is not put in force.
    EXPECT_FALSE(logs.Has("Geosite Matcher implementation: " + matcher)) << doc;
    EXPECT_EQ(component::geodata::LoaderName(), loader);
    EXPECT_EQ(component::geodata::SiteMatcherName(), matcher);
  }
}

TEST(ConfigParseStress, OverlappingParsesLeaveTheGeneralSettings) {
  const std::string before = GeneralToJSON(executor::GetGeneral());
  // Failures are counted through a pointer, one counter per thread, and read only after both
  // joins, so the counters need no lock.
  auto worker = [](std::string doc, int rounds, int* failures) {
    for (int i = 0; i < rounds; ++i) {
      auto cfg = Parse(doc);
      if (!cfg) ++*failures;
    }
  };
  int failA = 0, failB = 0;
  // The two documents set different modes and otherwise different general keys, so a setting
  // leaked by either thread would show in the final comparison. The strings are copied into the
  // threads.
  std::thread a(worker, std::string("mode: global\nglobal-ua: a/1\nproxies:\n  - {name: s, type: socks5, server: 127.0.0.1, port: 1}\n"),
                20, &failA);
  std::thread b(worker, std::string("mode: direct\nkeep-alive-idle: 99\nrules: [\"MATCH,DIRECT\"]\n"), 20, &failB);
  a.join();
  b.join();
  EXPECT_EQ(failA, 0);
  EXPECT_EQ(failB, 0);
  // Compares once, after both threads are done; a change that was undone in between is left to the
  // watcher test above.
  EXPECT_EQ(GeneralToJSON(executor::GetGeneral()), before);
}

}  // namespace
}  // namespace krav::config
