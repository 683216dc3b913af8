// The ports dialog's checks and store, and the list and key/value editors'
// operations, on a real container; the editors' dialogs are scripted hooks.
#include "core/coro.hpp"
#include "settings/editor_qml.hpp"
#include "settings/ports_form.hpp"
#include "settings/settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <deque>

namespace tarvix::settings {
namespace {

namespace f = foundation;

// The instance is made on the first call and kept for the process, with static arguments because
// Qt goes on referring to them. An application that already exists is reused.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "settings_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  return *a;
}

TEST(PortsForm, EachFieldAgainstTheOthers) {
  app();
  struct Case {
    PortField field;
    // The five texts stand in the order of the PortField values: mixed, port, socks, redir,
    // tproxy. The field's number is therefore also its index here.
    PortTexts texts;
    std::string label;
    std::string message;  // "" valid
  };
  // Both ends of the range count as valid: 49151 passes while 49152 and 1023 do not. "0" is
  // accepted for an optional port but refused for the mixed port. Texts are compared after
  // parsing, so " 7890" and "7890" clash.
  const std::vector<Case> cases = {
      {PortField::mixed, {"0", "0", "0", "0", "0"}, "Mixed Port", "Mixed Port must be between 1024 and 49151"},
      {PortField::mixed, {"80", "0", "0", "0", "0"}, "Mixed Port", "Mixed Port must be between 1024 and 49151"},
      {PortField::mixed, {"65535", "0", "0", "0", "0"}, "Mixed Port", "Mixed Port must be between 1024 and 49151"},
      {PortField::mixed, {"26800", "0", "0", "0", "0"}, "Mixed Port", ""},
      {PortField::socks, {"26800", "0", "0", "0", "0"}, "Socks Port", ""},
      {PortField::socks, {"26800", "0", "1023", "0", "0"}, "Socks Port", "Socks Port must be between 1024 and 49151"},
      {PortField::socks, {"26800", "0", "49151", "0", "0"}, "Socks Port", ""},
      {PortField::socks, {"26800", "0", "49152", "0", "0"}, "Socks Port", "Socks Port must be between 1024 and 49151"},
      {PortField::mixed, {"7890", "7890", "0", "0", "0"}, "Mixed Port", "Please enter a different port"},
      {PortField::port, {"7890", "7890", "0", "0", "0"}, "Port", "Please enter a different port"},
      {PortField::mixed, {" 7890", "7890", "0", "0", "0"}, "Mixed Port", "Please enter a different port"},
      // Compared as numbers.
      {PortField::port, {"8080", "08080", "0", "0", "0"}, "Port", "Please enter a different port"},
      {PortField::redir, {"26800", "0", "0", "abc", "0"}, "Redir Port", "Redir Port must be a number"},
      {PortField::tproxy, {"26800", "0", "0", "0", ""}, "Tproxy Port", "Tproxy Port cannot be empty"},
      // Two optional ports off never conflict.
      {PortField::port, {"26800", "0", "0", "0", "0"}, "Port", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts[std::size_t(c.field)]);
    // No message from the check is turned into "", the mark for a valid field in the table. The
    // label is passed in because the messages begin with it.
    EXPECT_EQ(checkPortField(c.field, c.label, c.texts).value_or(""), c.message);
  }
}

TEST(PortsDialog, SubmitStoresTheFivePortsAndKeepsTheRest) {
  app();
  state::Container c;
  // The dialog model takes no container argument and finds it through the hub, so this has to be
  // set before the model is built.
  SettingsHub::instance().container = &c;
  auto& patch = c.notifier(state::patchVortaConfigProvider);
  // The socks port gets a value the dialog shows, and allowLan is a field the dialog has no text
  // for. Losing either one on submit would show in the checks below.
  patch.updateState([](const f::VortaConfig& v) {
    return v.with(&f::VortaConfig::socksPort, std::int64_t{1080}).with(&f::VortaConfig::allowLan, true);
  });
  PortsDialogModel dialog;
  EXPECT_EQ(dialog.texts(), (QStringList{"26800", "0", "1080", "0", "0"}));
  // The optional ports stay as they were when only the mixed port changed.
  ASSERT_TRUE(dialog.submit({" 7891", "0", "1080", "0", "0"}));
  auto stored = c.read(state::patchVortaConfigProvider);
  EXPECT_EQ(stored.mixedPort, 7891);
  EXPECT_EQ(stored.socksPort, 1080);
  EXPECT_TRUE(stored.allowLan);
  // A hidden field that is not a number: nothing is stored.
  EXPECT_FALSE(dialog.submit({"7892", "x", "1080", "0", "0"}));
  // "7892" was a valid mixed port by itself, but the bad second text refuses the whole submit, so
  // 7891 stays.
  EXPECT_EQ(c.read(state::patchVortaConfigProvider).mixedPort, 7891);
  // The container is local to this test, so the shared hub must not keep its address.
  SettingsHub::instance().container = nullptr;
}

// The hooks answer from a script of dialog results (none: dismissed).
struct ScriptedDialogs {
  // Used from the front, one answer for each edit. A test has to queue as many answers as it makes
  // edit calls, because front() on an empty deque is undefined.
  std::deque<std::optional<std::string>> answers;
  std::deque<bool> confirms;
  std::vector<std::string> refusals;

