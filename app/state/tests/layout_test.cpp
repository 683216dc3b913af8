/*
 * Checks how view width, settings and theme turn into view modes, navigation entries, column
 * counts and colours. Tests fix the width and the logs switch by overriding providers, change
 * state through notifiers and read the derived value, which must be current on the next read. Some
 * also count listener calls, since a derived value that comes out equal must not notify. Platform
 * brightness is different: it takes effect only after initialisation and a run of the scheduler.
 */
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tarvix::state {
namespace {

namespace f = foundation;
using L = f::PageLabel;

std::vector<L> labelsOf(const std::vector<f::NavigationItem>& items) {
  std::vector<L> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

// Both overrides are starting values that tests may still change through the notifiers. Settings
// other than openLogs keep their defaults.
Container containerOfWidth(double width, bool openLogs = false) {
  f::AppSettingProps app;
  app.openLogs = openLogs;
  return Container({viewSizeProvider.overrideWithValue(f::Size{.width = width, .height = 700}),
                    appSettingProvider.overrideWithValue(app)});
}

TEST(Layout, WidthThresholds) {
  struct Case {
    double width;
    f::ViewMode mode;
    bool mobileNavigation;
  };
  const Case cases[] = {
      {0, f::ViewMode::mobile, true},       {600, f::ViewMode::mobile, true},
      {600.5, f::ViewMode::laptop, false},  {840, f::ViewMode::laptop, false},
      {841, f::ViewMode::desktop, false},   {1920, f::ViewMode::desktop, false},
  };
  for (const auto& tc : cases) {
    // Logs are switched on so that the two navigation lists differ: the entry is present above 600
    // and absent at 600 and below. The edges belong to the narrower mode, so 600 is still mobile
    // and 840 still laptop.
    auto c = containerOfWidth(tc.width, true);
    EXPECT_EQ(c.read(viewModeProvider), tc.mode) << tc.width;
    EXPECT_EQ(c.read(isMobileViewProvider), tc.mode == f::ViewMode::mobile) << tc.width;
    auto current = labelsOf(c.read(currentNavigationItemsStateProvider).value);
    auto expected = tc.mobileNavigation ? std::vector<L>{L::panel, L::account, L::more}
                                        : std::vector<L>{L::panel, L::account, L::more, L::logs};
    EXPECT_EQ(current, expected) << tc.width;
    EXPECT_EQ(c.read(contentWidthProvider), tc.width);
    EXPECT_EQ(c.read(overlayTopOffsetProvider), 96.0);
  }
}

TEST(Layout, TheNavigationItems) {
  // The checks below pick entries by position, so a new or moved entry shifts them: 4 is proxies,
  // 6 is requests and 9 is logs.
  auto items = navigationItems(false);
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(labelsOf(items), (std::vector<L>{L::panel, L::account, L::more, L::dashboard, L::proxies, L::profiles,
                                             L::requests, L::connections, L::resources, L::logs, L::tools}));
  EXPECT_EQ(items[6].description, "requestsDesc");
  EXPECT_EQ(items[0].description, std::nullopt);
  EXPECT_FALSE(items[0].keep);
  EXPECT_TRUE(items[4].keep);
  // With logs off the entry stays in the list but has no modes, so the positions of the others do
  // not depend on the switch.
  EXPECT_TRUE(items[9].modes.empty());
  EXPECT_EQ(navigationItems(true)[9].modes,
            (std::vector<f::NavigationItemMode>{f::NavigationItemMode::desktop, f::NavigationItemMode::more}));
  for (const auto& i : items) EXPECT_EQ(i.path, std::nullopt);
}

TEST(Layout, LogsItemFollowsTheSwitchAtOnce) {
  struct Case {
    double width;
    bool openLogs;
    std::vector<L> rail;
    std::vector<L> more;
  };
  const std::vector<L> base{L::panel, L::account, L::more};
  const std::vector<L> tools{L::requests, L::connections, L::resources};
  const std::vector<L> toolsAndLogs{L::requests, L::connections, L::resources, L::logs};
  const Case cases[] = {
      {1000, false, base, tools},
      {1000, true, {L::panel, L::account, L::more, L::logs}, tools},
      {700, true, {L::panel, L::account, L::more, L::logs}, tools},
      {400, false, base, tools},
      {400, true, base, toolsAndLogs},
  };
  for (const auto& tc : cases) {
    // Each case starts with logs off and flips the switch while both lists are being listened to,
    // so values already computed must be replaced. The logs entry then shows up in one place only:
    // in the rail at 700 and 1000, under the tools at 400.
    auto c = containerOfWidth(tc.width, false);
    auto rail = c.listen(currentNavigationItemsStateProvider, Listener<f::NavigationItemsState>([](auto&, auto&) {}));
    auto more = c.listen(moreToolsSelectorStateProvider, Listener<f::MoreToolsSelectorState>([](auto&, auto&) {}));
    c.notifier(appSettingProvider).updateState([&](f::AppSettingProps a) { return a.with(&f::AppSettingProps::openLogs, tc.openLogs); });
    EXPECT_EQ(labelsOf(c.read(currentNavigationItemsStateProvider).value), tc.rail) << tc.width << tc.openLogs;
    EXPECT_EQ(labelsOf(c.read(moreToolsSelectorStateProvider).navigationItems), tc.more) << tc.width << tc.openLogs;
  }
}

TEST(Layout, NavigationStateIndex) {
  struct Case {
    L page;
    std::int64_t index;
  };
  // The index counts within the visible entries, here panel, account, more and logs, so logs is 3
  // and not its position 9 in the full list. Dashboard is not among them and falls back to 0,
  // while pageLabel still names it.
  const Case cases[] = {{L::panel, 0}, {L::more, 2}, {L::dashboard, 0}, {L::logs, 3}};
  for (const auto& tc : cases) {
    auto c = containerOfWidth(1000, true);
    c.notifier(currentPageLabelProvider).setState(tc.page);
    auto s = c.read(navigationStateProvider);
    EXPECT_EQ(s.currentIndex, tc.index) << f::enumName(tc.page);
    EXPECT_EQ(s.pageLabel, tc.page);
    EXPECT_EQ(s.viewMode, f::ViewMode::desktop);
  }
}

TEST(Layout, OtherSettingsDoNotRebuildTheNavigationItems) {
  auto c = containerOfWidth(1000);
  int told = 0;
  Listener<f::NavigationItemsState> count = [&told](auto&, auto&) { ++told; };
  auto sub = c.listen(navigationItemsStateProvider, count);
  c.notifier(appSettingProvider).updateState([](f::AppSettingProps a) {
    return a.with(&f::AppSettingProps::locale, std::optional<std::string>("de"));
  });
  // The locale is part of the same settings object but not of the entries, so their listener stays
  // silent while the navigation state picks up the new locale.
  EXPECT_EQ(told, 0);
  EXPECT_EQ(c.read(navigationStateProvider).locale, "de");
}

TEST(Layout, ProfileColumns) {
  struct Case {
    double width;
    std::int64_t columns;
  };
  // The numbers agree with whole steps of 280, at least one: 559 holds one step, 560 two and 1000
  // three. NaN has to give 1 as well, and it needs catching early because converting NaN to an
  // integer is undefined in C++.
  const Case cases[] = {{0, 1}, {279, 1}, {559, 1}, {560, 2}, {1000, 3}, {std::nan(""), 1}};
  for (const auto& tc : cases) EXPECT_EQ(profileColumnsOf(tc.width), tc.columns) << tc.width;

  auto c = containerOfWidth(560);
  EXPECT_EQ(c.read(profilesStateProvider).columns, 2);
  int told = 0;
  Listener<f::ProfilesState> count = [&told](auto&, auto&) { ++told; };
  auto sub = c.listen(profilesStateProvider, count);
  c.notifier(viewSizeProvider).setState(f::Size{.width = 700, .height = 1});  // still two columns
  EXPECT_EQ(told, 0);
  // 840 is three steps of 280, so the column count changes and the listener is told once.
  c.notifier(viewSizeProvider).setState(f::Size{.width = 840, .height = 1});
  EXPECT_EQ(told, 1);
}

TEST(Layout, DashboardState) {
  auto c = containerOfWidth(900);
  auto s = c.read(dashboardStateProvider);
  EXPECT_EQ(s.contentWidth, 900);
  EXPECT_EQ(s.dashboardWidgets, f::AppSettingProps{}.dashboardWidgets);
}

TEST(Layout, SeedColour) {
  // The top byte is alpha, followed by red, green and blue, each divided by 255: 0x80 is 128,
  // which gives about 0.502.
  auto s = seedColorOf(0x80FF0000);
  EXPECT_DOUBLE_EQ(s.alpha, 128.0 / 255.0);
  EXPECT_DOUBLE_EQ(s.red, 1.0);
  EXPECT_DOUBLE_EQ(s.green, 0.0);
  EXPECT_DOUBLE_EQ(s.blue, 0.0);
  EXPECT_EQ(seedColorOf(std::nullopt), seedColorOf(0xFF2979FF));
}

TEST(Layout, ColourSchemeDependsOnBrightnessAndTheme) {
  Container c;
  ColorSchemeArgs dark{.brightness = f::Brightness::dark};
  ColorSchemeArgs darkWithColour{.brightness = f::Brightness::dark, .color = 0xFF00FF00, .flag = true};
  EXPECT_NE(&genColorSchemeProvider(dark), &genColorSchemeProvider(darkWithColour));
  EXPECT_EQ(&genColorSchemeProvider(dark), &genColorSchemeProvider(ColorSchemeArgs{.brightness = f::Brightness::dark}));
  EXPECT_EQ(genColorSchemeProvider(dark).text(),
            "genColorSchemeProviderColorSchemeArgs(brightness: Brightness.dark, color: null, flag: false)");

  auto a = c.read(genColorSchemeProvider(dark));
  // The colour and flag make this a separate provider, yet with the starting theme both compute an
  // equal scheme.
  EXPECT_EQ(a, c.read(genColorSchemeProvider(darkWithColour)));
  auto light = c.read(genColorSchemeProvider(ColorSchemeArgs{}));
  EXPECT_NE(a.primary, light.primary);
  EXPECT_EQ(a.seed, seedColorOf(std::nullopt));  // the theme holder starts without a colour

  c.notifier(themeSettingProvider).updateState([](f::ThemeProps t) {
    return t.with(&f::ThemeProps::primaryColor, std::optional<std::int64_t>(0xFFFF0000));
  });
  // The same provider is read again and must follow the theme's new colour instead of returning
  // the scheme computed before.
  auto red = c.read(genColorSchemeProvider(dark));
  EXPECT_EQ(red.seed.red, 1.0);
  EXPECT_NE(red.primary, a.primary);
}

TEST(Layout, TonesRunFromDarkToLight) {
  // Lightness grows with the tone; the extremes are black and white.
  EXPECT_EQ(toneOf(250, 40, 0), 0xFF000000);
  EXPECT_EQ(toneOf(250, 40, 100), 0xFFFFFFFF);
  auto grey = toneOf(0, 0, 50);
  EXPECT_EQ((grey >> 16) & 0xFF, grey & 0xFF);
  // A plain sum of the channels, from 0 to 765, which is enough to tell the darker tone from the
  // lighter one.
  auto luminance = [](std::int64_t c) { return ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF); };
  EXPECT_LT(luminance(toneOf(250, 40, 30)), luminance(toneOf(250, 40, 70)));
  auto monochrome = colorSchemeFromSeed(seedColorOf(0xFF2979FF), f::Brightness::light, f::DynamicSchemeVariant::monochrome);
  // The seed's red and blue differ widely, 0x29 against 0xFF, so equal channels here show that the
  // variant removed the colour.
  EXPECT_EQ((monochrome.primary >> 16) & 0xFF, monochrome.primary & 0xFF);
}

TEST(Layout, PlatformBrightnessIsFollowedOnlyAfterInitialisation) {
  auto sched = std::make_shared<ManualScheduler>();
  Container c({systemBrightnessProvider.overrideWithValue(f::Brightness::light)}, sched);
  f::Brightness platform = f::Brightness::dark;
  auto read = [&platform] { return platform; };
  onPlatformBrightnessChanged(c, read);
  // Running the queue shows that a change reported before initialisation is dropped and not merely
  // delayed.
  sched->runPending();
  EXPECT_EQ(c.read(systemBrightnessProvider), f::Brightness::light);

  c.notifier(initProvider).setState(true);
  // After initialisation the same call only queues the update, so the old brightness stays
  // readable until the scheduler runs.
  onPlatformBrightnessChanged(c, read);
  EXPECT_EQ(c.read(systemBrightnessProvider), f::Brightness::light);  // after the next frame
  sched->runPending();
  EXPECT_EQ(c.read(systemBrightnessProvider), f::Brightness::dark);
}

}  // namespace
}  // namespace tarvix::state
