// The provider actions and the group listing against providers read from
// files of the home folder, and the log level filter of log forwarding.
#include "core_session.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace krav::bridge {
namespace {

using testing_session::Json;
using testsupport::WriteFile;

// The providers are declared b before a, while the listing test expects a, b, c, so that order
// cannot come from the document. Group Proxy mixes members of both proxy providers with two named
// proxies, and Auto uses no provider at all.
constexpr std::string_view kConfig =
    "mixed-port: 0\n"
    "mode: rule\n"
    "proxy-providers:\n"
    "  b:\n"
    "    type: file\n"
    "    path: ./b.yaml\n"
    "  a:\n"
    "    type: file\n"
    "    path: ./a.yaml\n"
    "rule-providers:\n"
    "  c:\n"
    "    type: file\n"
    "    behavior: domain\n"
    "    path: ./c.yaml\n"
    "proxies:\n"
    "  - {name: plain, type: socks5, server: 127.0.0.1, port: 1}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, use: [a, b], proxies: [DIRECT, plain]}\n"
    "  - {name: Auto, type: select, proxies: [REJECT]}\n"
    "rules:\n"
    "  - RULE-SET,c,DIRECT\n"
    "  - MATCH,Proxy\n";

// A provider document with a single proxy, so a proxy name shows which content is in force: pa1
// and pb1 from SetUp, pa2 after side loading.
std::string ProxyFile(std::string_view name) {
  return "proxies:\n  - {name: " + std::string(name) + ", type: socks5, server: 127.0.0.1, port: 1}\n";
}

class Providers : public testing_session::CoreSession {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, hence the check before
  // going on. The three files are written before Setup because the configuration refers to them by
  // relative path.
  void SetUp() override {
    CoreSession::SetUp();
    if (HasFatalFailure()) return;
    WriteFile(home_ / "a.yaml", ProxyFile("pa1"));
    WriteFile(home_ / "b.yaml", ProxyFile("pb1"));
    WriteFile(home_ / "c.yaml", "payload:\n  - example.com\n");
    ASSERT_EQ(Setup(kConfig), "");
  }
  // An answer that is no object becomes an empty one, so a caller can test for a member before
  // reading it.
  boost::json::object Proxies() {
    auto data = Call("getProxies").data;
    return data.is_object() ? data.as_object() : boost::json::object{};
  }
  // The answer is JSON carried as text, so it is parsed once more here. An unknown provider gives
  // an empty object, on which the callers' at() throws and fails the test.
  boost::json::object Provider(std::string_view name) {
    std::string text = Text("getExternalProvider", boost::json::value(name));
    if (text.empty()) return {};
    return boost::json::parse(text).as_object();
  }
};

TEST_F(Providers, ListingInNameOrderWithoutCompatibleOnes) {
  // This call has to stay ahead of the listing: the same name is found at the end of the test,
  // after getExternalProviders has run.
  EXPECT_EQ(Text("getExternalProvider", "a"), "") << "known only after a listing";
  auto list = boost::json::parse(Text("getExternalProviders"));
  ASSERT_TRUE(list.is_array()) << boost::json::serialize(list);
  // Fatal on purpose, because the loop below indexes three entries.
  ASSERT_EQ(list.as_array().size(), 3u) << boost::json::serialize(list);
  struct Want {
    const char* name;
    const char* type;
  } want[] = {{"a", "Proxy"}, {"b", "Proxy"}, {"c", "Rule"}};
  for (size_t i = 0; i < 3; ++i) {
    auto& p = list.as_array()[i].as_object();
    EXPECT_EQ(p.at("name"), boost::json::value(want[i].name));
    EXPECT_EQ(p.at("type"), boost::json::value(want[i].type));
    EXPECT_EQ(p.at("vehicle-type"), boost::json::value("File"));
    // Each file written by SetUp holds one proxy or one payload line.
    EXPECT_EQ(p.at("count"), boost::json::value(1));
    std::string path(p.at("path").as_string());
    EXPECT_NE(path.find(std::string(want[i].name) + ".yaml"), std::string::npos) << path;
    // The year-one text is the zero time, so a loaded provider must show something else.
    EXPECT_NE(p.at("update-at"), boost::json::value("0001-01-01T00:00:00Z"));
  }
  // Entry 2 is the rule provider c. The member has to be present with the value null, since at()
  // throws when it is absent.
  EXPECT_TRUE(list.as_array()[2].as_object().at("subscription-info").is_null());
  EXPECT_EQ(Provider("a").at("name"), boost::json::value("a"));
  EXPECT_EQ(Text("updateExternalProvider", "a"), "");
  EXPECT_EQ(Text("updateExternalProvider", "zzz"), "external provider is not exist");
}

TEST_F(Providers, GroupsInConfigurationOrderAfterGlobal) {
  auto proxies = Proxies();
  ASSERT_TRUE(proxies.contains("all"));
  auto& all = proxies.at("all").as_array();
  // The list names groups, not plain proxies: plain, pa1 and pb1 appear in the table below but not
  // here.
  ASSERT_EQ(all.size(), 3u) << boost::json::serialize(all);
  EXPECT_EQ(all[0], boost::json::value("GLOBAL"));
  EXPECT_EQ(all[1], boost::json::value("Proxy"));
  EXPECT_EQ(all[2], boost::json::value("Auto"));
  auto& table = proxies.at("proxies").as_object();
  for (auto name : {"plain", "pa1", "pb1", "DIRECT", "REJECT", "Proxy", "Auto", "GLOBAL"})
    EXPECT_TRUE(table.contains(name)) << name;
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "plain"}, {"proxy-name", "DIRECT"}})), "Group is not selectable");
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", "pa1"}})), "");
  // Fetched anew, because the copy in proxies was taken before the change.
  EXPECT_EQ(Proxies().at("proxies").as_object().at("Proxy").as_object().at("now"), boost::json::value("pa1"));
  EXPECT_EQ(Text("changeProxy", Json({{"group-name", "Proxy"}, {"proxy-name", ""}})), "");
}

