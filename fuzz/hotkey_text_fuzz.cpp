// Any key code and any modifiers as a stored binding: the text never fails,
// ends in the key's label (a table label or "Unknown"), and names each
// modifier of the set once, in the set's order, before a single "+".
#include "foundation/hid_keys.hpp"
#include "foundation/settings.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace hotkey_text_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  namespace f = tarvix::foundation;
  if (size < 9) return 0;
  std::int64_t code = 0;
  std::memcpy(&code, data, sizeof code);
  f::HotKeyAction b;
  // The first byte's low bit: a binding without key.
  if (data[8] & 1) b.key = code;
  std::string prefix;
  for (std::size_t i = 9; i < size; ++i) {
    const auto m = static_cast<f::KeyboardModifier>(data[i] % 6);
    if (b.modifiers.insert(m)) {
      if (!prefix.empty()) prefix += ' ';
      prefix += f::modifierLabel(m);
    }
  }
  const std::string text = f::hotKeyText(b);
  if (!b.key) {
    FUZZ_CHECK(text == "No HotKey");
    return 0;
  }
  const std::string label(f::hotKeyLabelOf(*b.key));
  FUZZ_CHECK(!label.empty());
  const std::string want = prefix.empty() ? label : prefix + "+" + label;
  FUZZ_CHECK(text == want);
  FUZZ_CHECK(b.modifiers.size() <= 6);
  return 0;
}

}  // namespace hotkey_text_fuzz
