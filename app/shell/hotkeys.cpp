/*
 * Turns a stored list of key bindings into system-wide registrations and runs the bound action
 * when a key goes down. HotkeyHost listens to the bindings and to the recording flag, queues each
 * changed list and lets runPasses hand it to registerHotkeys, which clears the old registrations
 * before making new ones. On X11 a key press travels from nativeEventFilter through the stored
 * handler to runHotAction, which changes a provider or calls one of the supplied functions. last_
 * keeps the newest list across a pause, so that a resume can register it again.
 */
#include "shell/hotkeys.hpp"

#include "foundation/hid_keys.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"
#include "widgets/global_state.hpp"

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <map>
#include <utility>

namespace tarvix::shell {

using foundation::KeyboardModifier;

std::optional<foundation::VortaConfig> cycleOutboundMode(const foundation::VortaConfig& patch) {
  using foundation::Mode;
  static constexpr Mode order[] = {Mode::rule, Mode::global, Mode::direct};
  for (std::size_t i = 0; i < 3; ++i) {
    if (order[i] != patch.mode) continue;
    foundation::VortaConfig next = patch;
    // direct sits at index 2, and (2 + 1) % 3 is 0, so the step after the last entry wraps back to
    // rule.
    next.mode = order[(i + 1) % 3];
    return next;
  }
  return std::nullopt;
}

void runHotAction(state::Container& c, const HotkeyActions& actions, foundation::HotAction action) {
  using foundation::HotAction;
  switch (action) {
    case HotAction::start:
      // Asks for the opposite of the state read at this moment. An empty callback makes the key do
      // nothing instead of throwing std::bad_function_call.
      if (actions.updateStatus) actions.updateStatus(!c.read(state::isStartProvider));
      return;
    case HotAction::view:
      if (actions.toggleVisibility) actions.toggleVisibility();
      return;
    case HotAction::mode:
      c.notifier(state::patchVortaConfigProvider).updateState([](const foundation::VortaConfig& p) {
        return cycleOutboundMode(p);
      });
      return;
    case HotAction::proxy:
      c.notifier(state::networkSettingProvider).updateState([](foundation::NetworkProps n) {
        n.systemProxy = !n.systemProxy;
        return n;
      });
      return;
    case HotAction::tun:
      c.notifier(state::patchVortaConfigProvider).updateState([](foundation::VortaConfig p) {
        p.tun.enable = !p.tun.enable;
        return std::optional<foundation::VortaConfig>(std::move(p));
      });
      return;
  }
}

krav::Status registerHotkeys(HotkeyPlugin& plugin, const std::vector<foundation::HotKeyAction>& bindings,
                             std::function<void(foundation::HotAction)> onAction) {
  // Old registrations go first, so a removed or changed binding leaves nothing behind. If that
  // fails, nothing new is registered.
  if (auto st = plugin.unregisterAll(); !st) return st;
  krav::Status first;
  for (const auto& b : bindings) {
    if (!b.key || b.modifiers.empty()) continue;
    Hotkey h{.identifier = widgets::randomUuid(), .key = *b.key, .modifiers = {}};
    for (auto m : b.modifiers) h.modifiers.push_back(m);
    // The lambda holds its own copies of onAction and the action, because it runs long after this
    // loop and its binding are gone.
    auto st = plugin.registerHotkey(h, [onAction, action = b.action](const Hotkey&) { onAction(action); });
    // first stays a success until something fails; from then on the test is false, so later errors
    // do not replace it while the loop still goes on.
    if (!st && first) first = st;
  }
  return first;
}

HotkeyHost::HotkeyHost(state::Container& c, HotkeyPlugin& plugin, HotkeyActions actions,
                       foundation::AppLogger& logger)
    : container_(c), plugin_(plugin), actions_(std::move(actions)), logger_(logger) {
  sub_ = c.listen(
      state::hotKeyActionsProvider,
      state::Listener<std::vector<foundation::HotKeyAction>>(
          [this](const auto&, const std::vector<foundation::HotKeyAction>& next) { update(next); }),
      true);
  // The host starts unpaused, so a first report of false changes nothing in pause().
  recordingSub_ = c.listen(state::hotkeyRecordingProvider,
                           state::Listener<bool>([this](const auto&, const bool& on) { pause(on); }), true);
  life_.addListener("hotKeyActions", [this] {
    sub_ = {};
    recordingSub_ = {};
  });
}

HotkeyHost::~HotkeyHost() { life_.release(); }

void HotkeyHost::update(const std::vector<foundation::HotKeyAction>& next) {
  // An unchanged list is skipped, which spares a full round of releasing and grabbing keys.
  if (last_ && foundation::deepEqual(*last_, next)) return;
  // Stored before runPasses looks at paused_, so a list that arrives during a pause is not lost
  // when the queue is cleared.
  last_ = next;
  queued_.push_back(next);
  runPasses();
}

void HotkeyHost::pause(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  if (paused) {
    // Queued lists can go, since last_ already holds the newest. With the registrations removed as
    // well, a bound combination no longer runs its action during the pause.
    queued_.clear();
    if (auto st = plugin_.unregisterAll(); !st)
      logger_.error("[hotkey] update hotkeys failed", st.error().Message(), "unregisterAll");
    return;
  }
  if (last_) queued_.push_back(*last_);
  runPasses();
}

void HotkeyHost::runPasses() {
  // While paused the latest list waits in last_ for the resume.
  if (paused_) {
    queued_.clear();
    return;
  }
  // An action run from inside a pass may change the list: its pass waits
  // for the running one.
  if (running_) return;
  running_ = true;
  // The queue is looked at again after each pass, so a list pushed by a nested call is picked up
  // here. paused_ is tested again because it can change while a pass runs.
  while (!paused_ && !queued_.empty()) {
    // The list is moved out before the pass: a nested push_back may reallocate the queue, and a
    // reference into it would then dangle.
    auto list = std::move(queued_.front());
    queued_.erase(queued_.begin());
    ++passes_;
    auto st = registerHotkeys(plugin_, list, [this](foundation::HotAction a) {
      runHotAction(container_, actions_, a);
    });
    if (!st) logger_.error("[hotkey] update hotkeys failed", st.error().Message(), "registerHotkeys");
  }
  running_ = false;
}

// ---- Platforms ----

namespace {

// Clearing succeeds while registering fails, so registerHotkeys gets past its first step and
// returns the reason, which the host logs once per pass. A list without a usable binding gives no
// error.
class NoGrabsPlugin final : public HotkeyPlugin {
 public:
  explicit NoGrabsPlugin(std::string platform) : platform_(std::move(platform)) {}
  krav::Status unregisterAll() override { return {}; }
  krav::Status registerHotkey(const Hotkey&, KeyDown) override {
    return krav::Error::New("global hotkeys need an X11 display; the platform \"" + platform_ +
                       "\" has no system-wide key grabs");
  }

