/*
 * Checks how the hosts section of a configuration becomes a lookup table and how that table
 * answers. Helper functions parse a YAML text with an invented list of interface addresses, so the
 * special value "lan" does not depend on the machine, and turn answers into short strings for
 * comparison. A search either follows aliases until it reaches addresses or, when a domain is
 * wanted, returns the first alias target. Some tests also change state of the whole process,
 * namely the tunnel's table and the path and switch of the system hosts file, and set it back at
 * the end.
 */
#include "config/hosts.hpp"
#include "config/tests/read_raw_config.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/hosts_file.hpp"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "testing/log.hpp"
#include "tunnel/services.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace krav::config {
namespace {

// A machine with the given interface addresses.
InterfaceAddrLister Machine(std::vector<const char*> prefixes) {
  // The list is captured by value because the returned function outlives this call. Each text must
  // be a valid prefix, since the parse result is used unchecked.
  return [prefixes]() -> Result<std::vector<IpPrefix>> {
    std::vector<IpPrefix> out;
    for (const char* p : prefixes) out.push_back(*IpPrefix::Parse(p));
    return out;
  };
}

// A parse failure is recorded and null returned, so callers test the pointer before searching a
// table that matters to them. By default the machine has no addresses.
HostTablePtr Parse(std::string_view yaml, const InterfaceAddrLister& lan = Machine({})) {
  auto t = parseHosts(Read(yaml), lan);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : nullptr;
}

std::string ParseError(std::string_view yaml, const InterfaceAddrLister& lan = Machine({})) {
  auto t = parseHosts(Read(yaml), lan);
  // An unexpected success turns into the text "no error", which then shows up in the failed
  // comparison.
  return t ? "no error" : t.error().Message();
}

// "ips a,b" or "domain d" or "none".
std::string Show(const std::optional<HostValue>& v) {
  if (!v) return "none";
  if (v->IsDomain) return "domain " + v->Domain;
  std::string out = "ips ";
  for (size_t i = 0; i < v->IPs.size(); ++i) out += (i ? "," : "") + v->IPs[i].String();
  return out;
}

// An IPv4 address in IPv6 form is reduced to plain IPv4. Dots at either end of a domain are
// removed before the check for an inner dot, so ".b.example." passes as "b.example" while
// ".nodot." is refused.
TEST(ConfigHosts, Values) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"10.0.0.1"}, "ips 10.0.0.1"},
      {{"::ffff:10.0.0.2"}, "ips 10.0.0.2"},
      {{"10.0.0.1", "2001:db8::1"}, "ips 10.0.0.1,2001:db8::1"},
      {{"b.example"}, "domain b.example"},
      {{".b.example."}, "domain b.example"},
      {{"nodot"}, "error invalid domain"},
      {{".nodot."}, "error invalid domain"},
      {{}, "error value is empty"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.in);
    EXPECT_EQ(v ? Show(*v) : "error " + v.error().Message(), c.want) << c.want;
  }
  // A list is either addresses or a single domain; the two cannot be mixed.
  EXPECT_FALSE(NewHostValue({"10.0.0.1", "b.example"}));
}

TEST(ConfigHosts, TableSearch) {
  auto t = Parse(
      "hosts:\n"
      "  a.example: 10.0.0.1\n"
      "  multi.example: [10.0.0.2, '2001:db8::2']\n"
      "  alias.example: a.example\n"
      "  alias2.example: alias.example\n"
      "  dangling.example: nowhere.example\n"
      "  '+.wild.example': 10.0.0.9\n"
      "  '*.star.example': 10.0.0.8\n");
  ASSERT_TRUE(t);
  struct Case {
    const char* host;
    bool wantDomain;
    const char* want;
  } cases[] = {
      {"localhost", false, "ips 127.0.0.1"},
      {"a.example", false, "ips 10.0.0.1"},
      {"A.Example", false, "ips 10.0.0.1"},
      {"a.example", true, "none"},
      {"multi.example", false, "ips 10.0.0.2,2001:db8::2"},
      {"alias.example", false, "ips 10.0.0.1"},
      {"alias.example", true, "domain a.example"},
      {"alias2.example", false, "ips 10.0.0.1"},
      {"alias2.example", true, "domain alias.example"},
      {"dangling.example", false, "none"},
      {"dangling.example", true, "domain nowhere.example"},
      {"wild.example", false, "ips 10.0.0.9"},
      {"x.y.wild.example", false, "ips 10.0.0.9"},
      {"x.star.example", false, "ips 10.0.0.8"},
      {"star.example", false, "none"},
      {"other.example", false, "none"},
  };
  // alias2.example leads to alias.example, then a.example, then 10.0.0.1. When a domain is wanted,
  // the first step alone is returned, and an entry with addresses gives none. "+." covers the bare
  // domain and any depth below it, whereas "*." needs a label in front, so star.example itself
  // does not match. Lookups ignore case, and localhost is present without being listed.
  for (const auto& c : cases) EXPECT_EQ(Show(t->Search(c.host, c.wantDomain)), c.want) << c.host;

  // Walk also hands back the last value it reached when no address was found; Search reports the
  // same case as none.
  auto miss = t->Walk("dangling.example", false);
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(Show(miss.value), "domain nowhere.example");

  // The tunnel reads the table through its hosts service.
  tunnel::SetHosts(t);
  EXPECT_EQ(Show(tunnel::DefaultHosts()->Search("alias.example", false)), "ips 10.0.0.1");
  // The table is global to the tunnel, so it is taken out again for later tests.
  tunnel::SetHosts(nullptr);
}

