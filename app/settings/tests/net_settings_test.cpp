// The Network and Application rows over a real container: one table over
// every row (its fresh value, a write, and the records equal to the fresh
// ones but for that field); dismissed dialogs write nothing; the same stack
// chosen again leaves the patch as it was; an empty bypass list stays empty.
#include "l10n/l10n_delegate.hpp"
#include "settings/net_settings_qml.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <functional>

namespace tarvix::settings {
namespace {

namespace f = foundation;
using V = f::VortaConfig;
using A = f::AppSettingProps;
using N = f::NetworkProps;

// Checks two models that share the FieldRowsModel interface, one for the network rows and one for
// the application rows. A snapshot of the four records behind them is taken before each action and
// compared with the state after it, so stray writes show up wherever they land. Rows are found by
// field name in the table test, because a network model can be told to show a different set of
// rows. The remaining tests fix the row order and texts, the refused values and the change
// signals. Each test calls this function first to have the English texts.
QCoreApplication& netApp() {
  static int argc = 1;
  static char name[] = "net_settings_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  return *a;
}

// The records that the rows of both models write to, held by value so that a snapshot stays put
// while the container changes.
struct NetRecords {
  V patch;
  A app;
  N network;
  f::VpnProps vpn;
  // Memberwise, so one differing field in any of the four records makes two snapshots unequal.
  bool operator==(const NetRecords&) const = default;
};

// Reads the current state of all four records; called before an action and again after it.
NetRecords readAll(state::Container& c) {
  return {c.read(state::patchVortaConfigProvider), c.read(state::appSettingProvider),
          c.read(state::networkSettingProvider), c.read(state::vpnSettingProvider)};
}

struct Case {
  const char* page;  // "network", "sheet" (every network row) or "application"
  // Turned into a row number by rowOf, since the same field can sit at different rows on the page
  // and in the sheet.
  const char* field;
  QString title;
  QVariant fresh;
  QVariant written;
  // Applied to a snapshot taken before the write; an empty body means that nothing may change.
  std::function<void(NetRecords&)> expect;
};

TEST(NetSettings, EveryRowWritesItsFieldAlone) {
  netApp();
  // Taken from a default-constructed record instead of being spelled out, so the table follows the
  // built-in list.
  const QStringList builtInBypass = [] {
    QStringList out;
    for (const auto& d : N{}.bypassDomain) out.push_back(QString::fromStdString(d));
    return out;
  }();
  // Were the built-in list empty, the emptied-list case below could not tell an empty list from
  // one that had been replaced.
  ASSERT_FALSE(builtInBypass.isEmpty());
  // The tun and stack cases nest two copies: first the Tun block with one field changed, then the
  // patch with that block. Turning tun on therefore expects the stack to stay "mixed", and
  // choosing "gvisor" expects tun to stay off.
  const std::vector<Case> cases = {
      {"network", "systemProxy", "System proxy", true, false,
       [](NetRecords& r) { r.network = r.network.with(&N::systemProxy, false); }},
      {"network", "bypassDomain", "Bypass domain", builtInBypass, QStringList{"*.lan", "10.0.0.0/8"},
       [](NetRecords& r) { r.network = r.network.with(&N::bypassDomain, std::vector<std::string>{"*.lan", "10.0.0.0/8"}); }},
      // An emptied list is stored empty, not replaced by the built-in one.
      {"network", "bypassDomain", "Bypass domain", builtInBypass, QVariantList{},
       [](NetRecords& r) { r.network = r.network.with(&N::bypassDomain, std::vector<std::string>{}); }},
      {"network", "tun", "TUN", false, true,
       [](NetRecords& r) { r.patch = r.patch.with(&V::tun, r.patch.tun.with(&f::Tun::enable, true)); }},
      {"network", "stack", "Stack mode", "mixed", "gvisor",
       [](NetRecords& r) { r.patch = r.patch.with(&V::tun, r.patch.tun.with(&f::Tun::stack, f::TunStack::gvisor)); }},
      {"network", "stack", "Stack mode", "mixed", "system",
       [](NetRecords& r) { r.patch = r.patch.with(&V::tun, r.patch.tun.with(&f::Tun::stack, f::TunStack::system)); }},
      // The stack already chosen: the same value, the patch as it was.
      {"network", "stack", "Stack mode", "mixed", "mixed", [](NetRecords&) {}},
      // The dashboard's VPN sheet's rows.
      {"sheet", "vpn", "VPN", true, false, [](NetRecords& r) { r.vpn = r.vpn.with(&f::VpnProps::enable, false); }},
      {"sheet", "vpnSystemProxy", "System proxy", true, false,
       [](NetRecords& r) { r.vpn = r.vpn.with(&f::VpnProps::systemProxy, false); }},
      {"application", "autoLaunch", "Auto launch", false, true,
       [](NetRecords& r) { r.app = r.app.with(&A::autoLaunch, true); }},
      {"application", "silentLaunch", "SilentLaunch", false, true,
       [](NetRecords& r) { r.app = r.app.with(&A::silentLaunch, true); }},
      {"application", "autoRun", "AutoRun", false, true, [](NetRecords& r) { r.app = r.app.with(&A::autoRun, true); }},
      {"application", "isAnimateToPage", "Tab animation", true, false,
       [](NetRecords& r) { r.app = r.app.with(&A::isAnimateToPage, false); }},
      {"application", "openLogs", "Logcat", false, true, [](NetRecords& r) { r.app = r.app.with(&A::openLogs, true); }},
      {"application", "closeConnections", "Auto close connections", true, false,
       [](NetRecords& r) { r.app = r.app.with(&A::closeConnections, false); }},
      {"application", "onlyStatisticsProxy", "Only statistics proxy", false, true,
       [](NetRecords& r) { r.app = r.app.with(&A::onlyStatisticsProxy, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.field + " <- " + c.written.toString().toStdString());
    // Declared before the container so that it is released after it; likewise the model comes
    // after the container it reads from.
    auto sched = state::makeQtScheduler();
    state::Container container({}, sched);
    std::unique_ptr<FieldRowsModel> model;
    // Wrapped in a string_view because == on two char pointers would compare addresses, not text.
    if (std::string_view(c.page) == "application") {
      model = std::make_unique<AppSettingsModel>(container);
    } else {
      // Held by its own type until the move below, as setFields is called on the network model,
      // not through the base.
      auto network = std::make_unique<NetworkSettingsModel>(container);
      // A network model starts with four rows, without the two VPN ones; rowOf could not find
      // those unless they are asked for here.
      if (std::string_view(c.page) == "sheet")
        network->setFields({"systemProxy", "bypassDomain", "tun", "stack", "vpn", "vpnSystemProxy"});
      model = std::move(network);
    }
    QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const int row = model->rowOf(QString::fromLatin1(c.field));
    // A negative row means the model does not show the field, and the index below would be
    // useless.
    ASSERT_GE(row, 0);
    const auto at = model->index(row);
    EXPECT_EQ(model->data(at, FieldRowsModel::TitleRole).toString(), c.title);
    EXPECT_EQ(model->data(at, FieldRowsModel::ValueRole), c.fresh);

    // The expected state starts from the records before the write, so every field that expect
    // leaves alone is checked for being unchanged.
    NetRecords want = readAll(container);
    c.expect(want);
    ASSERT_TRUE(model->write(row, c.written));
    EXPECT_TRUE(readAll(container) == want);
    QVariant shown = model->data(at, FieldRowsModel::ValueRole);
    // The empty bypass list is written as a QVariantList but the row shows string lists. QVariants
    // of these two types do not compare equal even when both are empty, so both sides are
    // converted first.
    if (c.written.typeId() == QMetaType::QVariantList) EXPECT_EQ(shown.toStringList(), c.written.toStringList());
    else EXPECT_EQ(shown, c.written);
  }
}

TEST(NetSettings, RowsInOrderWithTheirTextsAndFreshSwitches) {
  netApp();
  auto sched = state::makeQtScheduler();
  state::Container container({}, sched);
  NetworkSettingsModel network(container);
  const QStringList fields = {"systemProxy", "bypassDomain", "tun", "stack"};
  const QStringList sections = {"system", "system", "options", "options"};
  // Asserted because the loop indexes both lists and the model by the same four rows.
  ASSERT_EQ(network.rowCount(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(network.data(network.index(i), FieldRowsModel::FieldRole).toString(), fields[i]);
    EXPECT_EQ(network.data(network.index(i), FieldRowsModel::SectionRole).toString(), sections[i]);
  }
  EXPECT_EQ(network.data(network.index(0), FieldRowsModel::SubtitleRole).toString(), "Attach HTTP proxy to VpnService");
  EXPECT_EQ(network.data(network.index(2), FieldRowsModel::SubtitleRole).toString(),
            "only effective in administrator mode");
  // The stack row's subtitle is the stack's name.
  EXPECT_EQ(network.data(network.index(3), FieldRowsModel::SubtitleRole).toString(), "mixed");
  // These are the names that the stack row accepts, in the order they are offered.
  EXPECT_EQ(network.stacks(), (QStringList{"gvisor", "system", "mixed"}));
  // The dashboard's sheets: their rows in their order, unknown names
  // skipped.
  network.setFields({"vpn", "vpnSystemProxy", "nonsense", "stack"});
  // Dropping "nonsense" leaves no gap: "stack" is now row 2, and row 0 has become "vpn", whose
  // subtitle is checked next.
  EXPECT_EQ(network.fields(), (QStringList{"vpn", "vpnSystemProxy", "stack"}));
  EXPECT_EQ(network.data(network.index(0), FieldRowsModel::SubtitleRole).toString(),
            "Auto routes all system traffic through VpnService");

  // A fresh configuration: "Auto close connections" and "Tab animation" on,
  // the other five off.
  AppSettingsModel app(container);
  ASSERT_EQ(app.rowCount(), 7);
  // Collects the names of the switches that are on in row order, so the comparison checks the
  // order of these two as well as the defaults.
  QStringList on;
  for (int i = 0; i < 7; ++i)
    if (app.data(app.index(i), FieldRowsModel::ValueRole).toBool())
      on.push_back(app.data(app.index(i), FieldRowsModel::FieldRole).toString());
  EXPECT_EQ(on, (QStringList{"isAnimateToPage", "closeConnections"}));
  EXPECT_EQ(app.data(app.index(4), FieldRowsModel::SubtitleRole).toString(), "Disabling will hide the log entry");
}

TEST(NetSettings, DismissedOrMisfitAnswersWriteNothing) {
  netApp();
  auto sched = state::makeQtScheduler();
  state::Container container({}, sched);
  NetworkSettingsModel network(container);
  AppSettingsModel app(container);
  // Every refusal below is measured against this one snapshot at the end of the test.
  const NetRecords before = readAll(container);
  // Undefined (a dismissed dialog or editor), the wrong type, an unknown
  // stack, rows out of range.
  for (int row = 0; row < 4; ++row) EXPECT_FALSE(network.write(row, QVariant())) << row;
  // QVariant itself would convert "true" to a bool, so the refusal shows that the row looks at the
  // type. The same goes for the number 1 further down.
  EXPECT_FALSE(network.write(0, QStringLiteral("true")));
  // One string is not taken as a list of one entry.
  EXPECT_FALSE(network.write(1, QStringLiteral("*.lan")));
  EXPECT_FALSE(network.write(3, QStringLiteral("lwip")));
  // Names must match exactly: "mixed" is a stack, "Mixed" is not.
  EXPECT_FALSE(network.write(3, QStringLiteral("Mixed")));
  // The first row past the end: the network model has rows 0 to 3, the application model rows 0 to
  // 6.
  EXPECT_FALSE(network.write(4, true));
  EXPECT_FALSE(app.write(0, QVariant()));
  EXPECT_FALSE(app.write(0, 1));
  EXPECT_FALSE(app.write(7, true));
  EXPECT_TRUE(readAll(container) == before);
}

TEST(NetSettings, ARowRedrawsOnlyWhenItsOwnFieldChanges) {
  netApp();
  auto sched = state::makeQtScheduler();
  state::Container container({}, sched);
  AppSettingsModel app(container);
  std::vector<int> redrawn;
  // Notes the first row of each changed range, which is enough as the expected signal covers a
  // single row.
  QObject::connect(&app, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex&) { redrawn.push_back(a.row()); });
  // Another field of the record: no row.
  container.notifier(state::appSettingProvider).updateState([](const A& a) { return a.with(&A::developerMode, true); });
  EXPECT_TRUE(redrawn.empty());
  ASSERT_TRUE(app.write(2, true));
  // Exactly one entry: a repeated signal or a second row would lengthen the list. No events are
  // processed in between, so the signal has to arrive before write returns.
  EXPECT_EQ(redrawn, std::vector<int>{2});
}

}  // namespace
}  // namespace tarvix::settings