TEST_F(Providers, SideLoading) {
  // The listing comes first because providers are known by name after it, as the listing test
  // shows.
  ASSERT_FALSE(Text("getExternalProviders").empty());
  // The same content twice: both succeed, nothing changes.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Text("sideLoadExternalProvider", Json({{"providerName", "a"}, {"data", ProxyFile("pa1")}})), "");
  EXPECT_TRUE(Proxies().at("proxies").as_object().contains("pa1"));
  // Content that is no provider document: its error, the old proxies stay.
  std::string bad = Text("sideLoadExternalProvider", Json({{"providerName", "a"}, {"data", "proxies: [oops"}}));
  EXPECT_NE(bad, "");
  EXPECT_TRUE(Proxies().at("proxies").as_object().contains("pa1"));
  // New content replaces the proxies and the file.
  EXPECT_EQ(Text("sideLoadExternalProvider", Json({{"providerName", "a"}, {"data", ProxyFile("pa2")}})), "");
  // A copy, not a reference: the object returned by Proxies() is gone at the end of this
  // statement.
  auto table = Proxies().at("proxies").as_object();
  EXPECT_TRUE(table.contains("pa2"));
  EXPECT_FALSE(table.contains("pa1"));
  EXPECT_EQ(testsupport::ReadFile(home_ / "a.yaml"), ProxyFile("pa2"));
  // A rule provider takes new rules.
  EXPECT_EQ(Text("sideLoadExternalProvider",
                 Json({{"providerName", "c"}, {"data", "payload:\n  - example.org\n  - example.net\n"}})),
            "");
  // The count was 1 from the file, so 2 shows that the payload was replaced rather than appended
  // to, which would give 3.
  EXPECT_EQ(Provider("c").at("count"), boost::json::value(2));
  EXPECT_EQ(Text("sideLoadExternalProvider", Json({{"providerName", "zzz"}, {"data", "x"}})),
            "external provider is not exist");
}

TEST_F(Providers, LogEventsBelowTheLevelAreNotForwarded) {
  ASSERT_EQ(Text("updateConfig", Json({{"log-level", "warning"}})), "");
  ASSERT_EQ(Call("startLog").data, boost::json::value(true));
  Call("forceGc");                         // info
  EXPECT_EQ(Call("getTraffic", "x").code, -1);  // logs its panic at error level
  // The error is logged by a later call than forceGc. Waiting for it gives a wrongly forwarded
  // info event time to arrive; without the wait, finding none below would prove little.
  auto panic = core_->WaitEvent("log", std::chrono::seconds(10), [](const caller::Event& e) {
    return e.data.is_object() && e.data.as_object().at("LogLevel") == boost::json::value("error");
  });
  ASSERT_TRUE(panic.has_value());
  for (const auto& e : core_->Events("log"))
    EXPECT_NE(e.data.as_object().at("LogLevel"), boost::json::value("info")) << boost::json::serialize(e.data);
}

}  // namespace
}  // namespace krav::bridge
