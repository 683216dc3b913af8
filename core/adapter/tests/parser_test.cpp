// Proxies made from their option maps.
#include "adapter/parser.hpp"
#include "adapter/tests/adapter_testing.hpp"

#include "common/json.hpp"
#include "common/structure/value.hpp"
#include "testing/direct_tunnel.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace krav::adapter {
namespace {

struct ParseCase {
  std::string name;
  std::string entry;
  std::string error;  // "" when the entry parses
  AdapterType type = AdapterType::Direct;
};

class ParseProxyCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseProxyCases, BuildsOrFails) {
  const ParseCase& c = GetParam();
  auto made = ParseProxy(MapOf(c.entry));
  if (!c.error.empty()) {
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().Message().find(c.error), std::string::npos) << made.error().Message();
    return;
  }
  ASSERT_TRUE(made.ok()) << made.error().Message();
  const ProxyPtr& p = *made;
  EXPECT_EQ(p->Type(), c.type);
  EXPECT_TRUE(p->AliveForTestUrl("https://any.example/"));
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_EQ(p->LastDelayForTestUrl("https://any.example/"), 65535);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseProxyCases,
    ::testing::Values(
        ParseCase{"NoType", R"({"name":"a"})", "missing type"},
        ParseCase{"NumberType", R"({"name":"a","type":5})", "missing type"},
        ParseCase{"TypeMatchesCase", R"({"name":"a","type":"SS"})", "unsupport proxy type: SS"},
        ParseCase{"GroupKindIsNoProxy", R"({"name":"a","type":"select"})", "unsupport proxy type: select"},
        ParseCase{"Direct", R"({"name":"d","type":"direct"})", "", AdapterType::Direct},
        ParseCase{"DirectNeedsName", R"({"type":"direct"})", "has unset fields: name"},
        ParseCase{"Reject", R"({"name":"r","type":"reject"})", "", AdapterType::Reject},
        ParseCase{"Socks5", R"({"name":"s","type":"socks5","server":"127.0.0.1","port":1080})", "",
                  AdapterType::Socks5},
        ParseCase{"Http", R"({"name":"h","type":"http","server":"127.0.0.1","port":"3128"})", "",
                  AdapterType::Http},
        ParseCase{"WrongKindOfValue", R"({"name":"h","type":"http","server":"127.0.0.1","port":[1]})", "'port' expected type"},
        ParseCase{"SmuxOff", R"({"name":"d","type":"direct","smux":{"enabled":false,"protocol":"nope"}})", "",
                  AdapterType::Direct},
        ParseCase{"SmuxNotAMap", R"({"name":"d","type":"direct","smux":true})", "", AdapterType::Direct},
        ParseCase{"SmuxOn", R"({"name":"d","type":"direct","smux":{"enabled":true,"protocol":"nope"}})",
                  "unknown protocol: nope"},
        ParseCase{"SmuxYamux", R"({"name":"d","type":"direct","smux":{"enabled":true,"protocol":"yamux"}})", "",
                  AdapterType::Direct},
        ParseCase{"SmuxBadValue", R"({"name":"d","type":"direct","smux":{"enabled":"maybe"}})", "'enabled' expected type"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseProxy, MissingTypeFailsBeforeAnyOptionFunction) {
  bool applied = false;
  ProxyOptionFn mark = [&applied](proxyOption&) { applied = true; };
  auto p = ParseProxy(MapOf(R"({"name":"d"})"), {mark});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "missing type");
  EXPECT_FALSE(applied);
}

TEST(ParseProxy, OptionFunctionsApplyInOrder) {
  auto tunnel = std::make_shared<testsupport::DirectTunnel>();
  auto p = ParseProxy(MapOf(R"({"name":"d","type":"direct"})"),
                      {WithProviderName("first"), WithTunnelForAPI(tunnel), WithProviderName("sub")});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->ProxyInfo().ProviderName, "sub");
  EXPECT_EQ(JSONOf(*p).at("provider-name").as_string(), "sub");
}

TEST(ParseProxy, RejectFromAProviderKeepsOnlyItsName) {
  auto p = ParseProxy(MapOf(R"({"name":"no","type":"reject","interface-name":"eth9","routing-mark":3})"),
                      {WithProviderName("sub")});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto obj = JSONOf(*p);
  EXPECT_EQ(obj.at("name").as_string(), "no");
  EXPECT_EQ(obj.at("type").as_string(), "Reject");
  EXPECT_EQ(obj.at("provider-name").as_string(), "");
  EXPECT_EQ(obj.at("interface").as_string(), "");
  EXPECT_EQ(obj.at("routing-mark").as_int64(), 0);
  EXPECT_TRUE(obj.at("udp").as_bool());
}

TEST(ParseProxy, UnderscoresReadAsHyphens) {
  auto p = ParseProxy(MapOf(R"({"name":"d","type":"direct","interface_name":"lo","routing_mark":7})"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->ProxyInfo().Interface, "lo");
  EXPECT_EQ((*p)->ProxyInfo().RoutingMark, 7);
}

TEST(ParseProxy, LooseTypesAreAccepted) {
  auto p = ParseProxy(MapOf(R"({"name":"h","type":"http","server":"127.0.0.1","port":"8080","tls":0})"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Addr(), "127.0.0.1:8080");
}

}  // namespace
}  // namespace krav::adapter
