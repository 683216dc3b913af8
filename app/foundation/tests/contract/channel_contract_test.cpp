// The channel's contract: what the app writes the core reads, and what the
// core writes the app reads, for every action's parameters and answers. Each
// record goes through the other side's reader and writer and comes back
// unchanged.
#include "bridge/records.hpp"
#include "bridge/records_json.hpp"
#include "foundation/channel.hpp"
#include "foundation/json.hpp"
#include "listener/config/tun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::foundation {
namespace {

namespace core = krav::bridge;

// Unwraps a result or records a failure and hands back a default T. The failure does not stop the
// test, so later checks may then fail on default values; the first message is the one to look at.
// T has to be default constructible and movable.
template <class T>
T Ok(krav::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error().Message());
  return r.ok() ? std::move(*r) : T{};
}

// Secrets are included because the core's reader has to receive the real key; the default text
// would leave it out and the init check would fail.
std::string appText(const auto& record) { return toJsonText(record, kWithSecrets); }

// Each trip has the same path: app record to text, core reader, field checks, core writer, app
// reader, then a comparison with the start. The field checks in the middle matter, because two
// keys swapped the same way in both directions would pass the final comparison alone.
TEST(ChannelContract, InitAndSetupParameters) {
  InitParams init{.homeDir = "/home/u/.local/share/Tarvix/Tessarvind", .version = 110,
                  .key = Secret(std::string(64, 'c'))};
  auto read = Ok(core::ReadInitParams(appText(init)));
  EXPECT_EQ(read.HomeDir, init.homeDir);
  EXPECT_EQ(read.Version, 110);
  EXPECT_EQ(read.Key, std::string(64, 'c'));
  // The comparison is made on text with secrets, so a key lost on the way back would show up as
  // well.
  EXPECT_EQ(appText(Ok(fromJsonText<InitParams>(core::ToJSON(read)))), appText(init));

  // Sorted group names: the core keeps its table sorted.
  SetupParams setup{.selectedMap = {{"Auto", "B"}, {"Proxy", "node-a"}}, .testUrl = "https://t/204"};
  // This reader fills a record passed in and returns only a status, so it is asserted directly and
  // does not go through Ok().
  core::SetupParams coreSetup;
  ASSERT_TRUE(core::ReadSetupParams(appText(setup), coreSetup).ok());
  EXPECT_EQ(coreSetup.SelectedMap, (std::map<std::string, std::string>{{"Auto", "B"}, {"Proxy", "node-a"}}));
  EXPECT_EQ(coreSetup.TestURL, "https://t/204");
  EXPECT_EQ(Ok(fromJsonText<SetupParams>(core::ToJSON(coreSetup))), setup);
}

TEST(ChannelContract, UpdateParametersReachTheSettings) {
  // Both controller states are run, because each has its own text on the wire.
  for (bool open : {false, true}) {
    VortaConfig config;
    // Nearly all of these values differ from the app's defaults, so a key that was dropped or
    // misspelt could not pass by falling back to a default. unifiedDelay is the exception: true is
    // its default too.
    config.tun.enable = true;
    config.tun.device = "utun9";
    config.tun.autoRoute = true;
    config.tun.stack = TunStack::system;
    config.tun.dnsHijack = {"any:53", "tcp://8.8.8.8:53"};
    config.tun.routeAddress = {"10.0.0.0/8", "fd00::/8"};
    config.mixedPort = 7891;
    config.allowLan = true;
    config.findProcessMode = FindProcessMode::off;
    config.mode = Mode::global;
    config.logLevel = LogLevel::debug;
    config.ipv6 = true;
    config.tcpConcurrent = false;
    config.externalController = open ? ExternalControllerStatus::open : ExternalControllerStatus::close;
    config.unifiedDelay = true;
    const UpdateParams update = UpdateParams::of(config);

    auto read = Ok(core::ReadUpdateParams(appText(update)));
    EXPECT_EQ(read.MixedPort, 7891);
    EXPECT_EQ(read.AllowLan, true);
    EXPECT_EQ(read.FindProcessMode, krav::FindProcessMode::Off);
    EXPECT_EQ(read.Mode, krav::TunnelMode::Global);
    EXPECT_EQ(read.LogLevel, krav::log::LogLevel::DEBUG);
    EXPECT_EQ(read.IPv6, true);
    EXPECT_EQ(read.TCPConcurrent, false);
    // The two-state setting reaches the core as text: a fixed local address when open and empty
    // text when closed.
    EXPECT_EQ(read.ExternalController, open ? "127.0.0.1:26890" : "");
    EXPECT_EQ(read.UnifiedDelay, true);
    // Tun is optional in the core's record, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(read.Tun.has_value());
    krav::listener::config::Tun tun;
    // The tun part is checked after being applied to a fresh core Tun, which also covers turning
    // its texts into the core's own types, such as route prefixes.
    ASSERT_TRUE(read.Tun->ApplyTo(tun).ok());
    EXPECT_TRUE(tun.Enable);
    EXPECT_EQ(tun.Device, "utun9");
    EXPECT_TRUE(tun.AutoRoute);
    EXPECT_EQ(tun.Stack, krav::TUNStack::System);
    EXPECT_EQ(tun.DNSHijack, config.tun.dnsHijack);
    // The size is asserted first because the next line indexes the second element.
    ASSERT_EQ(tun.RouteAddress.size(), 2u);
    EXPECT_EQ(tun.RouteAddress[1].String(), "fd00::/8");

    // The way back has to restore the closed controller from empty text and the open one from its
    // address, besides the nested tun lists.
    EXPECT_EQ(Ok(fromJsonText<UpdateParams>(core::ToJSON(read))), update) << core::ToJSON(read);
  }
}

