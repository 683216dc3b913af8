/*
 * Checks how the settings record VortaConfig is read from JSON with hyphenated keys and written
 * back. Absent keys take defaults, and values that do not fit are treated in two ways: some fall
 * back to a default, for a single setting or a whole block, while others fail the entire read. The
 * reading table holds the tolerant cases and the failing list the strict ones, so a change in
 * strictness moves a row from one to the other. The writing test fixes key order and wire texts,
 * and the round trip joins both directions. The tests share no state and can run in any order.
 */
#include "foundation/core_patch.hpp"
#include "foundation/json.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarvix::foundation {
namespace {

using testing::js;

TEST(CorePatchJson, EmptyObjectReadsAsDefaults) {
  auto c = fromJson<VortaConfig>(js("{}"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // This shows that reading adds nothing to a default record. The checks after it pin the defaults
  // themselves, which a comparison of two default records could not do.
  EXPECT_EQ(*c, VortaConfig{});
  EXPECT_EQ(c->mixedPort, 26800);
  // One sum covers four ports: with no negative values, it is zero only if each of them is zero.
  EXPECT_EQ(c->socksPort + c->port + c->redirPort + c->tproxyPort, 0);
  EXPECT_EQ(c->mode, Mode::rule);
  EXPECT_EQ(c->logLevel, LogLevel::error);
  EXPECT_EQ(c->findProcessMode, FindProcessMode::always);
  EXPECT_EQ(c->keepAliveInterval, 30);
  EXPECT_TRUE(c->unifiedDelay && c->tcpConcurrent);
  EXPECT_EQ(c->externalController, ExternalControllerStatus::close);
  EXPECT_EQ(c->geodataLoader, GeodataLoader::memconservative);
  EXPECT_FALSE(c->tun.enable);
  EXPECT_EQ(c->tun.stack, TunStack::mixed);
  EXPECT_EQ(c->tun.device, "Tessarvind");
  EXPECT_TRUE(c->dns.enable);
  EXPECT_EQ(c->dns.listen, "0.0.0.0:26053");
  EXPECT_EQ(c->dns.enhancedMode, DnsMode::fakeIp);
  EXPECT_EQ(c->dns.fakeIpRange, "198.18.0.1/16");
  EXPECT_EQ(c->dns.defaultNameserver, std::vector<std::string>{"223.5.5.5"});
  EXPECT_EQ(c->dns.fallback, (std::vector<std::string>{"tls://8.8.4.4", "tls://1.1.1.1"}));
  EXPECT_EQ(c->dns.nameserverPolicy.size(), 3u);
  // The policy entry and the proxy server list both repeat the first default nameserver, so
  // changing that server means changing it in all three places.
  EXPECT_EQ(*c->dns.nameserverPolicy.find("geosite:cn"), c->dns.nameserver.front());
  EXPECT_EQ(c->dns.proxyServerNameserver, std::vector<std::string>{c->dns.nameserver.front()});
  EXPECT_EQ(c->dns.fallbackFilter.geoipCode, "CN");
  EXPECT_TRUE(c->proxyGroups.empty() && c->rule.empty() && c->hosts.empty());
  EXPECT_EQ(c->globalUa, std::nullopt);
}

TEST(CorePatchJson, ReadingTable) {
  // One row pairs an input with the check for its result. Every row must read without error;
  // inputs that must fail belong in the next test.
  struct Case {
    const char* json;
    std::function<void(const VortaConfig&)> check;
  };
  const Case cases[] = {
      {R"({"external-controller": ""})",
       [](const VortaConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::close); }},
      {R"({"external-controller": null})",
       [](const VortaConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::close); }},
      {R"({"external-controller": "127.0.0.1:26890"})",
       [](const VortaConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::open); }},
      {R"({"external-controller": "0.0.0.0:9090"})",
       [](const VortaConfig& c) { EXPECT_EQ(c.externalController, ExternalControllerStatus::open); }},
      {R"({"find-process-mode": "strict"})",
       [](const VortaConfig& c) { EXPECT_EQ(c.findProcessMode, FindProcessMode::always); }},
      {R"({"find-process-mode": "off"})",
       [](const VortaConfig& c) { EXPECT_EQ(c.findProcessMode, FindProcessMode::off); }},
      {R"({"keep-alive-interval": 15.7, "mixed-port": 7890.0})",
       [](const VortaConfig& c) {
         // Fractions are cut off and not rounded, so 15.7 becomes 15, and 7890.0 counts as a whole
         // number.
         EXPECT_EQ(c.keepAliveInterval, 15);
         EXPECT_EQ(c.mixedPort, 7890);
       }},
      {R"({"tun": {"stack": "lwip", "enable": true}})",
       [](const VortaConfig& c) { EXPECT_EQ(c.tun, Tun{}); }},
      {R"({"tun": null})", [](const VortaConfig& c) { EXPECT_EQ(c.tun, Tun{}); }},
      {R"({"tun": {"enable": true, "stack": "gvisor", "route-address": ["0.0.0.0/1"]}})",
       [](const VortaConfig& c) {
         // A valid block keeps the fields it names and takes defaults for the rest. In the "lwip"
         // row above, one unknown stack resets the whole block, so its enable: true is lost as
         // well.
         EXPECT_EQ(c.tun, (Tun{.enable = true, .stack = TunStack::gvisor, .routeAddress = {"0.0.0.0/1"}}));
       }},
      {R"({"dns": {"enable": "yes"}})", [](const VortaConfig& c) { EXPECT_EQ(c.dns, Dns{}); }},
      {R"({"dns": {"enable": false}})",
       [](const VortaConfig& c) { EXPECT_EQ(c.dns, Dns{}.with(&Dns::enable, false)); }},
      {R"({"dns": {"fallback-filter": {"geoip": "no"}}})",
       [](const VortaConfig& c) { EXPECT_EQ(c.dns, Dns{}); }},
      {R"({"dns": {"enhanced-mode": "redir-host", "fallback-filter": {"geoip-code": "US"}}})",
       [](const VortaConfig& c) {
         // Partial objects are merged at each level: the filter changes its code to US and keeps
         // gfw from the defaults. The row before shows the other side, where a wrong type inside
         // the filter resets all of dns.
         EXPECT_EQ(c.dns.enhancedMode, DnsMode::redirHost);
         EXPECT_EQ(c.dns.fallbackFilter.geoipCode, "US");
         EXPECT_EQ(c.dns.fallbackFilter.geosite, std::vector<std::string>{"gfw"});
       }},
      {R"({"geox-url": {"mmdb": "https://mirror/country.mmdb"}})",
       [](const VortaConfig& c) {
         // Only the mmdb address changes and the others stay at their defaults. In the row below,
         // a number in place of a URL resets the whole block.
         EXPECT_EQ(c.geoXUrl, GeoXUrl{}.with(&GeoXUrl::mmdb, "https://mirror/country.mmdb"));
       }},
      {R"({"geox-url": {"asn": 1}})", [](const VortaConfig& c) { EXPECT_EQ(c.geoXUrl, GeoXUrl{}); }},
      {R"({"proxy-groups": [{"name": "auto", "type": "url-test", "proxies": ["a"], "expected-status": "200/302"}]})",
       [](const VortaConfig& c) {
         // ASSERT returns from the enclosing function, here the lambda, which guards the indexing
         // below but does not end the test.
         ASSERT_EQ(c.proxyGroups.size(), 1u);
         EXPECT_EQ(c.proxyGroups[0].type, GroupType::URLTest);
         EXPECT_EQ(c.proxyGroups[0].proxies, std::vector<std::string>{"a"});
         // A list that is not given stays empty as an optional, which is distinct from a list with
         // no entries.
         EXPECT_EQ(c.proxyGroups[0].use, std::nullopt);
         EXPECT_EQ(c.proxyGroups[0].expectedStatus.value(), "200/302");
       }},
      {R"({"hosts": {"x.lan": "10.0.0.2"}, "rule": ["MATCH,DIRECT"], "global-ua": "ua"})",
       [](const VortaConfig& c) {
         EXPECT_EQ(c.hosts, (OrderedMap<std::string, std::string>{{"x.lan", "10.0.0.2"}}));
         EXPECT_EQ(c.rule, std::vector<std::string>{"MATCH,DIRECT"});
         EXPECT_EQ(c.globalUa, "ua");
       }},
  };
  for (const auto& tc : cases) {
    // The trace adds the row's JSON to any failure, since the line number of a shared loop would
    // not tell which input was read.
    SCOPED_TRACE(tc.json);
    auto c = fromJson<VortaConfig>(js(tc.json));
    // A failed read ends the whole test here, so rows after it do not run.
    ASSERT_TRUE(c.ok()) << c.error().Message();
    tc.check(*c);
  }
}

