// The hotkey recorder over real key events.
#include "foundation/hid_keys.hpp"
#include "widgets/hotkey_recorder.hpp"
#include "widgets/tests/gui_app.hpp"

#include <gtest/gtest.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>

namespace tarvix::widgets {
namespace {

namespace f = foundation;

TEST(HotkeyRecorder, CtrlShiftKRecordsKWithControlAndShift) {
  testing::ensureGuiApp();
  QWindow window;
  HotkeyRecorder recorder(f::HotKeyAction{.action = f::HotAction::mode, .key = std::nullopt, .modifiers = {}});
  // The recorder sees keys only as an event filter on the window, so the test sends its events to
  // the window and not to the recorder.
  window.installEventFilter(&recorder);
  int changes = 0;
  QObject::connect(&recorder, &HotkeyRecorder::valueChanged, [&] { ++changes; });
  // sendEvent delivers before it returns, so the event can live on the stack and each expectation
  // may read the recorder right after a send, with no event loop running.
  auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers mods) {
    QKeyEvent e(type, key, mods);
    QCoreApplication::sendEvent(&window, &e);
  };
  send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  EXPECT_EQ(recorder.value().key, f::usageOfQtKey(Qt::Key_Control, false));
  EXPECT_TRUE(recorder.value().modifiers.empty());  // its own key does not count
  send(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyRelease, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
  send(QEvent::KeyRelease, Qt::Key_Shift, Qt::ControlModifier);
  send(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  // The presses of Control, Shift and K each change the value once, which makes three. The three
  // releases that follow must leave both the count and the recorded combination alone.
  EXPECT_EQ(changes, 3);  // key ups change nothing
  f::OrderedSet<f::KeyboardModifier> want;
  want.insert(f::KeyboardModifier::shift);
  want.insert(f::KeyboardModifier::control);
  EXPECT_EQ(recorder.value().key, std::optional<std::int64_t>(0x7000E));
  EXPECT_EQ(recorder.value().modifiers, want);
  // Recording replaces the key and the modifiers, while the action given at construction stays.
  EXPECT_EQ(recorder.value().action, f::HotAction::mode);
  EXPECT_EQ(f::hotKeyText(recorder.value()), "CTRL SHIFT+K");
}

}  // namespace
}  // namespace tarvix::widgets
