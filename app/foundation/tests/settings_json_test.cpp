/*
 * Checks how the application's settings are read from JSON and written back. Reading is lenient
 * for some keys and strict for others, so one table lists inputs that fall back or convert and
 * another lists inputs that must fail, partly with their exact message. The writing tests fix the
 * key order and the handling of absent values, and the round trip joins both directions. The last
 * test follows the WebDAV password, which is left out of the stored text and put back by
 * withStoredDavPassword after reading.
 */
#include "foundation/json.hpp"
#include "foundation/settings.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace tarvix::foundation {
namespace {

using testing::js;

TEST(SettingsJson, EmptyObjectReadsAsDefaults) {
  auto c = fromJson<Config>(js("{}"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, Config{});
  EXPECT_EQ(c->currentProfileId, std::nullopt);
  EXPECT_FALSE(c->overrideDns);
  EXPECT_TRUE(c->hotKeyActions.empty());
  EXPECT_EQ(c->davProps, std::nullopt);
  // This colour is the default when themeProps is missing altogether; an object that lacks just
  // this key reads as no colour, as the table below shows.
  EXPECT_EQ(c->themeProps.primaryColor, 0xFF2979FF);
  EXPECT_EQ(c->themeProps.primaryColors.size(), 13u);
  EXPECT_EQ(c->networkProps.bypassDomain.size(), 17u);
  // The index pins the order of the default list and not just its length.
  EXPECT_EQ(c->networkProps.bypassDomain[13], "172.2*");
  EXPECT_EQ(c->appSettingProps.dashboardWidgets, defaultDashboardWidgets());
  EXPECT_EQ(c->appSettingProps.restoreStrategy, RestoreStrategy::compatible);
  EXPECT_EQ(c->vpnProps.accessControlProps.mode, AccessControlMode::rejectSelected);
}

// Each key of the settings with a JSON value and what reading gives.
TEST(SettingsJson, ReadingTable) {
  // A row carries its own check, because each input concerns a different part of the Config; the
  // remaining fields are compared only where a row names them.
  struct Case {
    const char* json;
    std::function<void(const Config&)> check;
  };
  // Fractions are cut toward zero, so 3.9 gives 3 and -2.7 gives -2. An unknown themeMode resets
  // the whole themeProps. One unknown widget replaces the whole list with the default, dropping
  // the valid networkSpeed too, whereas an empty list is a valid choice and stays empty. Unknown
  // keys are ignored.
  const Case cases[] = {
      {R"({"currentProfileId": 3.9})", [](const Config& c) { EXPECT_EQ(c.currentProfileId, 3); }},
      {R"({"currentProfileId": -2.7})", [](const Config& c) { EXPECT_EQ(c.currentProfileId, -2); }},
      {R"({"overrideDns": null})", [](const Config& c) { EXPECT_FALSE(c.overrideDns); }},
      {R"({"windowProps": {"width": 800}})",
       [](const Config& c) { EXPECT_EQ(c.windowProps, (WindowProps{.width = 800.0})); }},
      {R"({"davProps": null})", [](const Config& c) { EXPECT_EQ(c.davProps, std::nullopt); }},
      {R"({"davProps": {"uri": "https://dav", "user": "u", "password": "p"}})",
       [](const Config& c) {
         // ASSERT_TRUE leaves only this lambda on failure, which keeps the lines below from
         // dereferencing an empty optional.
         ASSERT_TRUE(c.davProps);
         EXPECT_EQ(c.davProps->password.reveal(), "p");
         EXPECT_EQ(c.davProps->fileName, "backup.zip");
       }},
      {R"({"themeProps": {"themeMode": "sepia"}})",
       [](const Config& c) { EXPECT_EQ(c.themeProps, ThemeProps{}); }},
      {R"({"themeProps": 5})", [](const Config& c) { EXPECT_EQ(c.themeProps, ThemeProps{}); }},
      {R"({"themeProps": {"themeMode": "dark"}})",
       [](const Config& c) {
         EXPECT_EQ(c.themeProps.themeMode, ThemeMode::dark);
         EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);  // chosen by nobody
         EXPECT_EQ(c.themeProps.primaryColors, defaultPrimaryColors());
       }},
      {R"({"appSettingProps": {"dashboardWidgets": ["networkSpeed", "weather"]}})",
       [](const Config& c) { EXPECT_EQ(c.appSettingProps.dashboardWidgets, defaultDashboardWidgets()); }},
      {R"({"appSettingProps": {"dashboardWidgets": []}})",
       [](const Config& c) { EXPECT_TRUE(c.appSettingProps.dashboardWidgets.empty()); }},
      {R"({"appSettingProps": {"dashboardWidgets": ["memoryInfo", "tunButton"]}})",
       [](const Config& c) {
         EXPECT_EQ(c.appSettingProps.dashboardWidgets,
                   (std::vector{DashboardWidget::memoryInfo, DashboardWidget::tunButton}));
       }},
      {R"({"hotKeyActions": [{"action": "tun", "key": 65, "modifiers": ["control", "control"]}]})",
       [](const Config& c) {
         ASSERT_EQ(c.hotKeyActions.size(), 1u);
         EXPECT_EQ(c.hotKeyActions[0].action, HotAction::tun);
         EXPECT_EQ(c.hotKeyActions[0].key, 65);
         // The modifiers are a set, so the repeated control counts once.
         EXPECT_EQ(c.hotKeyActions[0].modifiers.size(), 1u);
       }},
      {R"({"networkProps": {"routeMode": "bypassPrivate", "bypassDomain": ["a"]}})",
       [](const Config& c) {
         EXPECT_EQ(c.networkProps.routeMode, RouteMode::bypassPrivate);
         EXPECT_EQ(c.networkProps.bypassDomain, std::vector<std::string>{"a"});
         // The key is absent from a partly filled object, so it takes its own default while its
         // neighbours are read.
         EXPECT_TRUE(c.networkProps.systemProxy);
       }},
      {R"({"unknownKey": {"deep": [1, 2]}})", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto c = fromJson<Config>(js(tc.json));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    tc.check(*c);
  }
}

TEST(SettingsJson, FailingReads) {
  struct Case {
    const char* json;
    const char* message;  // empty: any message
  };
  // An unknown layout fails the read, unlike an unknown themeMode, and the message lists the wire
  // names. Names are case-sensitive, so "Rule" is not rule. Text is not converted to a number, so
  // a top of "12" is refused, in contrast to the port of a landing proxy.
  const Case cases[] = {
      {R"({"proxiesStyleProps": {"layout": "roomy"}})",
       "`roomy` is not one of the supported values: loose, standard, tight"},
      {R"({"davProps": {"uri": "x", "user": "u"}})", "missing required key \"password\""},
      {R"({"hotKeyActions": [{"key": 1}]})",
       "A value must be provided. Supported values: start, view, mode, proxy, tun"},
      {R"({"hotKeyActions": [{"action": "start", "modifiers": [null]}]})",
       "A value must be provided. Supported values: alt, capsLock, control, fn, meta, shift"},
      {R"({"overrideDns": "yes"})", ""},
      {R"({"hotKeyActions": {}})", ""},
      {R"({"appSettingProps": {"dashboardWidgets": "networkSpeed"}})", ""},
      {R"({"appSettingProps": {"restoreStrategy": "merge"}})", ""},
      {R"({"vpnProps": {"accessControlProps": {"acceptList": [1]}}})", ""},
      {R"({"patchVortaConfig": {"mode": "Rule"}})", ""},
      {R"({"windowProps": {"top": "12"}})", ""},
      {R"([])", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto c = fromJson<Config>(js(tc.json));
    // Asserted before error() is used, since a successful result has no error to show.
    ASSERT_FALSE(c.ok());
    // An empty message ends at once with the null character, which skips the comparison for rows
    // where the wording is left open.
    if (*tc.message) {
      EXPECT_EQ(c.error().Message(), tc.message);
    }
  }
}

TEST(SettingsJson, WritesEveryKeyInOrder) {
  auto obj = toJson(Config{}).as_object();
  std::vector<std::string> keys;
  // Iteration follows the order in which the writer inserted the keys, so a reordered writer fails
  // the comparison below.
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"currentProfileId", "overrideDns", "hotKeyActions",
                                            "appSettingProps", "davProps", "networkProps", "vpnProps",
                                            "themeProps", "proxiesStyleProps", "windowProps",
                                            "patchVortaConfig"}));
  // Absent values are written as null instead of being left out, at the top level as well as in
  // nested objects.
  EXPECT_TRUE(obj.at("currentProfileId").is_null());
  EXPECT_TRUE(obj.at("davProps").is_null());
  EXPECT_TRUE(obj.at("windowProps").as_object().at("top").is_null());
  EXPECT_EQ(obj.at("appSettingProps").as_object().at("restoreStrategy"), "compatible");

