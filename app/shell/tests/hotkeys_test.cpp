// The hotkey host over a recording plug-in: what is registered when, the
// failure line, and the actions on the providers.
#include "shell/hotkeys.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include "shell/tests/shell_testing.hpp"

#include <gtest/gtest.h>

#include <QtGui/QGuiApplication>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tarvix::shell {
namespace {

namespace f = foundation;
namespace fs = std::filesystem;

// Stands in for the system's key grabs. An attempt goes into calls even when it is refused, while
// live holds just the accepted grabs with their callbacks, so tests can tell what was tried from
// what is held.
struct RecordingPlugin final : HotkeyPlugin {
  std::vector<std::string> calls;
  std::vector<std::pair<Hotkey, KeyDown>> live;
  std::optional<std::int64_t> refuse;  // a key another program holds
  krav::Status unregisterAll() override {
    calls.push_back("unregisterAll");
    live.clear();
    return {};
  }
  krav::Status registerHotkey(const Hotkey& h, KeyDown down) override {
    calls.push_back("register " + std::to_string(h.key));
    if (refuse && *refuse == h.key) return krav::Error::New("the key combination is already taken by another program");
    live.emplace_back(h, std::move(down));
    return {};
  }
  void press(std::int64_t key) {
    // Works on a copy, because a callback may change the bindings and so clear live during the
    // loop. Only the key is compared, not the modifiers, and a key that is not held does nothing.
    auto copy = live;
    for (auto& [h, down] : copy)
      if (h.key == key) down(h);
  }
};

f::HotKeyAction binding(f::HotAction a, std::optional<std::int64_t> key, std::vector<f::KeyboardModifier> mods) {
  f::HotKeyAction b;
  b.action = a;
  b.key = key;
  for (auto m : mods) b.modifiers.insert(m);
  return b;
}

// Each test makes its HotkeyHost as a local, so the host goes before the container, plug-in and
// actions it was given.
struct HostFixture : testing::LogDirTest {
  HostFixture() : LogDirTest("tarvix-hotkeys") {}
  state::Container c;
  RecordingPlugin plugin;
  int starts = 0, stops = 0, views = 0;
  HotkeyActions actions{.updateStatus = [this](bool s) {
                          (s ? starts : stops)++;
                          // The run time has to follow the request, or a second press of the start
                          // key would ask for a start again instead of a stop.
                          c.notifier(state::runTimeProvider).setState(s ? std::optional<std::int64_t>(1) : std::nullopt);
                        },
                        .toggleVisibility = [this] { ++views; }};
  void setBindings(std::vector<f::HotKeyAction> list) { c.notifier(state::hotKeyActionsProvider).setState(std::move(list)); }
};

constexpr std::int64_t kK = 0x7000E, kM = 0x70010, kP = 0x70013, kT = 0x70017;
using M = f::KeyboardModifier;

TEST_F(HostFixture, RegistersAtCreationSkipsIncompleteBindingsReRegistersAllOnEdit) {
  // Only the first binding is complete: mode has a key but no modifier, view a modifier but no
  // key. So creation gives one unregisterAll and one register.
  setBindings({binding(f::HotAction::start, kK, {M::control}), binding(f::HotAction::mode, kM, {}),
               binding(f::HotAction::view, std::nullopt, {M::alt})});
  HotkeyHost host(c, plugin, actions, *logger);
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"unregisterAll", "register " + std::to_string(kK)}));
  setBindings(c.read(state::hotKeyActionsProvider));  // an equal list: nothing
  EXPECT_EQ(host.passes(), 1);
  plugin.calls.clear();
  // One binding is new, yet K is registered again too: a pass lets go of everything and takes the
  // whole list.
  setBindings({binding(f::HotAction::start, kK, {M::control}), binding(f::HotAction::mode, kM, {M::alt})});
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"unregisterAll", "register " + std::to_string(kK),
                                                    "register " + std::to_string(kM)}));
  plugin.calls.clear();
  // An empty list still runs a pass, since the old grabs have to go.
  setBindings({});
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"unregisterAll"}));
  EXPECT_TRUE(plugin.live.empty());
}

// A record dialog open: the grabs go, an edit meanwhile waits, and the
// latest list is taken again when the dialog closes.
TEST_F(HostFixture, LetsGoWhileADialogRecordsAndTakesTheLatestListAfter) {
  setBindings({binding(f::HotAction::start, kK, {M::control})});
  HotkeyHost host(c, plugin, actions, *logger);
  ASSERT_EQ(plugin.live.size(), 1u);
  c.notifier(state::hotkeyRecordingProvider).setState(true);
  EXPECT_TRUE(plugin.live.empty());
  // Cleared after the release, so the empty list below proves that the edit made no call at all,
  // not even unregisterAll.
  plugin.calls.clear();
  setBindings({binding(f::HotAction::start, kK, {M::control}), binding(f::HotAction::mode, kM, {M::alt})});
  EXPECT_TRUE(plugin.calls.empty());
  plugin.press(kK);
  EXPECT_EQ(starts, 0);
  c.notifier(state::hotkeyRecordingProvider).setState(false);
  // One pass with the latest list, so mode, added during the recording, is taken along with start.
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"unregisterAll", "register " + std::to_string(kK),
                                                    "register " + std::to_string(kM)}));
  plugin.press(kK);
  EXPECT_EQ(starts, 1);
}

