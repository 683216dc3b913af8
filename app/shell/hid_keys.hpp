// Physical keys by their USB HID usage (page 7, the keyboard page, as
// 0x0007xxxx): the X keysym a global grab looks up and the Qt key a key
// event carries. One table serves the hotkey grabs and the hotkey recorder.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvix::shell {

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

}  // namespace tarvix::shell
