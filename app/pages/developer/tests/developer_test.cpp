// The developer page: the random test text's alphabet and length, "Logs
// test" twice leaving exactly the second run's 1000 entries, the tool rows
// with and without the pre-release flag, the switch, and the tools that
// run what the shell installs (crash, prune with its failure).
#include "core/coro.hpp"
#include "l10n/l10n_delegate.hpp"
#include "pages/developer/developer_qml.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>

#include <set>

namespace tarvix::pages::developer {
namespace {

namespace f = foundation;

// The statics keep argc and argv alive as long as the application, which holds references to them.
// An application that already exists is reused, because a process may have just one, and the
// English texts are loaded once and kept for later tests.
QCoreApplication& developerApp() {
  static int argc = 1;
  static char name[] = "developer_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                           : new QCoreApplication(argc, argv);
  static auto english = l10n::load(l10n::Locale{"en", std::nullopt, std::nullopt});
  return *a;
}

TEST(DeveloperTools, RandomTextIsLettersDigitsAndIdeographs) {
  // A fixed seed gives the engine the same sequence in each run, so a failure can be repeated.
  std::mt19937_64 rng{7};
  std::set<std::size_t> lengths;
  bool sawLetter = false, sawIdeograph = false;
  for (int i = 0; i < 400; ++i) {
    const QString text = QString::fromStdString(randomTestText(rng));
    // Lengths are counted in code points. One of the ideographs takes three bytes in UTF-8, so the
    // size of the std::string would not fit the 20 to 200 bounds.
    const auto points = text.toUcs4();
    ASSERT_GE(points.size(), 20);
    ASSERT_LE(points.size(), 200);
    lengths.insert(std::size_t(points.size()));
    for (char32_t cp : points) {
      // Digits count as letters here, so sawLetter says that something from the ASCII part of the
      // alphabet turned up.
      const bool letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
      const bool ideograph = cp >= 0x4E00 && cp <= 0x9FA5;
      ASSERT_TRUE(letter || ideograph) << std::hex << std::uint32_t(cp);
      sawLetter |= letter;
      sawIdeograph |= ideograph;
    }
  }
  EXPECT_TRUE(sawLetter && sawIdeograph);
  // 20 to 200 allows 181 lengths, and 400 uniform draws would hit about 160 of them, so a bound of
  // 50 leaves wide room for chance.
  EXPECT_GT(lengths.size(), 50u);  // the lengths spread over the range
}

TEST(DeveloperTools, LogsTestTwiceLeavesTheSecondRunsThousand) {
  developerApp();
  auto sched = state::makeQtScheduler();
  // The buffer as the app's start makes it.
  state::Container c({state::logsProvider.overrideWithValue(f::BoundedList<f::Log>(1000))}, sched);
  // This entry has no "[n]" head, so it would fail the check below if it were still in the list
  // after the second run.
  c.notifier(state::logsProvider).appendBounded(f::Log::app("before"));
  fillTestLogs(c);
  const auto first = c.read(state::logsProvider).list();
  ASSERT_EQ(first.size(), 1000u);
  fillTestLogs(c);
  const auto second = c.read(state::logsProvider).list();
  ASSERT_EQ(second.size(), 1000u);
  std::size_t same = 0;
  for (std::size_t n = 0; n < second.size(); ++n) {
    const std::string head = "[" + std::to_string(n) + "]";
    // rfind with position 0 matches at the start and nowhere else. The closing bracket matters
    // too: "[1]" must not accept an entry that begins with "[10]".
    ASSERT_EQ(second[n].payload.rfind(head, 0), 0u) << second[n].payload;
    EXPECT_EQ(second[n].logLevel, f::LogLevel::info);
    EXPECT_FALSE(second[n].dateTime.empty());
    // Both payloads carry the same "[n]" head, so a difference comes from the text after it. A few
    // chance matches are tolerated.
    if (second[n].payload == first[n].payload) ++same;
  }
  EXPECT_LT(same, 5u);  // all from the second run
}

TEST(DeveloperTools, RowsFollowThePreReleaseFlag) {
  developerApp();
  auto sched = state::makeQtScheduler();
  state::Container c({}, sched);
  struct Case {
    bool preRelease;
    QStringList keys;
  };
  const Case cases[] = {
      {true, {"messageTest", "logsTest", "crashTest", "clearData", "pruneCache"}},
      {false, {"messageTest", "logsTest", "clearData", "pruneCache"}},
  };
  for (const auto& k : cases) {
    DeveloperToolsModel model(c, k.preRelease);
    // In Fatal mode a breach of the item model contract aborts the test program, so this covers
    // more than the keys compared below.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList keys;
    for (int i = 0; i < model.rowCount(); ++i) keys << model.data(model.index(i), DeveloperToolsModel::KeyRole).toString();
    EXPECT_EQ(keys, k.keys);
  }
  DeveloperToolsModel model(c, true);
  // Row 2 is the crash tool just because the flag is set; without it "clearData" would stand
  // there.
  EXPECT_EQ(model.data(model.index(2), DeveloperToolsModel::TitleRole).toString(), "Crash test");
  EXPECT_EQ(model.confirmationOf("crashTest"), "Are you sure you want to force crash the core?");
  EXPECT_EQ(model.confirmationOf("clearData"), "Are you sure you want to clear all data?");
  EXPECT_EQ(model.confirmationOf("pruneCache"), "");
}

TEST(DeveloperTools, SwitchAndToolsRunWhatTheShellInstalled) {
  developerApp();
  auto sched = state::makeQtScheduler();
  state::Container c({state::logsProvider.overrideWithValue(f::BoundedList<f::Log>(1000))}, sched);
  DeveloperToolsModel model(c, true);
  int modeChanges = 0;
  QObject::connect(&model, &DeveloperToolsModel::developerModeChanged, [&] { ++modeChanges; });
  EXPECT_FALSE(model.developerMode());
  model.setDeveloperMode(true);
  EXPECT_TRUE(model.developerMode());
  EXPECT_TRUE(c.read(state::appSettingProvider).developerMode);
  EXPECT_EQ(modeChanges, 1);

  // Without the shell's tools: nothing runs.
  auto& hub = DeveloperHub::instance();
  // A known key with no function installed is refused in the same way as an unknown key.
  EXPECT_FALSE(model.run("crashTest"));
  EXPECT_FALSE(model.run("pruneCache"));
  EXPECT_FALSE(model.run("nothing"));

  int crashes = 0;
  // A coroutine lambda does not copy its captures into the coroutine frame, so the lambda itself,
  // kept in the hub, has to outlive the task.
  hub.crashCore = [&]() -> QCoro::Task<krav::Result<bool>> {
    ++crashes;
    co_return true;
  };
  hub.pruneCache = []() -> QCoro::Task<krav::Status> { co_return krav::Error::New("remove 7.yaml: denied"); };
  QStringList ended;
  QObject::connect(&model, &DeveloperToolsModel::toolEnded,
                   [&](const QString& key, const QString& failure) { ended << key << failure; });
  EXPECT_TRUE(model.run("crashTest"));
  // QCoro tasks start at once and these have nothing to wait for, so the results can be checked
  // without running the event loop.
  EXPECT_EQ(crashes, 1);
  // The return value says that the tool was started. Its failure arrives separately through
  // toolEnded, and the crash tool before it added nothing to the list.
  EXPECT_TRUE(model.run("pruneCache"));
  EXPECT_EQ(ended, (QStringList{"pruneCache", "remove 7.yaml: denied"}));
  EXPECT_TRUE(model.run("logsTest"));
  EXPECT_EQ(c.read(state::logsProvider).list().size(), 1000u);
  // The hub is shared by the whole process and crashCore refers to a local counter, so it is
  // emptied before that counter goes. The checks above are EXPECTs, which let a failed test reach
  // this line.
  hub = {};
}

}  // namespace
}  // namespace tarvix::pages::developer