TEST(CorePatchJson, FailingReads) {
  // The top-level enums are strict and case-sensitive, unlike find-process-mode. A block of the
  // wrong kind, such as "on" for tun, fails, while a bad field inside a tun object only resets it.
  // Group types need the settings' spelling, so "URLTest" is refused, and a number sent as text is
  // not converted.
  const char* cases[] = {
      R"({"mode": "Rule"})",
      R"({"log-level": "verbose"})",
      R"({"geodata-loader": "fast"})",
      R"({"tun": "on"})",
      R"({"dns": []})",
      R"({"geox-url": "https://x"})",
      R"({"proxy-groups": [{"name": "g", "type": "URLTest"}]})",
      R"({"proxy-groups": [{"name": "g", "type": "urltest"}]})",
      R"({"proxy-groups": [{"type": "select"}]})",
      R"({"proxy-groups": ["g"]})",
      R"({"rule": [1]})",
      R"({"hosts": {"a": 1}})",
      R"({"mixed-port": "7890"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    // EXPECT lets the loop go on, so one run reports every input that is wrongly accepted.
    EXPECT_FALSE(fromJson<VortaConfig>(js(json)).ok());
  }
}

TEST(CorePatchJson, WritesCoreKeysAndWireTexts) {
  // The group sets only name and type, which leaves its optional lists unset for the null check
  // below.
  VortaConfig c = VortaConfig{}
                      .with(&VortaConfig::externalController, ExternalControllerStatus::open)
                      .with(&VortaConfig::proxyGroups,
                            std::vector{ProxyGroup{.name = "auto", .type = GroupType::URLTest}});
  auto obj = toJson(c).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  // The order is part of the expectation because it decides the text that is written. A new
  // setting needs its key added here at the place where the writer puts it.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mixed-port", "socks-port", "port", "redir-port", "tproxy-port", "mode",
                      "allow-lan", "log-level", "ipv6", "find-process-mode", "keep-alive-interval",
                      "unified-delay", "tcp-concurrent", "tun", "dns", "geox-url", "geodata-loader",
                      "proxy-groups", "rule", "global-ua", "external-controller", "hosts"}));
  EXPECT_EQ(obj.at("external-controller"), "127.0.0.1:26890");
  // A closed controller is written as empty text and not left out, matching the reader, which
  // takes empty text as closed.
  EXPECT_EQ(toJson(VortaConfig{}).as_object().at("external-controller"), "");
  EXPECT_EQ(obj.at("dns").as_object().at("enhanced-mode"), "fake-ip");
  EXPECT_EQ(obj.at("proxy-groups").as_array()[0].as_object().at("type"), "url-test");
  // Unset optionals are written as null keys, in nested records as well as at the top level.
  EXPECT_TRUE(obj.at("proxy-groups").as_array()[0].as_object().at("proxies").is_null());
  EXPECT_TRUE(obj.at("global-ua").is_null());
  EXPECT_EQ(obj.at("tun").as_object().at("dns-hijack").as_array().size(), 1u);
}

