/*
 * Checks that records behave as plain values: equality, hash and text form must agree with each
 * other, and with() must change what it is told to and nothing else. The record tests lean on
 * deepEqual, deepHash and textOf, which descend into optionals, lists, maps and sets. Expected
 * texts are spelled out in full or as a prefix, so renaming or reordering a field shows up here.
 * The last tests cover enumerations: their names, wire names and texts, and the mapping of widths
 * and codes to values.
 */
#include "foundation/settings.hpp"
#include "foundation/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

namespace tarvix::foundation {
namespace {

// A record equals its copy with the same hash; a copy with one field
// changed differs by equality and text.
template <class T>
void expectDistinctChange(const T& base, const T& changed) {
  // The changed field must be one that the text form shows; a redacted password would fail the
  // text check. The hash of the changed record is not compared, since unequal records may share a
  // hash.
  T copy = base;
  EXPECT_EQ(copy, base);
  EXPECT_EQ(hashValue(copy), hashValue(base));
  EXPECT_EQ(textOf(copy), textOf(base));
  EXPECT_NE(changed, base);
  EXPECT_NE(textOf(changed), textOf(base));
}

TEST(RecordValue, CopyWithChangesExactlyOneField) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"Config", [] { expectDistinctChange(Config{}, Config{}.with(&Config::overrideDns, true)); }},
      {"Config nested",
       [] {
         // The member pointers form a path from the outer record to the leaf, and the result is a
         // whole new Config.
         Config c = Config{}.with(&Config::patchVortaConfig, &VortaConfig::tun, &Tun::enable, true);
         EXPECT_TRUE(c.patchVortaConfig.tun.enable);
         // Switching the leaf back must give the default Config again, which shows that nothing
         // else along the path was altered.
         EXPECT_EQ(c.with(&Config::patchVortaConfig, &VortaConfig::tun, &Tun::enable, false), Config{});
       }},
      {"VortaConfig", [] { expectDistinctChange(VortaConfig{}, VortaConfig{}.with(&VortaConfig::mixedPort, 7890)); }},
      {"Dns", [] { expectDistinctChange(Dns{}, Dns{}.with(&Dns::fallbackFilter, &FallbackFilter::geoip, false)); }},
      {"Profile", [] { expectDistinctChange(Profile{}, Profile{}.with(&Profile::label, "work")); }},
      {"TrackerInfo",
       [] { expectDistinctChange(TrackerInfo{}, TrackerInfo{}.with(&TrackerInfo::metadata, &Metadata::host, "a.example")); }},
      {"ProxiesListState",
       [] {
         // Both states are built separately, so they can be equal only by content and not through
         // shared storage.
         ProxiesListState a{.groups = {Group{.name = "G"}}, .currentUnfoldSet = {"G"}, .columns = 2};
         ProxiesListState b{.groups = {Group{.name = "G"}}, .currentUnfoldSet = {"G"}, .columns = 2};
         EXPECT_EQ(a, b);
         EXPECT_EQ(hashValue(a), hashValue(b));
         expectDistinctChange(a, a.with(&ProxiesListState::columns, 3));
       }},
      {"AppState",
       [] { expectDistinctChange(AppState{}, AppState{}.with(&AppState::coreStatus, CoreStatus::connected)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(RecordValue, CollectionsCompareDeeply) {
  Tun a{.dnsHijack = {"any:53", "tcp://any:53"}};
  Tun b{.dnsHijack = {"any:53", "tcp://any:53"}};
  Tun reversed{.dnsHijack = {"tcp://any:53", "any:53"}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashValue(a), hashValue(b));
  // The order of a list is part of its value, as deepEqual compares index by index.
  EXPECT_NE(a, reversed);

  // Sets and maps ignore the order of their entries.
  HotKeyAction ctrlShift{.action = HotAction::view,
                         .modifiers = {KeyboardModifier::control, KeyboardModifier::shift}};
  HotKeyAction shiftCtrl{.action = HotAction::view,
                         .modifiers = {KeyboardModifier::shift, KeyboardModifier::control}};
  EXPECT_EQ(ctrlShift, shiftCtrl);
  // Equal records must hash alike or lookups would miss them, so OrderedSet and OrderedMap add up
  // the hashes of their entries, and a sum does not depend on the order.
  EXPECT_EQ(hashValue(ctrlShift), hashValue(shiftCtrl));

  SetupParams ab{.selectedMap = {{"a", "1"}, {"b", "2"}}};
  SetupParams ba{.selectedMap = {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(hashValue(ab), hashValue(ba));
  EXPECT_NE(ab, (SetupParams{.selectedMap = {{"a", "1"}, {"b", "3"}}}));
  // OrderedMap writes its entries in insertion order, so two equal maps can still have different
  // texts.
  EXPECT_EQ(textOf(ab), "SetupParams(selectedMap: {a: 1, b: 2}, testUrl: )");
}

TEST(RecordValue, RealsCompareNaNAndSignedZeroAsEqual) {
  WindowProps nan{.width = std::numeric_limits<double>::quiet_NaN()};
  // With the built-in comparison NaN differs from itself, and a record holding it would not even
  // equal its own copy; deepEqual treats two NaNs as equal.
  EXPECT_EQ(nan, nan.with(&WindowProps::height, 0.0));
  EXPECT_EQ(hashValue(nan), hashValue(WindowProps(nan)));
  WindowProps zero{.width = 0.0}, negativeZero{.width = -0.0};
  EXPECT_EQ(zero, negativeZero);
  // The two zeros have different bits but compare equal, so deepHash returns 0 for both.
  EXPECT_EQ(hashValue(zero), hashValue(negativeZero));
}

TEST(RecordValue, CopyWithNoneEmptiesAndOmissionKeeps) {
  VortaConfig ua = VortaConfig{}.with(&VortaConfig::globalUa, "agent/1");
  EXPECT_EQ(ua.with(&VortaConfig::mode, Mode::global).globalUa, "agent/1");
  // Passing nullopt clears the field, while a field not named in with(), as in the line above,
  // keeps its value.
  EXPECT_EQ(ua.with(&VortaConfig::globalUa, std::nullopt).globalUa, std::nullopt);
}

TEST(RecordValue, GenericRecordsDifferByTypeArguments) {
  VM2<std::string, std::int64_t> number{.a = "x", .b = 1};
  VM2<std::string, Json> object{.a = "x"};
  // Records of one template with different type arguments can be compared, and the answer is false
  // instead of a compile error.
  EXPECT_FALSE(number == object);
  EXPECT_EQ(number, (VM2<std::string, std::int64_t>{.a = "x", .b = 1}));
  EXPECT_EQ(textOf(number), "VM2<String, int>(a: x, b: 1)");

  EXPECT_FALSE(Result<std::int64_t>::success(5) == Result<std::string>::success("5"));
  // The text names types as String and int, not by their C++ names, and a result without data
  // shows null.
  EXPECT_EQ(textOf(Result<std::int64_t>::success(5)),
            "Result<int>(data: 5, type: ResultType.success, message: )");
  EXPECT_EQ(textOf(Result<std::int64_t>::error("boom")),
            "Result<int>(data: null, type: ResultType.error, message: boom)");
}

TEST(RecordValue, TextForms) {
  struct Case {
    std::string text;
    std::string expected;
    bool prefixOnly = false;
  };
  // Long records are checked by prefix only. Hours do not roll over into days, so 24 hours read
  // 24:00:00.000000. A password appears as <redacted>, a missing exe as a question mark, and the
  // chart colour is left out of the text.
  const Case cases[] = {
      {textOf(TextScale{}), "TextScale(enable: false, scale: 1.0)"},
      {textOf(VortaConfig{}), "VortaConfig(mixedPort: 26800, ", true},
      {textOf(Tun{}), "Tun(enable: false, device: Tessarvind, autoRoute: false, stack: TunStack.mixed, "
                      "dnsHijack: [any:53], routeAddress: [])"},
      {textOf(HotKeyAction{.action = HotAction::mode, .modifiers = {KeyboardModifier::alt}}),
       "HotKeyAction(action: HotAction.mode, key: null, modifiers: {KeyboardModifier.alt})"},
      {textOf(DAVProps{.uri = "https://dav.example", .user = "u", .password = "hunter2"}),
       "DAVProps(uri: https://dav.example, user: u, password: <redacted>, fileName: backup.zip)"},
      {textOf(PortHolder{.pid = 42}), "pid=42 exe=?"},
      {textOf(PortHolder{.pid = 7, .exe = "C:\\KravCore.exe"}), "pid=7 exe=C:\\KravCore.exe"},
      {textOf(DonutChartData{.value = 1.5, .color = 0xFF00FF00}), "DonutChartData{_value: 1.5}"},
      {textOf(DataDirWriteException{.path = "/data", .cause = "denied"}),
       "DataDirWriteException(path: /data, cause: denied)"},
      {textOf(CommonMessage{.id = "1", .text = "hi"}),
       "CommonMessage(id: 1, text: hi, duration: 0:00:03.000000, actionState: null)"},
      {textOf(Profile{.id = 3, .autoUpdateDuration = std::chrono::hours(24)}),
       "Profile(id: 3, label: , currentGroupName: null, url: , lastUpdateDate: null, autoUpdateDuration: "
       "24:00:00.000000, ", true},
  };
  for (const auto& c : cases) {
    if (c.prefixOnly) EXPECT_TRUE(c.text.starts_with(c.expected)) << c.text;
    else EXPECT_EQ(c.text, c.expected);
  }
}

TEST(RecordValue, CallbacksCompareByIdentity) {
  // Building a Callback from a lambda allocates a shared function object, and copies of the
  // Callback share that pointer.
  Callback<void(std::string)> f = [](std::string) {};
  AppBarSearchState a{.onSearch = f};
  EXPECT_EQ(a, AppBarSearchState{.onSearch = f});
  // The lambda has the same body but is wrapped in a new object, so the pointers differ and the
  // states are unequal.
  EXPECT_NE(a, AppBarSearchState{.onSearch = Callback<void(std::string)>([](std::string) {})});
}

TEST(RecordValue, RecordsWorkAsHashKeys) {
  // Three values go in and the two default ones collapse into one, which needs both a matching
  // hash and equality.
  std::unordered_set<Config> seen{Config{}, Config{}, Config{}.with(&Config::overrideDns, true)};
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Enumerations, NamesWireNamesAndTexts) {
  EXPECT_EQ(wireName(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(enumFromWire<DnsMode>("fake-ip"), DnsMode::fakeIp);
  // Only the wire name is accepted when reading; the enumerator's own name gives nullopt.
  EXPECT_EQ(enumFromWire<DnsMode>("fakeIp"), std::nullopt);
  EXPECT_EQ(enumText(DnsMode::fakeIp), "DnsMode.fakeIp");
  EXPECT_EQ(enumText(Mode::rule), "Mode.rule");
  // The enumerator needs the underscore because delete is a C++ keyword, and the text drops it.
  EXPECT_EQ(enumText(ChipType::delete_), "ChipType.delete");
  EXPECT_EQ(enumText(WindowsHelperServiceStatus::running), "WindowsHelperServiceStatus.running");
  EXPECT_EQ(ruleTypeText(RuleAction::PROCESS_NAME_REGEX), "PROCESS-NAME-REGEX");
  EXPECT_EQ(ruleTypeText(RuleAction::IP_CIDR6), "IP-CIDR6");
  EXPECT_EQ(address(ExternalControllerStatus::open), "127.0.0.1:26890");
  EXPECT_EQ(groupTypeConfigName(GroupType::URLTest), "url-test");
  // The configuration name must match exactly, hyphen included.
  EXPECT_EQ(groupTypeFromConfigName("urltest"), std::nullopt);
  EXPECT_EQ(label(LandingProxyType::socks5), "SOCKS5");
  EXPECT_EQ(enumIndex(AuthorizeCode::error), 2u);
  EXPECT_EQ(enumIndex(TrafficUnit::TB), 4u);
  // These counts fail when an enumerator is added or removed, a prompt to look at the tables and
  // switches that depend on it.
  EXPECT_EQ(enumValues<RuleAction>().size(), 33u);
  EXPECT_EQ(enumValues<ActionMethod>().size(), 40u);
  // The same joined list of names ends up in the messages for unsupported values when settings are
  // read.
  EXPECT_EQ(supportedWireNames<Mode>(), "rule, global, direct");
  for (auto w : defaultDashboardWidgets()) {
    auto p = platformsOf(w);
    EXPECT_NE(std::find(p.begin(), p.end(), SupportPlatform::Windows), p.end()) << enumText(w);
  }
}

TEST(Enumerations, ViewModeByWidth) {
  // The upper bounds are inclusive: 600 is still mobile and 600.5 is laptop, 840 is laptop and 841
  // desktop. NaN compares false with every bound and ends at desktop.
  const std::pair<double, ViewMode> cases[] = {
      {0, ViewMode::mobile},        {600, ViewMode::mobile},  {600.5, ViewMode::laptop},
      {840, ViewMode::laptop},      {841, ViewMode::desktop}, {std::nan(""), ViewMode::desktop},
  };
  for (auto [width, mode] : cases) EXPECT_EQ(viewModeOf(width), mode) << width;
}

TEST(Enumerations, OrderStatusByCode) {
  // Codes outside 0 to 4, negative ones included, map to unknown instead of being cast to the
  // enumeration.
  const std::pair<std::int64_t, OrderStatus> cases[] = {
      {0, OrderStatus::pending},   {1, OrderStatus::processing}, {2, OrderStatus::cancelled},
      {3, OrderStatus::completed}, {4, OrderStatus::discounted}, {5, OrderStatus::unknown},
      {-1, OrderStatus::unknown},
  };
  for (auto [code, status] : cases) EXPECT_EQ(orderStatusOf(code), status) << code;
}

}  // namespace
}  // namespace tarvix::foundation