TEST(ConfigHosts, LocalhostAndReplacedEntries) {
  // An entry in the document replaces the built-in localhost address.
  EXPECT_EQ(Show(Parse("hosts:\n  localhost: 10.1.1.1\n")->Search("localhost", false)), "ips 10.1.1.1");
  EXPECT_EQ(Show(Parse("")->Search("localhost", false)), "ips 127.0.0.1");
  // A pattern the trie refuses is dropped without a word.
  auto t = Parse("hosts:\n  'a..example': 10.0.0.1\n  ' lead.example': 10.0.0.2\n  ok.example: 10.0.0.3\n");
  EXPECT_EQ(Show(t->Search("ok.example", false)), "ips 10.0.0.3");
  EXPECT_EQ(Show(t->Search("lead.example", false)), "none");
}

TEST(ConfigHosts, Errors) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"hosts:\n  a.example: b.example\n  b.example: a.example\n",
       "b.example, there is a cycle in domain name mapping"},
      {"hosts:\n  a.example: b.example\n  b.example: c.example\n  c.example: a.example\n",
       "c.example, there is a cycle in domain name mapping"},
      {"hosts:\n  a.example: B.Example\n  b.example: a.example\n",
       "b.example, there is a cycle in domain name mapping"},
      {"hosts:\n  a.example: nodot\n", "nodot is not a valid value"},
      {"hosts:\n  a.example: [10.0.0.1, x.example]\n", "[10.0.0.1 x.example] is not a valid value"},
      {"hosts:\n  a.example: []\n", "[] is not a valid value"},
      {"hosts:\n  a.example: [10.0.0.1, 7, 1.5, true]\n", "[10.0.0.1 7 1.5 true] is not a valid value"},
      {"hosts:\n  a.example: [[10.0.0.1], 10.0.0.2]\n", "[[10.0.0.1] 10.0.0.2] is not a valid value"},
      {"hosts:\n  a.example: 7\n", "value format error, must be string or array"},
      {"hosts:\n  a.example: true\n", "value format error, must be string or array"},
      {"hosts:\n  a.example: {k: v}\n", "value format error, must be string or array"},
  };
  // A loop is found even when the names differ in case, as B.Example and b.example are the same
  // host. Refused lists are printed in brackets with spaces between the items. A bare number,
  // boolean or map fails earlier, on its type, with a different message.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.want) << c.yaml;

  // The document reader refuses a null entry; the table refuses it too.
  RawConfig raw = DefaultRawConfig();
  // Set directly on the raw configuration, because this value cannot arrive through the YAML
  // reader.
  raw.Hosts["a.example"] = structure::Value();
  auto t = parseHosts(raw, Machine({}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "value format error, must be string or array");
}