TEST(CorePatchJson, RoundTripsGiveEqualRecords) {
  // Each setting changed here differs from its default, so a value that was written but ignored on
  // reading would show as a difference. The forms of with() that take two member pointers set a
  // field inside a nested block.
  VortaConfig c = VortaConfig{}
                      .with(&VortaConfig::mode, Mode::direct)
                      .with(&VortaConfig::logLevel, LogLevel::debug)
                      .with(&VortaConfig::findProcessMode, FindProcessMode::off)
                      .with(&VortaConfig::globalUa, "agent")
                      .with(&VortaConfig::tun, &Tun::stack, TunStack::system)
                      .with(&VortaConfig::dns, &Dns::enhancedMode, DnsMode::hosts)
                      .with(&VortaConfig::geodataLoader, GeodataLoader::standard)
                      .with(&VortaConfig::proxyGroups,
                            std::vector{ProxyGroup{.name = "lb",
                                                   .type = GroupType::LoadBalance,
                                                   .use = std::vector<std::string>{"p1"},
                                                   .interval = 300,
                                                   .lazy = true,
                                                   .expectedStatus = Json(js("[200, 204]")),
                                                   .hidden = false}});
  // The trip goes through text, so number formatting and parsing are covered too. The unset
  // proxies list is written as null and must read back as unset, and expectedStatus must keep its
  // array, where the reading table gave it plain text.
  auto back = fromJsonText<VortaConfig>(toJsonText(c));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace tarvix::foundation
