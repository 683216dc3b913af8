// The channel records: what the app's JSON texts decode to, and the texts
// the core writes.
#include "bridge/records.hpp"
#include "listener/config/tun.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::bridge {
namespace {

TEST(InitParamsRead, Table) {
  // The expected fields count for rows with ok set; in failing rows they are placeholders that the
  // loop skips.
  struct Case {
    std::string json;
    bool ok;
    std::string homeDir;
    int64_t version;
    std::string key;
  };
  // A null member leaves its default and an unknown key is ignored. The whole text null reads like
  // an object without members, whereas an empty text or an array fails. The version has to be a
  // JSON integer: neither "3" nor 1.5 is converted.
  const Case cases[] = {
      {R"({"home-dir":"/h","version":3,"key":"ab"})", true, "/h", 3, "ab"},
      {R"({"HOME-DIR":"/x","Version":4})", true, "/x", 4, ""},  // case-insensitive fallback
      {R"({"home-dir":"/a","HOME-DIR":"/b"})", true, "/b", 0, ""},  // later member wins
      {R"({"home-dir":null,"unknown":1})", true, "", 0, ""},
      {"null", true, "", 0, ""},
      {R"({"version":"3"})", false, "", 0, ""},
      {R"({"version":1.5})", false, "", 0, ""},
      {"[1]", false, "", 0, ""},
      {"not json", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto p = ReadInitParams(c.json);
    // Fatal, since a mismatch would let the lines below read a value out of a failed result.
    ASSERT_EQ(p.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(p->HomeDir, c.homeDir) << c.json;
    EXPECT_EQ(p->Version, c.version) << c.json;
    EXPECT_EQ(p->Key, c.key) << c.json;
  }
}

TEST(SetupParamsRead, DefaultsAndMembers) {
  // The reader fills an object the caller owns. The second read reuses p, so it also shows sent
  // members replacing the default URL.
  SetupParams p;
  ASSERT_TRUE(ReadSetupParams("{}", p).ok());
  EXPECT_TRUE(p.SelectedMap.empty());
  EXPECT_EQ(p.TestURL, kConnectivityCheckURL);
  EXPECT_NE(p.TestURL.find("/generate_204"), std::string::npos);

  // A null in the map is not dropped: B stays as a key with an empty value.
  ASSERT_TRUE(ReadSetupParams(R"({"selected-map":{"Proxy":"node-a","B":null},"test-url":"http://t/"})", p).ok());
  EXPECT_EQ(p.SelectedMap.at("Proxy"), "node-a");
  EXPECT_EQ(p.SelectedMap.at("B"), "");
  EXPECT_EQ(p.TestURL, "http://t/");

  SetupParams bad;
  EXPECT_FALSE(ReadSetupParams(R"({"selected-map":{"Proxy":1}})", bad).ok());
  EXPECT_FALSE(ReadSetupParams(R"({"test-url":true})", bad).ok());
}

// One bad word fails the whole read. In the first row the valid mixed-port 1 is lost too, because
// the result holds an error in place of the parameters, which leaves a caller nothing to apply in
// part.
TEST(UpdateParamsRead, EnumerationErrorsChangeNothing) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"mixed-port":1,"mode":"fast"})", "invalid mode"},
      {R"({"find-process-mode":"sometimes","ipv6":true})", "invalid find process mode"},
      {R"({"log-level":"loud"})", "invalid log-level"},
      {R"({"tun":{"enable":true,"stack":"turbo"}})", "invalid tun stack"},
  };
  for (const auto& c : cases) {
    auto p = ReadUpdateParams(c.json);
    ASSERT_FALSE(p.ok()) << c.json;
    EXPECT_EQ(p.error().Message(), c.error) << c.json;
  }
  // For a wrong type or a malformed prefix just the failure is checked, not its text. The prefix
  // is already rejected while reading, before any ApplyTo.
  EXPECT_FALSE(ReadUpdateParams(R"({"mixed-port":"7890"})").ok());
  EXPECT_FALSE(ReadUpdateParams(R"({"tun":{"route-address":["not a prefix"]}})").ok());
}

TEST(UpdateParamsRead, MembersAndAbsence) {
  // Members that were not sent must not come back as defaults, so an empty request is written as
  // an empty object.
  auto empty = ReadUpdateParams("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ToJSON(*empty), "{}");

  // The enumeration words are sent in mixed case ("RULE", "Debug", "OFF", "System") to show that
  // they match regardless of it.
  auto p = ReadUpdateParams(
      R"({"mode":"RULE","log-level":"Debug","find-process-mode":"OFF","mixed-port":7891,"allow-lan":false,)"
      R"("ipv6":null,"sniffing":true,"tcp-concurrent":true,"external-controller":"127.0.0.1:9090",)"
      R"("interface-name":"eth0","unified-delay":true,)"
      R"("tun":{"enable":true,"device":"utun","stack":"System","dns-hijack":["any:53"],"auto-route":true,)"
      R"("route-address":["10.0.0.0/8"]}})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Mode, TunnelMode::Rule);
  EXPECT_EQ(p->LogLevel, log::LogLevel::DEBUG);
  EXPECT_EQ(p->FindProcessMode, FindProcessMode::Off);
  EXPECT_EQ(p->MixedPort, 7891);
  EXPECT_EQ(p->AllowLan, false);
  // A null counts as not sent, unlike the explicit false of allow-lan above.
  EXPECT_FALSE(p->IPv6.has_value());
  EXPECT_EQ(p->Interface, "eth0");
  ASSERT_TRUE(p->Tun.has_value());
  // ApplyTo lays the sent members over an existing configuration. The MTU and the route set here
  // beforehand show one value that is kept and one that is replaced.
  listener::config::Tun tun;
  tun.MTU = 1500;
  tun.RouteAddress = {*IpPrefix::Parse("192.168.0.0/16")};
  ASSERT_TRUE(p->Tun->ApplyTo(tun).ok());
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Stack, TUNStack::System);
  EXPECT_EQ(tun.Device, "utun");
  EXPECT_EQ(tun.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(tun.MTU, 1500u);  // not sent: stays
  ASSERT_EQ(tun.RouteAddress.size(), 1u);
  EXPECT_EQ(tun.RouteAddress.at(0).String(), "10.0.0.0/8");
  // The members go back as the app sent them.
  EXPECT_EQ(ToJSON(*p->Tun),
            R"({"enable":true,"device":"utun","stack":"System","dns-hijack":["any:53"],"auto-route":true,)"
            R"("route-address":["10.0.0.0/8"]})");

  // A tun member without enable means off; an empty route-address keeps the configured one.
  auto off = ReadUpdateParams(R"({"tun":{"device":"t0","route-address":[]}})");
  ASSERT_TRUE(off.ok());
  // Set explicitly so that the false below can only come from ApplyTo.
  tun.Enable = true;
  ASSERT_TRUE(off->Tun->ApplyTo(tun).ok());
  EXPECT_FALSE(tun.Enable);
  EXPECT_EQ(tun.Device, "t0");
  // This is the prefix left by the first ApplyTo. The same tun object runs through all three
  // updates, so the blocks of this test depend on their order.
  EXPECT_EQ(tun.RouteAddress.at(0).String(), "10.0.0.0/8");

  // The six keys match like the channel's other keys; other TUN keys are
  // not the app's to change and are ignored, valid or not.
  tun.Inet4Address = {*IpPrefix::Parse("198.18.0.1/30")};
  auto more = ReadUpdateParams(
      R"({"tun":{"Enable":true,"DEVICE":"t1","mtu":"big","strict-route":true,"inet4-address":["10.9.0.1/30"]}})");
  // The read succeeds although "big" is no number, because the value of an ignored key is not
  // checked. Afterwards the MTU is still the 1500 set at the top, and the address the one set just
  // above.
  ASSERT_TRUE(more.ok()) << more.error().Message();
  ASSERT_TRUE(more->Tun->ApplyTo(tun).ok());
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Device, "t1");
  EXPECT_EQ(tun.MTU, 1500u);
  EXPECT_FALSE(tun.StrictRoute);
  EXPECT_EQ(tun.Inet4Address.at(0).String(), "198.18.0.1/30");
  // The keys that are read keep their type checks: a bare string does not stand for a list of one,
  // and tun itself has to be an object.
  EXPECT_FALSE(ReadUpdateParams(R"({"tun":{"dns-hijack":"any:53"}})").ok());
  EXPECT_FALSE(ReadUpdateParams(R"({"tun":[]})").ok());
}

TEST(SmallRequestsRead, Table) {
  auto delay = ReadTestDelayParams(R"({"proxy-name":"a","test-url":"http://u"})");
  ASSERT_TRUE(delay.ok());
  EXPECT_EQ(delay->Timeout, 0);  // no timeout: the test expires at once
  EXPECT_EQ(delay->ProxyName, "a");

  // An empty proxy-name is a valid request, but a missing one is an error, so the two must not be
  // folded into one case.
  auto change = ReadChangeProxyParams(R"({"group-name":"G","proxy-name":""})");
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(change->GroupName, "G");
  EXPECT_FALSE(ReadChangeProxyParams(R"({"group-name":"G"})").ok());
  // Stricter than ReadInitParams, which accepts the text null.
  EXPECT_FALSE(ReadChangeProxyParams("null").ok());

  // An unknown key does no harm while its value is a string; the number under "n" further down
  // fails the read.
  auto side = ReadSideLoadParams(R"({"providerName":"p","data":"x","other":"y"})");
  ASSERT_TRUE(side.ok());
  EXPECT_EQ(side->ProviderName, "p");
  EXPECT_EQ(side->Data, "x");
  auto exact = ReadSideLoadParams(R"({"ProviderName":"p"})");  // keys match exactly here
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->ProviderName, "");
  EXPECT_FALSE(ReadSideLoadParams(R"({"providerName":"p","n":1})").ok());  // all values strings

  auto geo = ReadGeoDataParams(R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})");
  ASSERT_TRUE(geo.ok());
  EXPECT_EQ(geo->GeoType, "MMDB");
  EXPECT_EQ(geo->GeoName, "Country.mmdb");
  EXPECT_FALSE(ReadGeoDataParams("[]").ok());
}

TEST(RecordsWrite, ChannelForm) {
  EXPECT_EQ(ToJSON(Delay{"http://a/?x=1&y=<2>", "n", -1}),
            R"({"url":"http://a/?x=1\u0026y=\u003c2\u003e","name":"n","value":-1})");
  EXPECT_EQ(ToJSON(Traffic{5, 7}), R"({"down":5,"up":7})");

  // An absent subscription info is written as null, not left out.
  ExternalProvider rule{"r", "Rule", "HTTP", 3, "/p", "0001-01-01T00:00:00Z", std::nullopt};
  EXPECT_EQ(ToJSON(rule),
            R"({"name":"r","type":"Rule","vehicle-type":"HTTP","count":3,"path":"/p",)"
            R"("update-at":"0001-01-01T00:00:00Z","subscription-info":null})");
  ExternalProvider proxy = rule;
  proxy.Type = "Proxy";
  proxy.SubscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  // Writing and reading back must keep the nested record. Its keys are capitalised, unlike the
  // lower-case dashed keys around it.
  auto back = ReadExternalProvider(ToJSON(proxy));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->SubscriptionInfo.has_value());
  EXPECT_EQ(back->SubscriptionInfo->Expire, 4);
  EXPECT_EQ(ToJSON(*back->SubscriptionInfo), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");

  SetupParams setup;
  // Inserted as b, a and written as a, b: the output is in key order, whatever the order of
  // insertion. The test URL was not set, so the default is written.
  setup.SelectedMap = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(ToJSON(setup), R"({"selected-map":{"a":"1","b":"2"},"test-url":"https://www.gstatic.com/generate_204"})");

  auto delay = ReadDelay(ToJSON(Delay{"u", "n", 120}));
  ASSERT_TRUE(delay.ok());
  EXPECT_EQ(delay->Value, 120);
  // 4294967296 is 2^32, which cut down to 32 bits would be 0; it has to fail instead of wrapping.
  EXPECT_FALSE(ReadDelay(R"({"value":4294967296})").ok());  // not a 32-bit value
}

}  // namespace
}  // namespace krav::bridge
