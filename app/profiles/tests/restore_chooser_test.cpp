// The restore options dialog's answer as the restore's option: the table
// of answers, the chooser that waits for a dialog answering later, and a
// restore through it. "Restore configuration files only" leaves every
// setting as it was and brings the profiles; a dismissed dialog restores
// nothing.
#include "profiles/restore_options.hpp"
#include "profiles/tests/backup_testing.hpp"

#include <QtCore/QTimer>

namespace tarvix::profiles {
namespace {

using namespace backuptesting;

// A dialog that answers `result` a moment after it was shown.
ShowRestoreOptions answering(QVariant result) {
  return [result](std::function<void(QVariant)> done) {
    QTimer::singleShot(20, [done, result] {
      done(result);
      done(QString("all"));  // a second answer is ignored
    });
  };
}

TEST(RestoreChooser, TheDialogsAnswerIsTheOption) {
  Home home(1);
  struct Case {
    QVariant result;
    std::optional<RestoreOption> option;
  } cases[] = {{QString("onlyProfiles"), RestoreOption::onlyProfiles},
               {QString("all"), RestoreOption::all},
               {QVariant(), std::nullopt},
               {QString("everything"), std::nullopt},
               {1, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(restoreOptionOf(c.result), c.option);
    EXPECT_EQ(restoreOptionChooser(answering(c.result))(), c.option);
  }
  EXPECT_EQ(restoreOptionChooser({})(), std::nullopt);
}

TEST(RestoreChooser, OnlyConfigurationFilesLeaveTheSettingsAndADismissRestoresNothing) {
  // The archive: two profiles and settings of its own.
  auto a = std::make_unique<Home>(1);
  a->addProfile(11, "", "mixed-port: 1\n");
  a->addProfile(12, "", "mixed-port: 2\n");
  a->h.container.notifier(state::appSettingProvider).updateState([](auto s) {
    return s.with(&f::AppSettingProps::developerMode, true);
  });
  a->h.container.notifier(state::davSettingProvider).setState(
      f::DAVProps{.uri = "http://dav.archive/", .user = "a", .password = "archived", .fileName = "a.zip"});
  ASSERT_TRUE(a->settled());
  auto built = a->h.run(a->backups().buildBackupArchive());
  ASSERT_TRUE(built && *built);

  // This home's own settings.
  auto b = std::make_unique<Home>(1);
  b->h.container.notifier(state::davSettingProvider).setState(
      f::DAVProps{.uri = "http://dav.here/", .user = "b", .password = "mine", .fileName = "b.zip"});
  b->h.container.notifier(state::overrideDnsProvider).setState(true);
  ASSERT_TRUE(b->settled());
  const auto settingsBefore = b->h.container.read(state::appSettingProvider);
  const auto patchBefore = b->h.container.read(state::patchVortaConfigProvider);
  const std::string picked = **built;

  // Dismissed: nothing restored, no file asked for.
  bool asked = false;
  auto dismissed = b->h.run(b->backups().restoreFromFile(b->h.notices, restoreOptionChooser(answering(QVariant())),
                                                         [&] {
                                                           asked = true;
                                                           return std::optional<std::string>(picked);
                                                         }));
  ASSERT_TRUE(dismissed);
  EXPECT_FALSE(*dismissed);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(b->rows().profiles.empty());

  auto restored = b->h.run(b->backups().restoreFromFile(
      b->h.notices, restoreOptionChooser(answering(QString("onlyProfiles"))),
      [&] { return std::optional<std::string>(picked); }));
  ASSERT_TRUE(restored && *restored) << ::testing::PrintToString(b->h.notices.dialogs);
  EXPECT_EQ(b->rows().profiles.size(), 2u);
  auto& c = b->h.container;
  EXPECT_EQ(c.read(state::appSettingProvider), settingsBefore);
  EXPECT_FALSE(c.read(state::appSettingProvider).developerMode);
  EXPECT_EQ(c.read(state::patchVortaConfigProvider), patchBefore);
  EXPECT_TRUE(c.read(state::overrideDnsProvider));
  auto dav = c.read(state::davSettingProvider);
  ASSERT_TRUE(dav);
  EXPECT_EQ(dav->uri, "http://dav.here/");
  EXPECT_EQ(dav->password.reveal(), "mine");
}

}  // namespace
}  // namespace tarvix::profiles