  // Finishes without suspending, and a QCoro task starts at once. An edit is therefore complete
  // when the call returns, and the tests check the list without running an event loop.
  static QCoro::Task<bool> answerNow(bool v) { co_return v; }

  // The hooks capture this object's address, so it has to stay in place until the destructor takes
  // them out again.
  void install() {
    auto& h = EditorHooks::installed();
    h.editListItem = [this](std::shared_ptr<ListState> s, std::optional<std::string> item) {
      // The answer is taken before any check, so dismissed and refused edits use one up as well.
      auto a = answers.front();
      answers.pop_front();
      if (!a) return answerNow(false);
      // The edited item is passed along so that a value may stay as it is: "3" saved over "3" is
      // no duplicate, while a new "2" next to an existing "2" is.
      if (auto refused = pages::actions::checkListValue(s->working, item, *a)) {
        refusals.push_back(*refused);
        return answerNow(false);
      }
      if (a->empty()) {
        refusals.push_back("empty");
        return answerNow(false);
      }
      auto copy = s->working;
      // Without an item, or when the item is no longer in the list, the position is the end and
      // the answer is appended. Otherwise it replaces the old value in the same row.
      auto at = item ? std::find(copy.begin(), copy.end(), *item) : copy.end();
      if (at != copy.end()) *at = *a;
      else copy.push_back(*a);
      s->working = copy;
      return answerNow(true);
    };
    h.resetListEditor = [this](std::shared_ptr<ListState> s) {
      // A refused reset leaves the working list as it is and reports false.
      const bool yes = confirms.front();
      confirms.pop_front();
      if (yes) s->working = s->original;
      return answerNow(yes);
    };
    h.editMapEntry = [this](std::shared_ptr<MapState> s, std::optional<Entry> entry) {
      auto a = answers.front();
      answers.pop_front();
      if (!a) return answerNow(false);
      // An answer is written as key=value and split at the first "=", so later ones stay in the
      // value. Without any "=" the whole text is the key and the value is empty.
      const auto eq = a->find('=');
      Entry next{a->substr(0, eq), eq == std::string::npos ? "" : a->substr(eq + 1)};
      // The key of the entry being edited is handed to the check so that it may be kept. For a new
      // entry it stays unset, which also makes the search below find nothing and append.
      std::optional<std::string> own;
      if (entry) own = entry->first;
      if (auto refused = pages::actions::checkMapKey(s->working, own, next.first)) {
        refusals.push_back(*refused);
        return answerNow(false);
      }
      auto copy = s->working;
      auto at = std::find_if(copy.begin(), copy.end(), [&](const Entry& e) { return own && e.first == *own; });
      if (at != copy.end()) *at = next;
      else copy.push_back(next);
      s->working = copy;
      return answerNow(true);
    };
  }
  // The installed hooks are shared by the process and point into this object, so they are emptied
  // before it goes.
  ~ScriptedDialogs() { EditorHooks::installed() = {}; }
};

std::vector<std::string> listOf(const EditorModel& m) { return m.listItems(); }

TEST(ListEditor, AddEditReorderSelectDeleteBack) {
  app();
  ScriptedDialogs dialogs;
  dialogs.install();
  EditorModel m;
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  m.loadList({});
  EXPECT_EQ(m.count(), 0);
  EXPECT_FALSE(m.changed());

  // Seven answers for seven edits: three additions, a duplicate, an empty text, an unchanged value
  // and a dismissal.
  dialogs.answers = {"1", "2", "3", "2", "", "3", std::nullopt};
  for (int i = 0; i < 3; ++i) m.edit(-1);
  EXPECT_EQ(listOf(m), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(m.changed());
  m.edit(-1);  // "2" again
  m.edit(-1);  // empty
  m.edit(2);   // "3" unchanged: accepted
  m.edit(0);   // dismissed
  EXPECT_EQ(listOf(m), (std::vector<std::string>{"1", "2", "3"}));
  // The duplicate and the empty text were refused. The dismissal and the unchanged value leave no
  // refusal.
  ASSERT_EQ(dialogs.refusals.size(), 2u);
  EXPECT_EQ(dialogs.refusals[0], "Current Value already exists");

  // The first row dropped below the last.
  m.move(0, 3);
  // The target is a slot counted before the row is lifted, so 3 is the end of three rows and 1,2,3
  // becomes 2,3,1.
  EXPECT_EQ(listOf(m), (std::vector<std::string>{"2", "3", "1"}));

  m.toggleSelection("2");
  m.toggleSelection("1");
  EXPECT_TRUE(m.selectionMode());
  EXPECT_FALSE(m.back());  // clears the selection first
  EXPECT_FALSE(m.selectionMode());
  // With nothing left to clear, back() answers true, so the page may close.
  EXPECT_TRUE(m.back());
  EXPECT_EQ(m.result(), (QVariantList{"2", "3", "1"}));

  m.selectAll();
  EXPECT_EQ(m.selectedCount(), 3);
  m.selectAll();
  EXPECT_EQ(m.selectedCount(), 0);
  m.selectAll();
  m.deleteSelected();
  EXPECT_EQ(m.count(), 0);
  EXPECT_FALSE(m.selectionMode());

  // The first reset is declined and keeps the moved order b, a; the second is confirmed and
  // restores the loaded one.
  dialogs.confirms = {false, true};
  m.loadList({"a", "b"});
  m.move(1, 0);
  m.reset();
  EXPECT_EQ(listOf(m), (std::vector<std::string>{"b", "a"}));
  m.reset();
  EXPECT_EQ(listOf(m), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m.changed());
}

TEST(MapEditor, KeysStayUnique) {
  app();
  ScriptedDialogs dialogs;
  dialogs.install();
  EditorModel m;
  // Set before load(), which is given key and value pairs here instead of single values.
  m.setIsMap(true);
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  m.load({QVariantList{"+.lan", "192.168.1.1"}, QVariantList{"geosite:cn", "223.5.5.5"}});
  dialogs.answers = {"+.lan=10.0.0.1", "+.lan=10.0.0.2", "+.home=10.0.0.3"};
  m.edit(-1);  // a second "+.lan": refused
  m.edit(0);   // its own key: accepted
  m.edit(-1);
  ASSERT_EQ(dialogs.refusals, (std::vector<std::string>{"Current Key already exists"}));
  EXPECT_EQ(m.result(), (QVariantList{QVariantList{"+.lan", "10.0.0.2"}, QVariantList{"geosite:cn", "223.5.5.5"},
                                      QVariantList{"+.home", "10.0.0.3"}}));
  // In a map the selection goes by key, so this removes the middle entry and leaves "+.lan" and
  // "+.home".
  m.toggleSelection("geosite:cn");
  m.deleteSelected();
  EXPECT_EQ(m.count(), 2);
}

}  // namespace
}  // namespace tarvix::settings
