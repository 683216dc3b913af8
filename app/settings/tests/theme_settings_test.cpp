// The theme and preferences pages, the panel's basic page, the hotkey page
// and record dialog's checks, and the WebDAV dialog's form, over a real
// container: every control writes its one field and nothing else.
#include "foundation/hid_keys.hpp"
#include "l10n/l10n_delegate.hpp"
#include "settings/backup_qml.hpp"
#include "settings/hotkey_qml.hpp"
#include "settings/panel_basic_qml.hpp"
#include "settings/theme_qml.hpp"
#include "state/profile_providers.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QAbstractItemModelTester>

#include <cmath>
#include <functional>
#include <limits>

namespace tarvix::settings {
namespace {

namespace f = foundation;
using V = f::VortaConfig;

// Called at the start of the tests that need translated texts or Qt objects. Repeated calls find
// the application and the loaded language in place and change nothing.
void themeApp() {
  static int argc = 1;
  static char name[] = "theme_settings_test";
  static char* argv[] = {name, nullptr};
  // A GUI application (offscreen): the record dialog's case puts its item
  // in a window.
  if (!QCoreApplication::instance()) {
    // Qt picks its platform plugin while the application is constructed, so the variable has to be
    // set before that. With "offscreen" the windows need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(argc, argv);
  }
  // Loaded on the first call and held for the rest of the process. The expected titles and
  // messages in these tests are the English ones.
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
}

// The three stored records the pages write to, compared as a whole. A control that also touched a
// field in another record would make the comparison fail.
struct ThemeRecords {
  f::ThemeProps theme;
  f::AppSettingProps app;
  V patch;
  bool operator==(const ThemeRecords& o) const {
    return f::deepEqual(theme, o.theme) && f::deepEqual(app, o.app) && f::deepEqual(patch, o.patch);
  }
};
// Returns copies, so a snapshot taken before a write keeps the old values.
ThemeRecords recordsOf(state::Container& c) {
  return {c.read(state::themeSettingProvider), c.read(state::appSettingProvider), c.read(state::patchVortaConfigProvider)};
}

// Every control of the theme pages and of the panel's basic page: what it
// shows fresh, its write, and the records equal to the fresh ones but for
// its field.
TEST(ThemeSettings, EveryControlWritesItsFieldAlone) {
  themeApp();
  struct Case {
    std::string control;
    // Returns whether the write was accepted. Setters without a result are wrapped in lambdas that
    // return true.
    std::function<bool(ThemeSettingsModel&, PanelBasicSettingsModel&)> write;
    // Makes the same change on a plain copy of the records, which states the one field the control
    // is allowed to alter.
    std::function<void(ThemeRecords&)> expect;
  };
  std::vector<Case> cases;
  // The names are turned into enum values by dereferencing the lookup, so each has to be a valid
  // ThemeMode name.
  for (const char* mode : {"light", "dark", "system"})
    cases.push_back({std::string("mode ") + mode, [mode](auto& t, auto&) { return t.setThemeMode(mode); },
                     [mode](ThemeRecords& r) { r.theme.themeMode = *f::enumFromName<f::ThemeMode>(mode); }});
  // The colour is captured by value because the lambdas run in the later loop, when p is gone.
  for (const auto& p : themePresetColors())
    cases.push_back({"swatch " + std::string(p.name), [argb = p.argb](auto& t, auto&) {
                       t.choosePrimaryColor(argb);
                       return true;
                     },
                     [argb = p.argb](ThemeRecords& r) { r.theme.primaryColor = argb; }});
  for (const auto& o : languageOptions()) {
    // An option without a code becomes an empty string, which chooseLocale takes as "no stored
    // locale". The expectation below turns the empty string back into nullopt.
    const QString code = o.code ? QString::fromUtf8(o.code->data(), qsizetype(o.code->size())) : QString();
    cases.push_back({"language " + std::string(o.name), [code](auto& t, auto&) {
                       t.chooseLocale(code);
                       return true;
                     },
                     [code](ThemeRecords& r) {
                       r.app.locale = code.isEmpty() ? std::nullopt : std::optional<std::string>(code.toStdString());
                     }});
  }
  // The first number is the row, followed by the value to write and the change it should make. The
  // numbers follow the titles checked in SevenRowsInOrder, so 3 is IPv6 and 6 is TCP concurrent; 2
  // is left out.
  const std::pair<int, std::pair<QVariant, std::function<void(ThemeRecords&)>>> basic[] = {
      {0, {true, [](ThemeRecords& r) { r.patch = r.patch.with(&V::tun, &f::Tun::enable, true); }}},
      {1, {QString("http://127.0.0.1:9/204"),
           [](ThemeRecords& r) { r.app.testUrl = "http://127.0.0.1:9/204"; }}},
      {3, {true, [](ThemeRecords& r) { r.patch = r.patch.with(&V::ipv6, true); }}},
      {4, {true, [](ThemeRecords& r) { r.patch = r.patch.with(&V::allowLan, true); }}},
      {5, {false, [](ThemeRecords& r) { r.patch = r.patch.with(&V::unifiedDelay, false); }}},
      {6, {false, [](ThemeRecords& r) { r.patch = r.patch.with(&V::tcpConcurrent, false); }}},
  };
  // The value is copied into the lambda, and the row number is passed to write() unchanged, so the
  // table and the model must agree on the row order.
  for (const auto& [row, w] : basic)
    cases.push_back({"basic row " + std::to_string(row),
                     [row, value = w.first](auto&, auto& b) { return b.write(row, value); }, w.second});
  // Three modes, 13 swatches, five languages and six rows make 27. A new swatch or language
  // changes the count and has to be added here.
  EXPECT_EQ(cases.size(), 3u + 13u + 5u + 6u);  // and the port row, which opens the ports dialog

  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // A new container for each case, so one control's write cannot hide or cause a difference in
    // the next.
    state::Container container;
    // A stored locale, so that "Auto" changes something.
    container.notifier(state::appSettingProvider).updateState([](const f::AppSettingProps& p) {
      return p.with(&f::AppSettingProps::locale, std::optional<std::string>("ru"));
    });
    // Both models work on the same container in each case, though a control uses just one of them.
    // A reaction of the other model that changed a record would show too.
    ThemeSettingsModel theme(container);
    PanelBasicSettingsModel basicModel(container);
    // The testers watch the models' signals during the write and abort the test on an inconsistent
    // one. They are declared after the models and so are destroyed before them.
    QAbstractItemModelTester t1(theme.swatches(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(theme.languages(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t3(&basicModel, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Taken after the locale was set and the models were built, so neither counts as a change made
    // by the control.
    const ThemeRecords fresh = recordsOf(container);
    ASSERT_TRUE(c.write(theme, basicModel));
    ThemeRecords expected = fresh;
    c.expect(expected);
    EXPECT_TRUE(recordsOf(container) == expected);
  }
}

TEST(ThemeSettings, SelectionMarksFollowTheStoredFields) {
  themeApp();
  state::Container c;
  // A stored configuration without a colour: "Default" is selected.
  c.notifier(state::themeSettingProvider).updateState([](const f::ThemeProps& p) {
    return p.with(&f::ThemeProps::primaryColor, std::optional<std::int64_t>());
  });
  ThemeSettingsModel model(c);
  // Collects the names of all marked swatches instead of stopping at the first, so a second mark
  // left behind would fail the comparison.
  auto selectedSwatches = [&] {
    std::vector<QString> out;
    for (int i = 0; i < model.swatches()->rowCount(); ++i)
      if (model.swatches()->data(model.swatches()->index(i), ThemeSwatchModel::SelectedRole).toBool())
        out.push_back(model.swatches()->data(model.swatches()->index(i), ThemeSwatchModel::NameRole).toString());
    return out;
  };
  EXPECT_EQ(selectedSwatches(), std::vector<QString>{"Default"});
  // No stored colour is reported as an invalid QColor, not as some default colour.
  EXPECT_FALSE(model.primaryColor().isValid());
  model.choosePrimaryColor(0xFF2979FF);  // stored explicitly
  EXPECT_EQ(c.read(state::themeSettingProvider).primaryColor, std::optional<std::int64_t>(0xFF2979FF));
  // Choosing another colour moves the mark: the list must then hold "Red" alone.
  model.choosePrimaryColor(0xFFDC2626);
  EXPECT_EQ(selectedSwatches(), std::vector<QString>{"Red"});
  EXPECT_EQ(model.swatches()->rowCount(), 13);

  // Works like the swatch helper above and lists each marked language, so two marks at once would
  // be noticed.
  auto selectedLanguage = [&] {
    std::vector<QString> out;
    for (int i = 0; i < model.languages()->rowCount(); ++i)
      if (model.languages()->data(model.languages()->index(i), LanguageOptionModel::SelectedRole).toBool())
        out.push_back(model.languages()->data(model.languages()->index(i), LanguageOptionModel::NameRole).toString());
    return out;
  };
  // A fresh container has no stored locale, and that state is what the "Auto" row stands for.
  EXPECT_EQ(selectedLanguage(), std::vector<QString>{"Auto"});
  model.chooseLocale("ja");
  EXPECT_EQ(selectedLanguage(), std::vector<QString>{QString::fromUtf8("\u65E5\u672C\u8A9E")});
  model.chooseLocale("");
  // Choosing "Auto" removes the locale; it does not store an empty string.
  EXPECT_FALSE(c.read(state::appSettingProvider).locale.has_value());
  // The languages stand two to a row and the count rounds up: five options need three rows, four
  // need two.
  EXPECT_EQ(model.languageRows(), 3);
  EXPECT_EQ(languageGridRows(5), 3);
  EXPECT_EQ(languageGridRows(4), 2);
  // An unknown name is refused and the mode stays at "system", the value it had before.
  EXPECT_FALSE(model.setThemeMode("bright"));
  EXPECT_EQ(model.themeMode(), "system");
}

// With the setting enabled its own scale counts, otherwise the system's. The result is held
// between 0.8 and 1.4, so 2.0 gives 1.4 and 0.5 gives 0.8. A scale that is not a number, zero or
// negative gives 1.0 and is not raised to 0.8: enabled with -1 is 1.0, and so is a system scale of
// 0.0.
TEST(ThemeSettings, TextScaleClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool enable;
    double scale;
    double system;
    double want;
  } cases[] = {
      {true, 2.0, 1.0, 1.4}, {true, 0.5, 1.0, 0.8},  {true, 1.2, 1.1, 1.2}, {true, nan, 1.1, 1.0},
      {true, -1, 1.1, 1.0},  {false, 2.0, 1.1, 1.1}, {false, 1.0, 1.6, 1.4}, {false, 1.0, 0.5, 0.8},
      {false, 1.0, 0.0, 1.0},
  };
  // The inputs are printed with a failure, since the cases have no names.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(appTextScale(f::TextScale{.enable = c.enable, .scale = c.scale}, c.system), c.want)
        << c.enable << " " << c.scale << " " << c.system;
}

TEST(PanelBasicSettings, SevenRowsInOrder) {
  themeApp();
  state::Container c;
  PanelBasicSettingsModel model(c);
  QStringList titles;
  for (int i = 0; i < model.rowCount(); ++i)
    titles << model.data(model.index(i), PanelBasicSettingsModel::TitleRole).toString();
  EXPECT_EQ(titles, (QStringList{"TUN", "Test url", "Port", "IPv6", "AllowLan", "Unified delay", "TCP concurrent"}));
  // Row 2 reports its own kind because it opens the ports dialog and does not take a value in
  // place.
  EXPECT_EQ(model.data(model.index(2), PanelBasicSettingsModel::KindRole).toString(), "ports");
  EXPECT_EQ(model.check(1, "HTTP://x"), "Test url must be a url");
  // An empty variant is refused and not read as false, which would have switched TUN off without a
  // choice.
  EXPECT_FALSE(model.write(0, QVariant()));
  EXPECT_FALSE(model.write(1, "nope"));
}

// ---- Hotkeys ----

f::HotKeyAction binding(f::HotAction a, std::optional<std::int64_t> key, std::vector<f::KeyboardModifier> mods) {
  // The modifiers go into a set, so their order in the argument has no effect on comparisons. A
  // nullopt key makes an entry for the action without a hotkey.
  f::HotKeyAction h{.action = a, .key = key, .modifiers = {}};
  for (auto m : mods) h.modifiers.insert(m);
  return h;
}

TEST(Hotkeys, ConfirmChecks) {
  using M = f::KeyboardModifier;
  using A = f::HotAction;
  // One complete binding to clash with, and one entry without a key, which must not count as a
  // conflict for anything.
  const std::vector<f::HotKeyAction> stored = {binding(A::start, 0x70016, {M::control, M::alt}),
                                               binding(A::view, std::nullopt, {})};
  struct Case {
    f::HotKeyAction recorded;
    HotkeyConfirm want;
  } cases[] = {
      {binding(A::mode, 0x7003E, {}), HotkeyConfirm::inputCorrectHotkey},          // no modifier
      {binding(A::mode, std::nullopt, {M::shift}), HotkeyConfirm::inputCorrectHotkey},  // no key
      {binding(A::mode, 0x70016, {M::alt, M::control}), HotkeyConfirm::hotkeyConflict},  // another's, any order
      {binding(A::start, 0x70016, {M::control, M::alt}), HotkeyConfirm::hotkeyConflict},  // its own (kept)
      {binding(A::mode, 0x70016, {M::control}), HotkeyConfirm::store},
      {binding(A::start, 0x70016, {M::control, M::alt, M::shift}), HotkeyConfirm::store},
  };
  // A conflict needs the same key and the same set of modifiers. Key 0x70016 with control alone,
  // or with shift added to control and alt, differs from the stored set and may be stored. Missing
  // parts are reported as an incorrect hotkey.
  for (const auto& c : cases) EXPECT_EQ(checkHotkeyConfirm(stored, c.recorded), c.want) << f::hotKeyText(c.recorded);
}

TEST(Hotkeys, RowsAndRecordDialog) {
  themeApp();
  using A = f::HotAction;
  using M = f::KeyboardModifier;
  state::Container c;
  HotkeyListModel rows(c);
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Checked with ASSERT because the loop below reads five rows by number.
  ASSERT_EQ(rows.rowCount(), 5);
  QStringList titles;
  for (int i = 0; i < 5; ++i) {
    titles << rows.data(rows.index(i), HotkeyListModel::TitleRole).toString();
    // Nothing is stored yet, so the rows come from the list of actions and not from stored
    // entries.
    EXPECT_EQ(rows.data(rows.index(i), HotkeyListModel::SubtitleRole).toString(), "No HotKey");
  }
  EXPECT_EQ(titles, (QStringList{"Start/Stop", "Show/Hide", "Switch mode", "System proxy", "TUN"}));

  // Remove with no entry appends one without hotkey.
  HotkeyRecordModel record(c);
  record.setAction("tun");
  EXPECT_EQ(record.title(), "TUN");
  record.remove();
  // ASSERT guards the [0] accesses that follow.
  ASSERT_EQ(c.read(state::hotKeyActionsProvider).size(), 1u);
  EXPECT_FALSE(c.read(state::hotKeyActionsProvider)[0].key.has_value());
  EXPECT_EQ(c.read(state::hotKeyActionsProvider)[0].action, A::tun);

  // Stored through the row's own binding only.
  int changes = 0;
  // Connected after the "tun" entry was added, so that change is not counted. From here on, any
  // signal for a row other than 0 fails the test.
  QObject::connect(&rows, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
    EXPECT_EQ(a.row(), 0);
    EXPECT_EQ(b.row(), 0);
    ++changes;
  });
  saveHotKeyAction(c, binding(A::start, 0x70016, {M::control, M::alt}));
  EXPECT_EQ(rows.data(rows.index(0), HotkeyListModel::SubtitleRole).toString(), "CTRL ALT+S");
  // One save gives exactly one change signal, limited to the row of the saved action.
  EXPECT_EQ(changes, 1);
  saveHotKeyAction(c, binding(A::start, 0x70017, {M::control}));  // replaced, not appended
  // The two entries are "tun", which has no hotkey, and "start". A save that appended would have
  // made three.
  EXPECT_EQ(c.read(state::hotKeyActionsProvider).size(), 2u);
  EXPECT_EQ(rows.data(rows.index(0), HotkeyListModel::SubtitleRole).toString(), "CTRL+T");

  // Confirming the action's own stored combination is refused.
  HotkeyRecordModel start(c);
  // Setting the action loads its stored binding, so the dialog opens showing CTRL+T before
  // anything is recorded.
  start.setAction("start");
  EXPECT_EQ(start.text(), "CTRL+T");
  EXPECT_EQ(start.modifierLabels(), QStringList{"CTRL"});
  EXPECT_EQ(start.confirm(), "Hotkey conflict");
  HotkeyRecordModel view(c);
  view.setAction("view");
  // "view" has no stored entry, so the dialog holds no key, and confirming reports the missing
  // hotkey instead of a conflict.
  EXPECT_EQ(view.confirm(), "Please enter the correct hotkey");

  // While shown in a window, the dialog has the global grabs let go;
  // hidden, out of the window or ended, no more.
  EXPECT_FALSE(c.read(state::hotkeyRecordingProvider));
  {
    // The order of these three matters at the end of the block: the record model is destroyed
    // first, while the item and the window still exist.
    QQuickWindow window;
    QQuickItem capture;
    HotkeyRecordModel recording(c);
    recording.setAction("mode");
    recording.attach(&capture);
    // Attaching alone does not start the recording state, because the item is in no window yet.
    EXPECT_FALSE(c.read(state::hotkeyRecordingProvider));
    // The window itself is never shown. A visible item with a window is enough to set the flag.
    capture.setParentItem(window.contentItem());
    EXPECT_TRUE(c.read(state::hotkeyRecordingProvider));
    capture.setVisible(false);
    EXPECT_FALSE(c.read(state::hotkeyRecordingProvider));
    capture.setVisible(true);
    EXPECT_TRUE(c.read(state::hotkeyRecordingProvider));
    capture.setParentItem(nullptr);  // the closed dialog's content
    EXPECT_FALSE(c.read(state::hotkeyRecordingProvider));
    // Back in the window, so the flag is set again when the block ends. The check after the block
    // then covers a dialog that is destroyed while recording.
    capture.setParentItem(window.contentItem());
  }
  EXPECT_FALSE(c.read(state::hotkeyRecordingProvider));
}

// ---- WebDAV dialog ----

TEST(DavDialog, ChecksSaveAndDelete) {
  themeApp();
  struct Case {
    QString address, account, password;
    // One message for each field in the order address, account, password, with "" for a field that
    // passes.
    QStringList messages;
  } cases[] = {
      {"", "", "", {"Please enter a valid WebDAV address", "Account cannot be empty", "Password cannot be empty"}},
      {"HTTP://127.0.0.1/", "u", "p", {"Please enter a valid WebDAV address", "", ""}},
      {"dav.example.com", "u", "p", {"Please enter a valid WebDAV address", "", ""}},
      {"https://dav.example.com", "", "", {"", "Account cannot be empty", "Password cannot be empty"}},
      {"ftp://127.0.0.1", "u", "p", {"", "", ""}},
      {" https://x", "u", "p", {"Please enter a valid WebDAV address", "", ""}},
  };
  state::Container c;
  // One form serves all the cases; check() and save() take the texts as arguments, so nothing
  // typed earlier is carried along.
  DavSettingsForm empty(c);
  EXPECT_FALSE(empty.hasSettings());
  EXPECT_EQ(empty.address(), "");
  for (const auto& k : cases) {
    EXPECT_EQ(empty.check(k.address, k.account, k.password), k.messages) << k.address.toStdString();
    // Saving must succeed exactly when the three messages are empty, which ties save() to the same
    // rules as check().
    const bool valid = k.messages == QStringList{"", "", ""};
    EXPECT_EQ(empty.save(k.address, k.account, k.password), valid);
    if (!valid) EXPECT_FALSE(c.read(state::davSettingProvider).has_value());
    // Clears what an accepted case stored. Without it, the next refused case would find the old
    // settings and fail its check.
    c.notifier(state::davSettingProvider).setState(std::nullopt);
  }
  // Saved as typed, the file name always "backup.zip".
  c.notifier(state::davSettingProvider)
      .setState(std::optional<f::DAVProps>(f::DAVProps{.uri = "https://old", .user = "a", .password = "b", .fileName = "x.zip"}));
  // Built after the settings were stored, so it starts with their values, unlike the form above.
  DavSettingsForm bound(c);
  EXPECT_TRUE(bound.hasSettings());
  EXPECT_EQ(bound.password(), "b");
  ASSERT_TRUE(bound.save("https://dav.example.com/ ", " user", "pa ss"));
  const auto stored = c.read(state::davSettingProvider);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->uri, "https://dav.example.com/ ");
  EXPECT_EQ(stored->user, " user");
  // The password is stored in a wrapper type, and its text has to be asked for with reveal().
  EXPECT_EQ(stored->password.reveal(), "pa ss");
  EXPECT_EQ(stored->fileName, "backup.zip");
  bound.remove();
  EXPECT_FALSE(c.read(state::davSettingProvider).has_value());
  // A form opened after the removal has to find nothing, as the removed settings are read from the
  // container.
  DavSettingsForm reopened(c);
  EXPECT_FALSE(reopened.hasSettings());
}

// Decided: a plain-text address to another host saves, with a warning.
TEST(DavDialog, ClearTextWarning) {
  themeApp();
  const std::pair<std::string, bool> cases[] = {
      {"http://dav.example.com/", true}, {"http://192.168.1.5:8080/dav", true}, {"ftp://files.example.com", true},
      {"http://127.0.0.1:8080/", false}, {"http://127.8.9.1/", false},        {"http://[::1]:80/", false},
      {"http://localhost/", false},      {"https://dav.example.com/", false}, {"HTTP://dav.example.com", true},
  };
  for (const auto& [uri, warn] : cases) EXPECT_EQ(davAddressInClear(uri), warn) << uri;
  state::Container c;
  DavSettingsForm form(c);
  // The form returns the warning as text, and an empty text means there is nothing to warn about.
  EXPECT_FALSE(form.clearTextWarning("http://dav.example.com").isEmpty());
  EXPECT_TRUE(form.clearTextWarning("http://127.0.0.1").isEmpty());
  // The warning does not block saving: the same address that was warned about above is accepted.
  EXPECT_TRUE(form.save("http://dav.example.com", "u", "p"));
}

}  // namespace
}  // namespace tarvix::settings