 private:
  std::string platform_;
};

constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT, kLock = XCB_MOD_MASK_LOCK, kControl = XCB_MOD_MASK_CONTROL,
                        kAlt = XCB_MOD_MASK_1, kSuper = XCB_MOD_MASK_4;

// grabs_ lists what has to be released on the server, and handlers_ maps a keycode and modifier
// mask to its binding; both are filled only after every grab of a hotkey has succeeded. The
// connection is borrowed from Qt and not closed here, while symbols_ is owned.
class XcbHotkeyPlugin final : public HotkeyPlugin, public QAbstractNativeEventFilter {
 public:
  explicit XcbHotkeyPlugin(xcb_connection_t* conn) : conn_(conn), symbols_(xcb_key_symbols_alloc(conn)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    numLock_ = findNumLockMask();
    qApp->installNativeEventFilter(this);
  }
  ~XcbHotkeyPlugin() override {
    // The filter goes first, so Qt cannot call into a half-destroyed object.
    qApp->removeNativeEventFilter(this);
    (void)unregisterAll();
    if (symbols_) xcb_key_symbols_free(symbols_);
  }

  krav::Status unregisterAll() override {
    for (const auto& g : grabs_) xcb_ungrab_key(conn_, g.keycode, root_, g.mask);
    grabs_.clear();
    handlers_.clear();
    // Ungrab requests may wait in xcb's output buffer; the flush sends them, so the keys are freed
    // now and not at some later request.
    xcb_flush(conn_);
    return {};
  }