TEST(ChannelContract, SmallParameters) {
  ChangeProxyParams change{.groupName = "G", .proxyName = "node <a&b>"};
  auto coreChange = Ok(core::ReadChangeProxyParams(appText(change)));
  EXPECT_EQ(coreChange.GroupName, "G");
  EXPECT_EQ(coreChange.ProxyName, "node <a&b>");
  EXPECT_EQ(Ok(fromJsonText<ChangeProxyParams>(core::ToJSON(coreChange))), change);

  UpdateGeoDataParams geo{.geoType = "MMDB", .geoName = "geoip.metadb"};
  auto coreGeo = Ok(core::ReadGeoDataParams(appText(geo)));
  EXPECT_EQ(coreGeo.GeoType, "MMDB");
  EXPECT_EQ(coreGeo.GeoName, "geoip.metadb");
  EXPECT_EQ(Ok(fromJsonText<UpdateGeoDataParams>(core::ToJSON(coreGeo))), geo);

  // The second record sets no testUrl. The core must then see the same text the app holds by
  // default, and the trip back must not turn it into something else.
  for (const TestDelayParams& delay : {TestDelayParams{.proxyName = "A", .timeout = 5000, .testUrl = "https://t/204"},
                                       TestDelayParams{.proxyName = "B", .timeout = 5000}}) {
    auto coreDelay = Ok(core::ReadTestDelayParams(appText(delay)));
    EXPECT_EQ(coreDelay.ProxyName, delay.proxyName);
    EXPECT_EQ(coreDelay.Timeout, 5000);
    EXPECT_EQ(coreDelay.TestURL, delay.testUrl);
    EXPECT_EQ(Ok(fromJsonText<TestDelayParams>(core::ToJSON(coreDelay))), delay);
  }

  // The data ends in a newline, which JSON has to escape. It must arrive as one real newline,
  // since the payload is a document passed along as text.
  SideLoadParams side{.providerName = "p1", .data = "proxies: []\n"};
  auto coreSide = Ok(core::ReadSideLoadParams(appText(side)));
  EXPECT_EQ(coreSide.ProviderName, "p1");
  EXPECT_EQ(coreSide.Data, "proxies: []\n");
  EXPECT_EQ(Ok(fromJsonText<SideLoadParams>(core::ToJSON(coreSide))), side);
}