  // Modifiers are written in the order they were added; sorted by the enumeration, alt would come
  // before shift.
  HotKeyAction hk{.action = HotAction::proxy, .modifiers = {KeyboardModifier::shift, KeyboardModifier::alt}};
  EXPECT_EQ(toJsonText(hk), R"({"action":"proxy","key":null,"modifiers":["shift","alt"]})");
}

TEST(SettingsJson, RoundTripsGiveEqualRecords) {
  Config c;
  // The hosts are given with b.example before a.example, so a step that sorted them by name would
  // be noticed.
  c = c.with(&Config::currentProfileId, 17)
          .with(&Config::overrideDns, true)
          .with(&Config::hotKeyActions,
                std::vector{HotKeyAction{.action = HotAction::view, .key = 70,
                                         .modifiers = {KeyboardModifier::control, KeyboardModifier::meta}}})
          .with(&Config::appSettingProps, &AppSettingProps::locale, "ru")
          .with(&Config::themeProps, &ThemeProps::textScale, &TextScale::scale, 1.25)
          .with(&Config::windowProps, WindowProps{.width = 1024.5, .height = 700, .top = 10, .left = -3})
          .with(&Config::patchVortaConfig, &VortaConfig::hosts,
                OrderedMap<std::string, std::string>{{"b.example", "1.2.3.4"}, {"a.example", "::1"}});
  auto back = fromJsonText<Config>(toJsonText(c));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
  // Equality of ordered maps ignores the order of entries, so the check above cannot see a
  // reordering and the texts must be compared as well.
  EXPECT_EQ(toJsonText(*back), toJsonText(c));  // hosts keep their order
}