TEST_F(HostFixture, AFailedRegistrationIsLoggedAndTheOthersStay) {
  // Set before the host is made, since the host registers at creation.
  plugin.refuse = kM;
  setBindings({binding(f::HotAction::mode, kM, {M::alt}), binding(f::HotAction::proxy, kP, {M::alt})});
  HotkeyHost host(c, plugin, actions, *logger);
  // The refused binding comes first in the list, so the one live grab shows that the pass goes on
  // after a failure.
  EXPECT_EQ(plugin.live.size(), 1u);
  std::string log = logText();
  EXPECT_NE(log.find("[hotkey] update hotkeys failed | error: the key combination is already taken"), std::string::npos)
      << log;
  plugin.press(kP);
  EXPECT_FALSE(c.read(state::networkSettingProvider).systemProxy);
  plugin.refuse.reset();
  // The list now holds mode alone, so the one live grab is the key refused before, and proxy's
  // grab is gone.
  setBindings({binding(f::HotAction::mode, kM, {M::alt, M::shift})});  // the next change runs
  EXPECT_EQ(plugin.live.size(), 1u);
}

TEST_F(HostFixture, ActionsAsTheTableSays) {
  setBindings({binding(f::HotAction::start, kK, {M::control}), binding(f::HotAction::mode, kM, {M::control}),
               binding(f::HotAction::proxy, kP, {M::control}), binding(f::HotAction::tun, kT, {M::control}),
               binding(f::HotAction::view, 0x70019, {M::control})});
  HotkeyHost host(c, plugin, actions, *logger);
  // The first press finds no run time and starts; the action then sets it to 1, so the second
  // press stops.
  plugin.press(kK);
  plugin.press(kK);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  std::vector<f::Mode> modes;
  // Three presses go once round from rule: global, direct, rule again.
  for (int i = 0; i < 3; ++i) {
    plugin.press(kM);
    modes.push_back(c.read(state::patchVortaConfigProvider).mode);
  }
  EXPECT_EQ(modes, (std::vector<f::Mode>{f::Mode::global, f::Mode::direct, f::Mode::rule}));
  bool before = c.read(state::networkSettingProvider).systemProxy;
  plugin.press(kP);
  EXPECT_EQ(c.read(state::networkSettingProvider).systemProxy, !before);
  plugin.press(kP);
  EXPECT_EQ(c.read(state::networkSettingProvider).systemProxy, before);
  auto tunBefore = c.read(state::patchVortaConfigProvider).tun;
  plugin.press(kT);
  auto tunAfter = c.read(state::patchVortaConfigProvider).tun;
  EXPECT_EQ(tunAfter.enable, !tunBefore.enable);
  // With enable put back, the comparison shows that the press changed nothing else in the tun
  // settings.
  tunAfter.enable = tunBefore.enable;
  EXPECT_TRUE(f::deepEqual(tunAfter, tunBefore));
  plugin.press(0x70019);
  EXPECT_EQ(views, 1);
}

// Gone, it registers nothing more: its one listener is its release.
TEST_F(HostFixture, ReleasedItRegistersNoMore) {
  // Made before the host so that it is there to record the release: the bindings listener goes
  // first, then the base.
  testing::ReleaseSteps steps("HotkeyHost");
  { HotkeyHost host(c, plugin, actions, *logger); }
  EXPECT_EQ(steps.parts, (std::vector<std::string>{"hotKeyActions", "base"}));
  plugin.calls.clear();
  setBindings({binding(f::HotAction::start, kK, {M::control})});
  EXPECT_TRUE(plugin.calls.empty());
}

TEST(CycleOutboundMode, RuleGlobalDirect) {
  f::VortaConfig p;
  // A value to carry through: the result must differ in mode alone, not be a fresh config.
  p.mixedPort = 7890;
  p.mode = f::Mode::direct;
  auto next = cycleOutboundMode(p);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->mode, f::Mode::rule);
  EXPECT_EQ(next->mixedPort, 7890);
  // A mode outside the cycle has no successor, so the result is empty instead of a default mode.
  p.mode = static_cast<f::Mode>(7);  // outside the three
  EXPECT_FALSE(cycleOutboundMode(p));
}

TEST(PlatformHotkeys, OffscreenHasNoGrabsAndSaysSo) {
  tarvix::shell::testing::ensureApplication();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  auto plugin = makePlatformHotkeyPlugin();
  // Letting go succeeds even here, as there is nothing to release; only taking a key reports the
  // failure. The empty callback below is enough, because the registration is refused.
  EXPECT_TRUE(plugin->unregisterAll());
  auto st = plugin->registerHotkey(Hotkey{.identifier = "x", .key = kK, .modifiers = {M::control}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "global hotkeys need an X11 display; the platform \"offscreen\" has no system-wide key grabs");
}

}  // namespace
}  // namespace tarvix::shell
