/*
 * Runs parseProxies over small YAML documents and checks what it builds: proxies and groups by
 * name, providers by name, and the process-wide name list read with GetProxyNameList. A successful
 * parse publishes a new list, while a failed one must leave the old list in place. Single tests
 * cover documents that parse, a parameterised suite pairs broken documents with their error text,
 * and a threaded test replaces the list while a reader uses it.
 */
#include "config/proxies.hpp"
#include "config/tests/read_raw_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapter/group/selector.hpp"

namespace krav::config {
namespace {

std::vector<std::string> Names(const std::vector<ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

// Sorted, so the comparison does not depend on the map's iteration order.
std::vector<std::string> Keys(const ProxyMap& proxies) {
  std::vector<std::string> out;
  for (const auto& [name, p] : proxies) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParseProxies, EmptyDocumentHasBuiltInsDefaultProviderAndGlobal) {
  // A leftover list from before the parse must be gone afterwards; the last check of this test
  // shows it replaced.
  SetProxyNameList({"stale"});
  auto parsed = parseProxies(Read(""));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(Keys(parsed->Proxies),
            (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE", "REJECT", "REJECT-DROP"}));
  const auto& p = parsed->Proxies;
  EXPECT_EQ(p.at("DIRECT")->Type(), AdapterType::Direct);
  EXPECT_EQ(p.at("REJECT")->Type(), AdapterType::Reject);
  EXPECT_EQ(p.at("REJECT-DROP")->Type(), AdapterType::RejectDrop);
  EXPECT_EQ(p.at("COMPATIBLE")->Type(), AdapterType::Compatible);
  EXPECT_EQ(p.at("PASS")->Type(), AdapterType::Pass);
  EXPECT_EQ(p.at("PASS-RULE")->Type(), AdapterType::PassRule);
  EXPECT_EQ(p.at("GLOBAL")->Type(), AdapterType::Selector);
  EXPECT_TRUE(p.at("REJECT")->SupportUDP());
  EXPECT_TRUE(p.at("REJECT-DROP")->SupportUDP());
  // A proxy that has not been tested yet has no delay history and still counts as alive for a URL
  // it has not seen.
  EXPECT_TRUE(p.at("DIRECT")->DelayHistory().empty());
  EXPECT_TRUE(p.at("DIRECT")->AliveForTestUrl("https://any.example/"));

  ASSERT_EQ(parsed->Providers.size(), 1u);
  // Of the built-ins only DIRECT and REJECT become members; COMPATIBLE, REJECT-DROP, PASS and
  // PASS-RULE are in Proxies but not here.
  const auto& def = parsed->Providers.at("default");
  EXPECT_EQ(def->VehicleType(), adapter::provider::VehicleType::Compatible);
  EXPECT_EQ(Names(def->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));

  // GLOBAL draws on the default provider and picks its first member.
  auto global = std::dynamic_pointer_cast<adapter::group::Selector>(p.at("GLOBAL")->Adapter());
  // The cast gives null when the adapter is not a Selector, so the assert must come before the
  // call to Now().
  ASSERT_TRUE(global);
  EXPECT_EQ(global->Now(), "DIRECT");

  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
}

TEST(ParseProxies, GroupsAreBuiltAfterTheGroupsTheyListWhateverTheDocumentOrder) {
  // A lists B and B lists C, so a working build order is C, B, A, Z, while the document has A, Z,
  // B, C. D depends on no group and may come at any point.
  auto parsed = parseProxies(Read(R"(
proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: s2, type: socks5, server: 127.0.0.1, port: 1081}
proxy-groups:
  - {name: A, type: select, proxies: [B, s1]}
  - {name: Z, type: select, proxies: [A]}
  - {name: B, type: select, proxies: [C, s2]}
  - {name: C, type: select, proxies: [DIRECT]}
  - {name: D, type: select, proxies: [s1]}
)"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The published list keeps document order, not build order: DIRECT and REJECT, then proxies,
  // then groups. The built-in GLOBAL is not in it.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "s1", "s2", "A", "Z", "B", "C", "D"}));
  for (std::string name : {"A", "B", "C", "D", "Z", "GLOBAL"}) {
    ASSERT_TRUE(parsed->Proxies.contains(name)) << name;
  }
  auto a = std::dynamic_pointer_cast<adapter::group::Selector>(parsed->Proxies.at("A")->Adapter());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Now(), "B");
  // The default provider follows the name list, PASS and PASS-RULE left out.
  EXPECT_EQ(Names(parsed->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "s1", "s2", "A", "Z", "B", "C", "D"}));
  // Groups with proxies of their own register them as a provider under their
  // name.
  EXPECT_TRUE(parsed->Providers.contains("A"));
}

TEST(ParseProxies, ProvidersServeTheGroupsThatUseThem) {
  // G names the provider under use, while All names none and gets it through
  // include-all-providers. Neither lists proxies of its own.
  auto parsed = parseProxies(Read(R"(
proxy-providers:
  inl:
    type: inline
    payload:
      - {name: p1, type: socks5, server: 127.0.0.1, port: 1080}
proxy-groups:
  - {name: G, type: select, use: [inl]}
  - {name: All, type: select, include-all-providers: true}
)"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->Providers.contains("inl"));
  EXPECT_TRUE(parsed->Providers.contains("default"));
  auto g = std::dynamic_pointer_cast<adapter::group::Selector>(parsed->Proxies.at("G")->Adapter());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Now(), "p1");
  auto all = std::dynamic_pointer_cast<adapter::group::Selector>(parsed->Proxies.at("All")->Adapter());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Now(), "p1");
}

TEST(ParseProxies, OwnGlobalGroupReplacesTheBuiltIn) {
  auto parsed = parseProxies(Read(R"(
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [REJECT, DIRECT]}
)"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto global = std::dynamic_pointer_cast<adapter::group::Selector>(parsed->Proxies.at("GLOBAL")->Adapter());
  ASSERT_TRUE(global);
  // REJECT shows that the document's group is in use: the built-in one would start on DIRECT.
  EXPECT_EQ(global->Now(), "REJECT");
  // A GLOBAL group from the document counts as an ordinary group and joins the default provider,
  // unlike the built-in one in the empty-document test.
  EXPECT_EQ(Names(parsed->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
}

TEST(ParseProxies, DialerProxyChainsThatEndAreAccepted) {
  // The chain runs a, b, G and stops at DIRECT, so no proxy is reached twice. A dialer-proxy may
  // name a group as well as a proxy.
  auto parsed = parseProxies(Read(R"(
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: b}
  - {name: b, type: socks5, server: 127.0.0.1, port: 1081, dialer-proxy: G}
proxy-groups:
  - {name: G, type: select, proxies: [DIRECT]}
)"));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Proxies.at("a")->ProxyInfo().DialerProxy, "b");
}

struct FailCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  std::string name;
  std::string yaml;
  std::string error;  // exact text, or its start when prefix is set
  // Used where only the leading part of the message is fixed, as in GroupOptionsUndecodable; what
  // follows "ProxyGroup g: " goes unchecked.
  bool prefix = false;
};

class ParseProxiesFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseProxiesFails, WithTheExpectedText) {
  const FailCase& c = GetParam();
  // Puts a known value in the shared list, since an earlier test may have left another there.
  SetProxyNameList({"before"});
  auto parsed = parseProxies(Read(c.yaml));
  ASSERT_FALSE(parsed);
  const std::string& text = parsed.error().Message();
  if (c.prefix)
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  else
    EXPECT_EQ(text, c.error);
  // A failed parse leaves the published list alone.
  EXPECT_EQ(*GetProxyNameList(), std::vector<std::string>{"before"});
}

// The loop cases pin which groups get named. In GroupLoop, C lists A but no group lists C, so only
// A and B appear. In TwoLoopsAndTheGroupBetween, M is on neither loop, yet it is reached from A
// and B and leads to X and Y, so it is reported; Free touches no loop and is not.
// DialerProxyLoopOfTwo names a although b is declared first. Positions in the messages count from
// 0, so "proxy 1" is the second entry.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseProxiesFails,
    ::testing::Values(
        FailCase{"UnknownProxyType", "proxies: [{name: a, type: nope}]", "proxy 0: unsupport proxy type: nope"},
        FailCase{"SecondProxyMissesType", "proxies: [{name: a, type: direct}, {name: b}]", "proxy 1: missing type"},
        FailCase{"ProxyNamedLikeBuiltIn", "proxies: [{name: DIRECT, type: direct}]",
                 "proxy DIRECT is the duplicate name"},
        FailCase{"TwoProxiesOneName", "proxies: [{name: a, type: direct}, {name: a, type: reject}]",
                 "proxy a is the duplicate name"},
        FailCase{"GroupWithoutName", "proxy-groups: [{type: select, proxies: [DIRECT]}]",
                 "proxy group 0: missing name"},
        FailCase{"GroupNameNotText",
                 "proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, "
                 "{name: 5, type: select}]",
                 "proxy group 1: missing name"},
        FailCase{"GroupNamedLikeProxy",
                 "proxies: [{name: p, type: direct}]\nproxy-groups: [{name: p, "
                 "type: select, proxies: [DIRECT]}]",
                 "proxy group p: the duplicate name"},
        FailCase{"GroupNamedLikeBuiltIn", "proxy-groups: [{name: REJECT, type: select, proxies: [DIRECT]}]",
                 "proxy group REJECT: the duplicate name"},
        FailCase{"TwoGroupsOneName",
                 "proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, "
                 "{name: g, type: select, proxies: "
                 "[REJECT]}]",
                 "ProxyGroup g: duplicate group name"},
        FailCase{"GroupOptionsUndecodable",
                 "proxy-groups: [{name: g, type: select, proxies: [DIRECT], "
                 "interval: x}]",
                 "ProxyGroup g: ", true},
        FailCase{"GroupLoop",
                 "proxy-groups:\n"
                 "  - {name: C, type: select, proxies: [A]}\n"
                 "  - {name: A, type: select, proxies: [B, DIRECT]}\n"
                 "  - {name: B, type: select, proxies: [A]}\n",
                 "loop is detected in ProxyGroup, please check following "
                 "ProxyGroups: [A B]"},
        FailCase{"GroupListsItself", "proxy-groups: [{name: S, type: select, proxies: [S]}]",
                 "loop is detected in ProxyGroup, please check following "
                 "ProxyGroups: [S]"},
        FailCase{"TwoLoopsAndTheGroupBetween",
                 "proxy-groups:\n"
                 "  - {name: A, type: select, proxies: [B]}\n"
                 "  - {name: B, type: select, proxies: [A, M]}\n"
                 "  - {name: M, type: select, proxies: [X]}\n"
                 "  - {name: X, type: select, proxies: [Y]}\n"
                 "  - {name: Y, type: select, proxies: [X, DIRECT]}\n"
                 "  - {name: Free, type: select, proxies: [DIRECT]}\n",
                 "loop is detected in ProxyGroup, please check following "
                 "ProxyGroups: [A B M X Y]"},
        FailCase{"ProviderCalledDefault", "proxy-providers: {default: {type: inline, payload: []}}",
                 "can not defined a provider called `default`"},
        FailCase{"ProviderUnparsable", "proxy-providers: {bad: {type: nope}}",
                 "parse proxy provider bad error: unsupport vehicle type: nope"},
        FailCase{"GroupOfUnknownType", "proxy-groups: [{name: g, type: nope, proxies: [DIRECT]}]",
                 "proxy group[0]: unsupported type: nope"},
        FailCase{"GroupMemberMissing", "proxy-groups: [{name: g, type: select, proxies: [nowhere]}]",
                 "proxy group[0]: g: 'nowhere' not found"},
        FailCase{"DialerProxyNamesItself",
                 "proxies: [{name: a, type: socks5, server: 127.0.0.1, port: "
                 "1080, dialer-proxy: a}]",
                 "proxy [a] has circular dialer-proxy dependency"},
        FailCase{"DialerProxyLoopOfTwo",
                 "proxies:\n"
                 "  - {name: b, type: socks5, server: 127.0.0.1, port: 1080, "
                 "dialer-proxy: a}\n"
                 "  - {name: a, type: socks5, server: 127.0.0.1, port: 1081, "
                 "dialer-proxy: b}\n",
                 "proxy [a] has circular dialer-proxy dependency"},
        FailCase{"DialerProxyUnknown",
                 "proxies: [{name: a, type: socks5, server: 127.0.0.1, port: "
                 "1080, dialer-proxy: ghost}]",
                 "proxy [a] dialer-proxy [ghost] not found"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

TEST(ParseProxies, ProxyErrorKeepsItsCause) {
  auto parsed = parseProxies(Read("proxies: [{name: a}]"));
  ASSERT_FALSE(parsed);
  // The outer message adds the position, as "proxy 1: missing type" does in the table, while the
  // single cause holds the text without it.
  ASSERT_EQ(parsed.error().Causes().size(), 1u);
  EXPECT_EQ(parsed.error().Causes()[0].Message(), "missing type");
}

// Readers keep the list they got whole while parses publish new ones.
TEST(ProxyNameListStress, ReadersSeeWholeLists) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The lists share one shape, three entries with equal ends, so a mix of two versions would show
  // as different ends or another size.
  SetProxyNameList({"start", "x", "start"});
  std::thread reader([&] {
    while (!stop.load()) {
      // One handle serves both checks. Fetching the list again between them could give a newer
      // version and count a tear that did not happen.
      ProxyNameList list = GetProxyNameList();
      if (list->size() != 3 || (*list)[0] != (*list)[2]) torn.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    SetProxyNameList({n, "x", n});
  }
  // The reader loops until this is set, so it must come before join() or the test would hang.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace krav::config