TEST(SettingsJson, WebDavPasswordNeverStoredInTheClear) {
  Config c = Config{}.with(&Config::davProps,
                           DAVProps{.uri = "https://dav.example/", .user = "me", .password = "s3cret!"});
  // Written without kWithSecrets, which is the form meant for the settings store.
  std::string stored = toJsonText(c);
  EXPECT_EQ(stored.find("s3cret!"), std::string::npos);
  auto back = fromJsonText<Config>(stored);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->davProps);
  // The object survives with its uri and user, and only the password comes back empty; this
  // emptiness is what the filling step looks for.
  EXPECT_TRUE(back->davProps->password.empty());
  // Filled from the protected storage when the stored one is empty ...
  Config filled = withStoredDavPassword(*back, Secret("s3cret!"));
  // Equality with the starting Config shows that the password was the only thing lost in storing.
  EXPECT_EQ(filled, c);
  // ... and kept when the stored object still carries one.
  auto legacy = fromJson<Config>(js(R"({"davProps": {"uri": "u", "user": "v", "password": "old"}})"));
  ASSERT_TRUE(legacy.ok());
  // The password in the object wins over the one passed in, so settings that still carry one keep
  // working.
  EXPECT_EQ(withStoredDavPassword(*legacy, Secret("new")).davProps->password.reveal(), "old");
  // The channel and the protected storage may ask for the secret.
  EXPECT_NE(toJsonText(c, kWithSecrets).find("s3cret!"), std::string::npos);
}

}  // namespace
}  // namespace tarvix::foundation