TEST(ChannelContract, AnswersTheAppReads) {
  // One delay has a URL with characters that may be escaped and a positive value; the other has
  // -1, which must keep its sign.
  for (const core::Delay& delay : {core::Delay{"https://t/204?a=1&b=<2>", "A", 120}, core::Delay{"u", "B", -1}}) {
    auto app = Ok(fromJsonText<Delay>(core::ToJSON(delay)));
    EXPECT_EQ(app.name, delay.Name);
    EXPECT_EQ(app.url, delay.Url);
    EXPECT_EQ(app.value, delay.Value);
    // The core records are compared through their JSON text, so key order and number form count as
    // well as the values.
    EXPECT_EQ(core::ToJSON(Ok(core::ReadDelay(appText(app)))), core::ToJSON(delay));
    // The "delay" event carries the same record as a value.
    EXPECT_EQ(Ok(fromJson<Delay>(core::ToValue(delay))), app);
  }

  // 2^40 is 1,099,511,627,776, too large for 32 bits. The app holds the amount as a double, which
  // is exact for whole numbers up to 2^53, so the core gets the same integer back.
  const core::Traffic traffic{5, int64_t{1} << 40};
  auto appTraffic = Ok(fromJsonText<Traffic>(core::ToJSON(traffic)));
  EXPECT_EQ(appTraffic.down, 5);
  EXPECT_EQ(appTraffic.up, double(int64_t{1} << 40));
  EXPECT_EQ(core::ToJSON(Ok(core::ReadTraffic(appText(appTraffic)))), core::ToJSON(traffic));

  const core::ExternalProvider rule{"r", "Rule", "HTTP", 3, "/p/r.yaml", "2026-12-16T21:00:00Z", std::nullopt};
  core::ExternalProvider proxy{"p", "Proxy", "File", 7, "/p/p.yaml", "2026-12-16T21:00:00Z", std::nullopt};
  // Only the second provider gets a quota, so the loop covers both an absent and a filled one. The
  // four values differ, so a swap among them would show; expire is the fourth.
  proxy.SubscriptionInfo = core::SubscriptionInfo{1, 2, 3, 4};
  for (const auto& provider : {rule, proxy}) {
    auto app = Ok(fromJsonText<ExternalProvider>(core::ToJSON(provider)));
    EXPECT_EQ(app.name, provider.Name);
    EXPECT_EQ(app.type, provider.Type);
    EXPECT_EQ(app.vehicleType, provider.VehicleType);
    EXPECT_EQ(app.count, provider.Count);
    EXPECT_EQ(app.path, provider.Path);
    EXPECT_EQ(app.subscriptionInfo.has_value(), provider.SubscriptionInfo.has_value());
    if (app.subscriptionInfo) {
      EXPECT_EQ(app.subscriptionInfo->expire, 4);
    }
    // Without copying the original time back, the text comparison would fail on how the time is
    // written even though the instant is the same.
    auto back = Ok(core::ReadExternalProvider(appText(app)));
    back.UpdateAt = provider.UpdateAt;  // the app writes its own time form; checked below
    EXPECT_EQ(core::ToJSON(back), core::ToJSON(provider));
  }
  // A list has to decode element by element too, so the second entry is read from the parsed array
  // and must be the proxy.
  auto list = Ok(parseJson(core::ToJSON(std::vector<core::ExternalProvider>{rule, proxy})));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.get_array().size(), 2u);
  EXPECT_EQ(Ok(fromJson<ExternalProvider>(list.get_array()[1])).name, "p");
  // The app keeps an instant and not the text, so the stamp is checked as 21:00 UTC on that day.
  auto stamp = Ok(fromJsonText<ExternalProvider>(core::ToJSON(rule))).updateAt;
  EXPECT_EQ(stamp, DateTime::utcTime(2026, 12, 16, 21));

  core::ProxiesData proxies;
  proxies.Proxies["A"] = boost::json::object{{"name", "A"}, {"type", "Shadowsocks"}};
  proxies.Proxies["G"] = boost::json::object{{"name", "G"}, {"type", "Selector"}, {"all", boost::json::array{"A"}},
                                             {"now", "A"}};
  // Only G is listed, so A yields no group of its own. It still has to be in the table, because
  // the members of G are looked up there to get their types.
  proxies.All = {"G"};
  // This goes across as a JSON value without passing through text, the form in which a reply's
  // data is held.
  auto data = Ok(fromJson<ProxiesData>(core::ToValue(proxies)));
  auto groups = Ok(groupsFromProxiesData(data));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "G");
  EXPECT_EQ(groups[0].now, "A");
  EXPECT_EQ(groups[0].all, std::vector<Proxy>{(Proxy{.name = "A", .type = "Shadowsocks"})});
}

}  // namespace
}  // namespace tarvix::foundation