// A wildcard entry that matches its own target must not make either walk
// run for ever.
TEST(ConfigHosts, SelfMatchingWildcardEnds) {
  // x.w.example falls under the wildcard whose target is x.w.example again. Parsing accepts this,
  // so the search itself has to stop; with no address reached it answers none. y.example enters
  // the same loop through q.w.example.
  auto t = Parse(
      "hosts:\n"
      "  '+.w.example': x.w.example\n"
      "  'y.example': q.w.example\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(Show(t->Search("x.w.example", false)), "none");
  EXPECT_EQ(Show(t->Search("x.w.example", true)), "domain x.w.example");
  EXPECT_EQ(Show(t->Search("y.example", false)), "none");
  EXPECT_EQ(Show(t->Search("y.example", true)), "domain q.w.example");
}

TEST(ConfigHosts, LongAliasChain) {
  RawConfig raw = DefaultRawConfig();
  constexpr int kLen = 500;
  raw.Hosts["h000.example"] = structure::Value("10.9.9.9");
  // Each name points to the one before it, so h499 reaches the address of h000 after 499 steps.
  // This shows that long chains are not cut off by a small step limit.
  for (int i = 1; i < kLen; ++i)
    raw.Hosts[fmt::format("h{:03d}.example", i)] = structure::Value(fmt::format("h{:03d}.example", i - 1));
  auto t = parseHosts(raw, Machine({}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(Show((*t)->Search("h499.example", false)), "ips 10.9.9.9");
  EXPECT_EQ(Show((*t)->Search("h499.example", true)), "domain h498.example");

  // Closing the chain is refused at its last link.
  raw.Hosts["h000.example"] = structure::Value("h499.example");
  // The one entry with an address now points back to the far end, so no name in the chain can
  // reach an address any more.
  auto loop = parseHosts(raw, Machine({}));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "h499.example, there is a cycle in domain name mapping");
}

TEST(ConfigHosts, Lan) {
  const char* doc = "hosts:\n  me.lan.example: lan\n";
  auto t = Parse(doc, Machine({"127.0.0.1/8", "192.168.1.5/24", "fe80::1/64", "169.254.3.4/16", "::1/128",
                               "2001:db8::5/64", "10.0.0.7/8"}));
  ASSERT_TRUE(t);
  // Loopback and link-local addresses are left out in both families. The rest keep the order of
  // the interfaces and lose their prefix length.
  EXPECT_EQ(Show(t->Search("me.lan.example", false)), "ips 192.168.1.5,2001:db8::5,10.0.0.7");

  // When no usable address remains, "lan" is refused like any other bad value and not stored as an
  // empty list.
  EXPECT_EQ(ParseError(doc, Machine({"127.0.0.1/8", "::1/128", "fe80::1/64", "169.254.0.9/16"})),
            "lan is not a valid value");

  testsupport::LogCapture logs;
  const InterfaceAddrLister broken = []() -> Result<std::vector<IpPrefix>> { return errorf("no netlink"); };
  // A failing interface query ends in the same refusal; its cause is found in the log alone.
  EXPECT_EQ(ParseError(doc, broken), "lan is not a valid value");
  EXPECT_EQ(logs.Count("insert lan to host error: no netlink", log::LogLevel::ERROR), 1);

  // The one text "lan", alone in a list or not, stands for the machine.
  EXPECT_EQ(ParseError("hosts:\n  me.example: [lan]\n", Machine({"192.168.1.5/24"})), "no error");
  // The comparison is exact, so in capitals it is an ordinary domain text, and it fails for having
  // no dot.
  EXPECT_EQ(ParseError("hosts:\n  me.example: LAN\n", Machine({"192.168.1.5/24"})), "LAN is not a valid value");
}

TEST(ConfigHosts, SystemInterfaceAddrs) {
  auto addrs = SystemInterfaceAddrs();
  ASSERT_TRUE(addrs) << addrs.error().Message();
  // Runs against the real interfaces, whose number is unknown, so it is the validity of the
  // entries that is checked.
  for (const auto& p : *addrs) EXPECT_TRUE(p.IsValid()) << p.String();
}

}  // namespace
}  // namespace krav::config

namespace krav::config {
namespace {

// Names without an entry of their own come from the system hosts file
// while the DNS section asks for it; domain questions never do.
TEST(ConfigHosts, SystemHostsFileServesNamesWithoutEntry) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("krav-hosts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "hosts") << "10.9.9.9 Sys.Example other\n"; }
  dns::SystemHostsFile().SetPath((dir / "hosts").string());
  auto t = Parse("hosts:\n  a.example: 10.0.0.1\n");
  ASSERT_TRUE(t);
  // The switch is read during the search and not while parsing: the same table gives no answer now
  // and finds the name once the switch is on.
  component::resolver::SetUseSystemHosts(false);
  EXPECT_FALSE(t->Search("sys.example", false).has_value());
  component::resolver::SetUseSystemHosts(true);
  // Case is ignored here as well; the file has Sys.Example and the question is SYS.example.
  auto hit = t->Search("SYS.example", false);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->IPs, std::vector<IpAddr>{*IpAddr::Parse("10.9.9.9")});
  EXPECT_FALSE(t->Search("sys.example", true).has_value());
  // An entry of the document still answers as before while the system file is in use.
  EXPECT_EQ(t->Search("a.example", false)->IPs, std::vector<IpAddr>{*IpAddr::Parse("10.0.0.1")});
  component::resolver::SetUseSystemHosts(false);
  // Path and switch belong to the whole process, so both are restored, and the path no longer
  // points into the folder when that is deleted.
  dns::SystemHostsFile().SetPath(std::string(dns::kSystemHostsPath));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace krav::config
