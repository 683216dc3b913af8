// Physical keys by their USB HID usage (page 7, the keyboard page, as
// 0x0007xxxx): the X keysym a global grab looks up, the Qt key a key event
// carries and the label the hotkey pages show. One table serves the shell's
// grabs, the hotkey recorder and the hotkey pages.
#pragma once

#include "foundation/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::foundation {

struct HotKeyAction;

struct HidKey {
  std::int64_t usage = 0;   // 0x0007xxxx
  std::uint32_t keysym = 0;  // X11 keysym
  int qtKey = 0;             // Qt::Key
  bool keypad = false;       // Qt reports it with the keypad modifier
};

// The row of a usage; none for a key the table does not know.
std::optional<HidKey> hidKeyOfUsage(std::int64_t usage);
// The usage of a Qt key event's key; keypad tells the number block's keys
// apart from the main ones. None for keys without a physical usage.
std::optional<std::int64_t> usageOfQtKey(int qtKey, bool keypad);

// The labels of the hotkey pages: 83 keys (letters, digits, the main
// block's symbols, F1..F12, the navigation block, arrows, both hands'
// modifiers, and "FN" at 0x12).
inline constexpr std::int64_t kFnUsage = 0x00000012;
int physicalKeyLabelCount();
// The label of a usage; "Unknown" for any other code.
std::string_view hotKeyLabelOf(std::int64_t usage);
// The usage of a modifier's first physical key (the left one of a pair).
std::int64_t modifierUsage(KeyboardModifier m);
// "CTRL", "SHIFT", "ALT", "WIN", "CAPSLOCK" or "FN".
std::string_view modifierLabel(KeyboardModifier m);
// `noHotKey` when the binding has no key; else the modifiers' labels in
// the set's order joined by spaces with "+", then the key's label:
// "CTRL ALT+S", "F5".
std::string hotKeyText(const HotKeyAction& binding, std::string_view noHotKey = "No HotKey");

}  // namespace tarvix::foundation
