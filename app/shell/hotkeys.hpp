// System-wide hotkeys: the registrations follow the stored bindings, and a
// key-down runs the binding's action. On X11 the keys are grabbed on the
// root window through Qt's own xcb connection; other platforms have no
// grabs and say so.
#pragma once

#include "common/result.hpp"
#include "foundation/core_patch.hpp"
#include "foundation/enums.hpp"
#include "foundation/logging.hpp"
#include "foundation/settings.hpp"
#include "state/state.hpp"
#include "widgets/life_cycle.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::shell {

// One registration: a fresh identifier, the key's HID usage, its modifiers.
struct Hotkey {
  std::string identifier;
  std::int64_t key = 0;
  std::vector<foundation::KeyboardModifier> modifiers;
};

// The platform's grabs.
class HotkeyPlugin {
 public:
  using KeyDown = std::function<void(const Hotkey&)>;
  virtual ~HotkeyPlugin() = default;
  // Removes every grab of this process and forgets the handlers.
  virtual krav::Status unregisterAll() = 0;
  // One system-wide grab; the handler runs on the interface thread at key
  // down.
  virtual krav::Status registerHotkey(const Hotkey& hotkey, KeyDown onKeyDown) = 0;
};

// The plug-in of the running Qt platform: xcb grabs on X11, else one whose
// every registration fails with the reason.
std::unique_ptr<HotkeyPlugin> makePlatformHotkeyPlugin();

// What the actions call outside the providers.
struct HotkeyActions {
  // The controller's start or stop (true starts).
  std::function<void(bool start)> updateStatus;
  // Shows and focuses a hidden or minimised window, hides it otherwise.
  std::function<void()> toggleVisibility;
};

// rule → global → direct → rule; none for a mode outside the three.
std::optional<foundation::VortaConfig> cycleOutboundMode(const foundation::VortaConfig& patch);

// Runs one action against the container's providers.
void runHotAction(state::Container& c, const HotkeyActions& actions, foundation::HotAction action);

// Replaces all registrations by the bindings that have a key and at least
// one modifier. Every binding is tried; the first failure is returned.
krav::Status registerHotkeys(HotkeyPlugin& plugin, const std::vector<foundation::HotKeyAction>& bindings,
                             std::function<void(foundation::HotAction)> onAction);

// Keeps the registrations in step with hotKeyActionsProvider from its
// creation to its end. Passes run strictly one after another.
class HotkeyHost {
 public:
  HotkeyHost(state::Container& c, HotkeyPlugin& plugin, HotkeyActions actions,
             foundation::AppLogger& logger = foundation::AppLogger::instance());
  HotkeyHost(const HotkeyHost&) = delete;
  HotkeyHost& operator=(const HotkeyHost&) = delete;
  ~HotkeyHost();

  // Passes run so far (for tests).
  int passes() const { return passes_; }

 private:
  void update(const std::vector<foundation::HotKeyAction>& next);
  void pause(bool paused);
  void runPasses();

  state::Container& container_;
  HotkeyPlugin& plugin_;
  HotkeyActions actions_;
  foundation::AppLogger& logger_;
  std::optional<std::vector<foundation::HotKeyAction>> last_;
  bool running_ = false;
  bool paused_ = false;
  std::vector<std::vector<foundation::HotKeyAction>> queued_;
  int passes_ = 0;
  state::ProviderSubscription sub_;
  state::ProviderSubscription recordingSub_;
  widgets::ViewLifeCycle life_{"HotkeyHost"};
};

}  // namespace tarvix::shell
