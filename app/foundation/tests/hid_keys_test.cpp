// The physical-key table: grabs' keysyms, Qt keys, and the hotkey pages'
// labels and binding texts.
#include "foundation/hid_keys.hpp"
#include "foundation/settings.hpp"

#include <gtest/gtest.h>

#include <Qt>

namespace tarvix::foundation {
namespace {

TEST(HidKeys, TableRowsAndQtKeys) {
  struct Case {
    std::int64_t usage;
    std::uint32_t keysym;
    int qtKey;
    bool keypad;
  } cases[] = {
      {0x70004, 'a', Qt::Key_A, false},       {0x7000E, 'k', Qt::Key_K, false},
      {0x70027, '0', Qt::Key_0, false},       {0x70028, 0xFF0D, Qt::Key_Return, false},
      {0x7003A, 0xFFBE, Qt::Key_F1, false},   {0x70045, 0xFFC9, Qt::Key_F12, false},
      {0x70059, 0xFFB1, Qt::Key_1, true},     {0x70062, 0xFFB0, Qt::Key_0, true},
      {0x7004F, 0xFF53, Qt::Key_Right, false}, {0x700E0, 0xFFE3, Qt::Key_Control, false},
  };
  for (const auto& c : cases) {
    auto row = hidKeyOfUsage(c.usage);
    ASSERT_TRUE(row) << std::hex << c.usage;
    EXPECT_EQ(row->keysym, c.keysym) << std::hex << c.usage;
    EXPECT_EQ(usageOfQtKey(c.qtKey, c.keypad), std::optional<std::int64_t>(c.usage)) << std::hex << c.usage;
  }
  EXPECT_EQ(usageOfQtKey(Qt::Key_Exclam, false), std::optional<std::int64_t>(0x7001E));  // shifted 1
  EXPECT_FALSE(hidKeyOfUsage(0x70000));
  EXPECT_FALSE(usageOfQtKey(0, false));
}

TEST(HotKeyLabels, TableOf83) {
  EXPECT_EQ(physicalKeyLabelCount(), 83);
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0x70004, "A"},        {0x7001D, "Z"},       {0x7001E, "1"},    {0x70026, "9"},
      {0x70027, "0"},        {0x70028, "ENTER"},   {0x7002C, "SPACE"}, {0x70031, "\\"},
      {0x70033, ";"},        {0x70034, "\""},      {0x70038, "/"},    {0x70039, "CAPSLOCK"},
      {0x7003A, "F1"},       {0x70045, "F12"},     {0x7004A, "HOME"}, {0x7004E, "PAGEDOWN"},
      {0x7004F, "\u2192"},   {0x70052, "\u2191"},  {0x700E0, "CTRL"}, {0x700E4, "CTRL"},
      {0x700E1, "SHIFT"},    {0x700E5, "SHIFT"},   {0x700E2, "ALT"},  {0x700E6, "ALT"},
      {0x700E3, "WIN"},      {0x700E7, "WIN"},     {0x12, "FN"},
      // Not in the table.
      {0x70032, "Unknown"},  {0x70046, "Unknown"}, {0x70049, "Unknown"}, {0x70059, "Unknown"},
      {0, "Unknown"},        {-1, "Unknown"},      {0x700E8, "Unknown"},
  };
  for (const auto& [usage, label] : cases) EXPECT_EQ(hotKeyLabelOf(usage), label) << std::hex << usage;
}

TEST(HotKeyLabels, BindingTexts) {
  using M = KeyboardModifier;
  struct Case {
    std::optional<std::int64_t> key;
    std::vector<M> mods;
    std::string text;
  } cases[] = {
      {std::nullopt, {M::control}, "No HotKey"},
      {0x70016, {M::control, M::alt}, "CTRL ALT+S"},
      {0x70016, {M::alt, M::control}, "ALT CTRL+S"},
      {0x7003E, {}, "F5"},
      {0x70046, {M::control}, "CTRL+Unknown"},
      {0x7000E, {M::meta, M::shift, M::capsLock, M::fn}, "WIN SHIFT CAPSLOCK FN+K"},
  };
  for (const auto& c : cases) {
    HotKeyAction b{.action = HotAction::start, .key = c.key, .modifiers = {}};
    for (M m : c.mods) b.modifiers.insert(m);
    EXPECT_EQ(hotKeyText(b), c.text);
  }
  EXPECT_EQ(hotKeyText(HotKeyAction{}, "Kein Hotkey"), "Kein Hotkey");
  for (M m : {M::alt, M::capsLock, M::control, M::fn, M::meta, M::shift})
    EXPECT_NE(modifierLabel(m), "Unknown");
}

}  // namespace
}  // namespace tarvix::foundation