  krav::Status registerHotkey(const Hotkey& hotkey, KeyDown onKeyDown) override {
    auto key = foundation::hidKeyOfUsage(hotkey.key);
    if (!key) return krav::Error::New("no X11 key for the HID usage " + std::to_string(hotkey.key));
    std::uint16_t mask = 0;
    for (auto m : hotkey.modifiers) {
      switch (m) {
        case KeyboardModifier::alt: mask |= kAlt; break;
        case KeyboardModifier::capsLock: mask |= kLock; break;
        case KeyboardModifier::control: mask |= kControl; break;
        case KeyboardModifier::meta: mask |= kSuper; break;
        case KeyboardModifier::shift: mask |= kShift; break;
        case KeyboardModifier::fn:
          return krav::Error::New("the fn modifier has no X11 modifier and cannot be grabbed");
      }
    }
    // One keysym can sit on several keycodes, so the result is a list ended by XCB_NO_SYMBOL,
    // which the caller has to free.
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, key->keysym);
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
      free(codes);
      return krav::Error::New("the keyboard map has no key for the HID usage " + std::to_string(hotkey.key));
    }
    // The same grab with NumLock and CapsLock on, else the key is dead
    // while either is lit.
    std::vector<std::uint16_t> masks;
    // Control (4) with NumLock on Mod2 (16) and Lock (2) gives the masks 4, 20, 6 and 22. If the
    // binding itself contains CapsLock, its mask already has the 2 and only two distinct masks
    // remain, hence the check for repeats.
    for (std::uint16_t extra : {std::uint16_t(0), numLock_, kLock, std::uint16_t(numLock_ | kLock)}) {
      std::uint16_t m = mask | extra;
      bool seen = false;
      for (auto x : masks) seen |= x == m;
      if (!seen) masks.push_back(m);
    }
    std::vector<Grab> made;
    std::optional<krav::Error> failed;
    for (int i = 0; codes[i] != XCB_NO_SYMBOL && !failed; ++i) {
      for (auto m : masks) {
        // The checked request with xcb_request_check waits for the server's answer, so a refusal
        // is known here and does not turn up later in the event queue.
        auto cookie = xcb_grab_key_checked(conn_, 1, root_, m, codes[i], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
          int code = e->error_code;
          free(e);
          failed = krav::Error::New(code == XCB_ACCESS ? "the key combination is already taken by another program"
                                                  : "X11 refused the key grab (error " + std::to_string(code) + ")");
          break;
        }
        made.push_back(Grab{codes[i], m});
      }
    }
    free(codes);
    if (failed) {
      // All or nothing: the grabs made before the refusal are undone, and grabs_ and handlers_
      // have not been touched yet.
      for (const auto& g : made) xcb_ungrab_key(conn_, g.keycode, root_, g.mask);
      xcb_flush(conn_);
      return *failed;
    }
    for (const auto& g : made) {
      grabs_.push_back(g);
      // Bindings with the same keycode and mask share one entry, and the later registration wins.
      handlers_[{g.keycode, g.mask}] = {hotkey, onKeyDown};
    }
    return {};
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = reinterpret_cast<xcb_key_press_event_t*>(ev);
    if (press->event != root_) return false;
    // Pointer buttons and the keyboard group also set bits in state and would spoil the exact
    // lookup. Control with NumLock on Mod2 and the left button held is 0x114; the mask cuts it to
    // 0x14, the 20 that registerHotkey stored.
    std::uint16_t state = press->state & (kShift | kLock | kControl | kAlt | kSuper | numLock_);
    auto it = handlers_.find({press->detail, state});
    if (it == handlers_.end()) return false;
    // A copy: the handler may re-register and drop this entry.
    auto [hotkey, handler] = it->second;
    if (handler) handler(hotkey);
    return true;
  }

 private:
  struct Grab {
    xcb_keycode_t keycode;
    std::uint16_t mask;
  };

  // The modifier bit the keyboard map gives Num_Lock (Mod2 on most).
  std::uint16_t findNumLockMask() {
    // Mod2 stays the answer if either query yields nothing or no row matches.
    std::uint16_t found = XCB_MOD_MASK_2;
    xcb_keycode_t* num = xcb_key_symbols_get_keycode(symbols_, 0xFF7F);
    auto reply = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
    if (num && reply) {
      // The map has eight rows of per keycodes, one row for each modifier from Shift to Mod5, with
      // 0 in unused slots. A match in row 4 gives 1 << 4, which is 16 or Mod2.
      xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
      int per = reply->keycodes_per_modifier;
      for (int mod = 0; mod < 8; ++mod)
        for (int k = 0; k < per; ++k)
          for (int n = 0; num[n] != XCB_NO_SYMBOL; ++n)
            if (map[mod * per + k] != 0 && map[mod * per + k] == num[n]) found = std::uint16_t(1u << mod);
    }
    free(reply);
    free(num);
    return found;
  }

  xcb_connection_t* conn_;
  xcb_key_symbols_t* symbols_;
  xcb_window_t root_ = 0;
  std::uint16_t numLock_ = XCB_MOD_MASK_2;
  std::vector<Grab> grabs_;
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, std::pair<Hotkey, KeyDown>> handlers_;
};

}  // namespace

std::unique_ptr<HotkeyPlugin> makePlatformHotkeyPlugin() {
  QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    // Without an X11 interface or connection, control falls through to the plugin that has no
    // grabs, so the result is never null.
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
      if (xcb_connection_t* conn = x11->connection()) return std::make_unique<XcbHotkeyPlugin>(conn);
  }
  return std::make_unique<NoGrabsPlugin>(platform.isEmpty() ? std::string("none") : platform.toStdString());
}

}  // namespace tarvix::shell
