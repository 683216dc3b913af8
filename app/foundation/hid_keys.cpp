/*
 * Maps physical keys between USB HID usages, X keysyms, Qt keys and the labels shown for hotkeys.
 * Two tables, each built on first use and then searched from the front, carry the work: one holds
 * the key codes, the other the labels. They cover different keys, so a usage with codes may have
 * no label. Modifiers are first turned into a usage and then looked up like other keys, and the
 * text of a whole hotkey is put together from those labels.
 */
#include "foundation/hid_keys.hpp"

#include "foundation/settings.hpp"

#include <Qt>

#include <array>
#include <utility>
#include <vector>

namespace tarvix::foundation {

namespace {

// The page sits in the upper 16 bits and is joined to a key's code by OR: the letter A, code 0x04,
// becomes 0x00070004.
constexpr std::int64_t kPage = 0x00070000;

// Each row gives the HID code, the X keysym, the Qt key and whether the key belongs to the keypad.
// The pair of Qt key and keypad flag must stay unique among rows with a Qt key, because the
// reverse search takes the first match.
std::vector<HidKey> buildTable() {
  std::vector<HidKey> t;
  auto add = [&t](std::int64_t usage, std::uint32_t keysym, int qtKey, bool keypad = false) {
    t.push_back(HidKey{kPage | usage, keysym, qtKey, keypad});
  };
  // Letters run in step in all three code sets: i = 18 gives 0x16, keysym 0x73 and Key_S.
  for (int i = 0; i < 26; ++i) add(0x04 + i, 0x61 + i, Qt::Key_A + i);          // a..z
  for (int i = 0; i < 9; ++i) add(0x1E + i, 0x31 + i, Qt::Key_1 + i);           // 1..9
  // HID places 0 after 9, while the keysyms and Qt place it before 1, so it can't join the loop.
  add(0x27, 0x30, Qt::Key_0);
  add(0x28, 0xFF0D, Qt::Key_Return);
  add(0x29, 0xFF1B, Qt::Key_Escape);
  add(0x2A, 0xFF08, Qt::Key_Backspace);
  add(0x2B, 0xFF09, Qt::Key_Tab);
  add(0x2C, 0x20, Qt::Key_Space);
  add(0x2D, 0x2D, Qt::Key_Minus);
  add(0x2E, 0x3D, Qt::Key_Equal);
  add(0x2F, 0x5B, Qt::Key_BracketLeft);
  add(0x30, 0x5D, Qt::Key_BracketRight);
  add(0x31, 0x5C, Qt::Key_Backslash);
  add(0x33, 0x3B, Qt::Key_Semicolon);
  add(0x34, 0x27, Qt::Key_Apostrophe);
  add(0x35, 0x60, Qt::Key_QuoteLeft);
  add(0x36, 0x2C, Qt::Key_Comma);
  add(0x37, 0x2E, Qt::Key_Period);
  add(0x38, 0x2F, Qt::Key_Slash);
  add(0x39, 0xFFE5, Qt::Key_CapsLock);
  for (int i = 0; i < 12; ++i) add(0x3A + i, 0xFFBE + i, Qt::Key_F1 + i);       // F1..F12
  add(0x46, 0xFF61, Qt::Key_Print);
  add(0x47, 0xFF14, Qt::Key_ScrollLock);
  add(0x48, 0xFF13, Qt::Key_Pause);
  add(0x49, 0xFF63, Qt::Key_Insert);
  add(0x4A, 0xFF50, Qt::Key_Home);
  add(0x4B, 0xFF55, Qt::Key_PageUp);
  add(0x4C, 0xFFFF, Qt::Key_Delete);
  add(0x4D, 0xFF57, Qt::Key_End);
  add(0x4E, 0xFF56, Qt::Key_PageDown);
  add(0x4F, 0xFF53, Qt::Key_Right);
  add(0x50, 0xFF51, Qt::Key_Left);
  add(0x51, 0xFF54, Qt::Key_Down);
  add(0x52, 0xFF52, Qt::Key_Up);
  add(0x53, 0xFF7F, Qt::Key_NumLock);
  // Keypad rows reuse Qt keys of the main block, such as Key_Slash; the flag is what tells them
  // apart.
  add(0x54, 0xFFAF, Qt::Key_Slash, true);
  add(0x55, 0xFFAA, Qt::Key_Asterisk, true);
  add(0x56, 0xFFAD, Qt::Key_Minus, true);
  add(0x57, 0xFFAB, Qt::Key_Plus, true);
  add(0x58, 0xFF8D, Qt::Key_Enter, true);
  for (int i = 0; i < 9; ++i) add(0x59 + i, 0xFFB1 + i, Qt::Key_1 + i, true);  // keypad 1..9
  // As in the main block, the keypad's 0 follows its 9 in HID order.
  add(0x62, 0xFFB0, Qt::Key_0, true);
  add(0x63, 0xFFAE, Qt::Key_Period, true);
  add(0x65, 0xFF67, Qt::Key_Menu);
  // A second run, since the HID codes of F13 and up don't follow F12 at 0x45.
  for (int i = 0; i < 12; ++i) add(0x68 + i, 0xFFCA + i, Qt::Key_F13 + i);      // F13..F24
  add(0xE0, 0xFFE3, Qt::Key_Control);
  add(0xE1, 0xFFE1, Qt::Key_Shift);
  add(0xE2, 0xFFE9, Qt::Key_Alt);
  add(0xE3, 0xFFEB, Qt::Key_Meta);
  // The right-hand modifiers grab their own keysyms; a key event names
  // only the left ones.
  add(0xE4, 0xFFE4, 0);
  add(0xE5, 0xFFE2, 0);
  add(0xE6, 0xFFEA, 0);
  add(0xE7, 0xFFEC, 0);
  return t;
}

// The static is built on the first call, once even when threads race, and is not changed
// afterwards.
const std::vector<HidKey>& table() {
  static const std::vector<HidKey> t = buildTable();
  return t;
}

}  // namespace

std::optional<HidKey> hidKeyOfUsage(std::int64_t usage) {
  for (const auto& k : table())
    if (k.usage == usage) return k;
  return std::nullopt;
}

std::optional<std::int64_t> usageOfQtKey(int qtKey, bool keypad) {
  // The right-hand modifiers have 0 as their Qt key, so without this test 0 would match the first
  // of them and give 0x000700E4.
  if (qtKey == 0) return std::nullopt;
  // Shifted symbols are reported by what they print; the physical key is
  // the unshifted one.
  static constexpr std::array<std::pair<int, int>, 21> shifted{{
      {Qt::Key_Exclam, Qt::Key_1}, {Qt::Key_At, Qt::Key_2}, {Qt::Key_NumberSign, Qt::Key_3},
      {Qt::Key_Dollar, Qt::Key_4}, {Qt::Key_Percent, Qt::Key_5}, {Qt::Key_AsciiCircum, Qt::Key_6},
      {Qt::Key_Ampersand, Qt::Key_7}, {Qt::Key_Asterisk, Qt::Key_8}, {Qt::Key_ParenLeft, Qt::Key_9},
      {Qt::Key_ParenRight, Qt::Key_0}, {Qt::Key_Underscore, Qt::Key_Minus}, {Qt::Key_Plus, Qt::Key_Equal},
      {Qt::Key_BraceLeft, Qt::Key_BracketLeft}, {Qt::Key_BraceRight, Qt::Key_BracketRight},
      {Qt::Key_Bar, Qt::Key_Backslash}, {Qt::Key_Colon, Qt::Key_Semicolon},
      {Qt::Key_QuoteDbl, Qt::Key_Apostrophe}, {Qt::Key_AsciiTilde, Qt::Key_QuoteLeft},
      {Qt::Key_Less, Qt::Key_Comma}, {Qt::Key_Greater, Qt::Key_Period}, {Qt::Key_Question, Qt::Key_Slash},
  }};
  // The pairs follow the US layout: Key_Exclam becomes Key_1 and ends as 0x0007001E. Keypad keys
  // are left out because plus and asterisk have rows of their own there. No replacement key is
  // itself a shifted symbol, so going on through the loop can't change the key twice.
  if (!keypad)
    for (auto [from, to] : shifted)
      if (qtKey == from) qtKey = to;
  // Qt reports Shift+Tab as Backtab, which has no row of its own.
  if (qtKey == Qt::Key_Backtab) qtKey = Qt::Key_Tab;
  for (const auto& k : table())
    if (k.qtKey == qtKey && k.keypad == keypad) return k.usage;
  return std::nullopt;
}

namespace {

// The label is a view, so its text must live as long as the table; here it points at literals and
// static texts.
struct KeyLabel {
  std::int64_t usage;
  std::string_view label;
};

// Covers fewer keys than the code table: the keypad, F13 to F24, Insert and a few others have no
// label.
std::vector<KeyLabel> buildLabels() {
  std::vector<KeyLabel> t;
  // The letters and digits point into these texts.
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Ordered as in HID, with 0 last: i = 9 gives code 0x27 and "0". It must be static, or the
  // labels would dangle once this function returns.
  static constexpr std::string_view digits = "1234567890";
  for (int i = 0; i < 26; ++i) t.push_back({kPage | (0x04 + i), letters.substr(std::size_t(i), 1)});
  for (int i = 0; i < 10; ++i) t.push_back({kPage | (0x1E + i), digits.substr(std::size_t(i), 1)});
  const std::pair<int, std::string_view> named[] = {
      {0x28, "ENTER"}, {0x29, "ESCAPE"}, {0x2A, "BACKSPACE"}, {0x2B, "TAB"}, {0x2C, "SPACE"},
      {0x2D, "-"},     {0x2E, "="},      {0x2F, "["},         {0x30, "]"},   {0x31, "\\"},
      {0x33, ";"},     {0x34, "\""},     {0x35, "`"},         {0x36, ","},   {0x37, "."},
      {0x38, "/"},     {0x39, "CAPSLOCK"},
      {0x3A, "F1"},    {0x3B, "F2"},     {0x3C, "F3"},        {0x3D, "F4"},  {0x3E, "F5"},
      {0x3F, "F6"},    {0x40, "F7"},     {0x41, "F8"},        {0x42, "F9"},  {0x43, "F10"},
      {0x44, "F11"},   {0x45, "F12"},
      {0x4A, "HOME"},  {0x4B, "PAGEUP"}, {0x4C, "DELETE"},    {0x4D, "END"}, {0x4E, "PAGEDOWN"},
      {0x4F, "\u2192"}, {0x50, "\u2190"}, {0x51, "\u2193"},   {0x52, "\u2191"},
      // Left and right hand show the same.
      {0xE0, "CTRL"},  {0xE1, "SHIFT"},  {0xE2, "ALT"},       {0xE3, "WIN"},
      {0xE4, "CTRL"},  {0xE5, "SHIFT"},  {0xE6, "ALT"},       {0xE7, "WIN"},
  };
  for (const auto& [usage, label] : named) t.push_back({kPage | usage, label});
  // Added without the page bits: with them, 0x12 would become 0x00070012, which is the letter O.
  t.push_back({kFnUsage, "FN"});
  return t;
}

const std::vector<KeyLabel>& labels() {
  static const std::vector<KeyLabel> t = buildLabels();
  return t;
}

}  // namespace

int physicalKeyLabelCount() { return int(labels().size()); }

// The view points at text that lasts for the whole program, so callers may keep it.
std::string_view hotKeyLabelOf(std::int64_t usage) {
  for (const auto& k : labels())
    if (k.usage == usage) return k.label;
  return "Unknown";
}

std::int64_t modifierUsage(KeyboardModifier m) {
  switch (m) {
    case KeyboardModifier::alt: return kPage | 0xE2;
    case KeyboardModifier::capsLock: return kPage | 0x39;
    case KeyboardModifier::control: return kPage | 0xE0;
    case KeyboardModifier::fn: return kFnUsage;
    case KeyboardModifier::meta: return kPage | 0xE3;
    case KeyboardModifier::shift: return kPage | 0xE1;
  }
  // Reached just for a value outside the enum; 0 has no label, so it shows as "Unknown".
  return 0;
}

// Going through the usage keeps the text equal to the key's own label: control gives 0x000700E0
// and so "CTRL".
std::string_view modifierLabel(KeyboardModifier m) { return hotKeyLabelOf(modifierUsage(m)); }

std::string hotKeyText(const HotKeyAction& binding, std::string_view noHotKey) {
  // Modifiers alone don't make a hotkey, so they are not shown without a key.
  if (!binding.key) return std::string(noHotKey);
  std::string out;
  for (KeyboardModifier m : binding.modifiers) {
    if (!out.empty()) out += ' ';
    out += modifierLabel(m);
  }
  // Added after at least one modifier. Control and alt with 0x00070016 build "CTRL", "CTRL ALT",
  // "CTRL ALT+" and then "CTRL ALT+S".
  if (!out.empty()) out += '+';
  out += hotKeyLabelOf(*binding.key);
  return out;
}

}  // namespace tarvix::foundation
