// The tools page's rows over a real container: no overflow items starts
// with "Settings"; developer mode adds "Other" at the end and takes it
// away again; an overflow item without a description has no subtitle;
// other settings changes do not rebuild the page.
#include "pages/tools/tools_qml.hpp"
#include "state/layout.hpp"
#include "state/runtime.hpp"
#include "state/settings_notifiers.hpp"

#include <QtCore/QCoreApplication>
#include <QtTest/QAbstractItemModelTester>
#include <gtest/gtest.h>

namespace tarvix::pages::tools {
namespace {

namespace f = foundation;

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "tools_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                             : new QCoreApplication(argc, argv);
  return *a;
}

std::vector<std::string> keys(const std::vector<ToolsRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

const std::vector<std::string> kSettings = {"settings",    "theme",      "backupAndRestore", "hotkeyManagement",
                                            "loopback",    "basicConfig", "advancedConfig",  "application"};

TEST(ToolsRows, SettingsFirstWithoutOverflowAndOtherOnlyForDevelopers) {
  EXPECT_EQ(keys(toolsRows({}, false)), kSettings);
  auto withDev = kSettings;
  withDev.push_back("other");
  withDev.push_back("developerMode");
  EXPECT_EQ(keys(toolsRows({}, true)), withDev);
  auto rows = toolsRows({}, true);
  EXPECT_EQ(rows.back().subtitleKey, "");  // developer mode has no subtitle
  EXPECT_EQ(rows[1].subtitleKey, "themeDesc");
  EXPECT_EQ(rows[4].subtitleKey, "loopbackDesc");
}

TEST(ToolsRows, OverflowItemsComeFirstInOrder) {
  f::NavigationItem logs{.icon = "article", .label = f::PageLabel::logs, .description = "logsDesc", .builder = "LogsPage"};
  f::NavigationItem res{.icon = "folder", .label = f::PageLabel::resources, .description = std::nullopt,
                        .builder = "ResourcesPage"};
  auto rows = toolsRows({logs, res}, false);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].type, ToolsRow::Type::overflow);
  EXPECT_EQ(rows[0].titleKey, "logs");
  EXPECT_EQ(rows[0].subtitleKey, "logsDesc");
  EXPECT_EQ(rows[1].titleKey, "resources");
  EXPECT_EQ(rows[1].subtitleKey, "");  // title only
  // The Resources page is in the app (Tarvix.Pages.Resources).
  EXPECT_EQ(rows[1].source, "qrc:/qt/qml/Tarvix/Pages/Resources/ResourcesPage.qml");
  EXPECT_EQ(rows[2].key, "settings");
  // A page not in the app opens the placeholder.
  f::NavigationItem missing{.icon = "folder", .label = f::PageLabel::requests, .description = std::nullopt,
                            .builder = "NoSuchPage"};
  auto placeholder = toolsRows({missing}, false);
  ASSERT_GE(placeholder.size(), 1u);
  EXPECT_EQ(placeholder[0].source, "qrc:/qt/qml/Tarvix/Shell/qml/home/PlaceholderPage.qml");
}

TEST(ToolsPageModel, RebuildsOnDeveloperModeAndLanguageOnly) {
  app();
  auto s = std::make_shared<state::ManualScheduler>();
  state::Container c{{}, s};
  // A wide view: every page fits the rail, nothing overflows.
  c.notifier(state::viewSizeProvider).setState(f::Size{.width = 1200, .height = 800});
  ToolsPageModel model(c);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const int first = model.builds();
  auto& settings = c.notifier(state::appSettingProvider);
  settings.updateState([](f::AppSettingProps p) {
    p.developerMode = true;
    return p;
  });
  EXPECT_EQ(model.builds(), first + 1);
  EXPECT_EQ(keys(model.rows()).back(), "developerMode");
  EXPECT_EQ(model.data(model.index(model.rowCount() - 2), ToolsPageModel::TypeRole).toString(), "title");
  settings.updateState([](f::AppSettingProps p) {
    p.locale = "ja";
    return p;
  });
  EXPECT_EQ(model.builds(), first + 2);
  settings.updateState([](f::AppSettingProps p) {
    p.onlyStatisticsProxy = !p.onlyStatisticsProxy;
    return p;
  });
  EXPECT_EQ(model.builds(), first + 2);  // not one of the two fields
  settings.updateState([](f::AppSettingProps p) {
    p.developerMode = false;
    return p;
  });
  EXPECT_EQ(keys(model.rows()).back(), "application");
}

}  // namespace
}  // namespace tarvix::pages::tools
