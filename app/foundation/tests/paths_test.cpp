#include "foundation/paths.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tarvix::foundation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fixed folders under a test's temporary folder; counts the look-ups.
class FixedFolders final : public FolderService {
 public:
  FixedFolders(std::string home, std::string downloads, std::string temporary, int* lookups)
      : home_(std::move(home)), downloads_(std::move(downloads)), temporary_(std::move(temporary)),
        lookups_(lookups) {}
  krav::Result<std::string> applicationSupport() override { return count(home_); }
  krav::Result<std::string> downloads() override { return count(downloads_); }
  krav::Result<std::string> temporary() override { return count(temporary_); }

 private:
  krav::Result<std::string> count(const std::string& dir) {
    ++*lookups_;
    if (dir.empty()) return krav::errorf("no folder");
    return dir;
  }
  std::string home_, downloads_, temporary_;
  int* lookups_;
};

TEST(AppPathsTest, DerivedPathsUnderTheHomeFolder) {
  TempDir dir;
  int lookups = 0;
  std::string home = dir.str("data/Tarvix/Tessarvind");
  AppPaths paths(std::make_unique<FixedFolders>(home, dir.str("dl"), dir.str("tmp"), &lookups));
  fs::path h(home);
  const std::pair<krav::Result<std::string>, fs::path> cases[] = {
      {paths.homeDirPath(), h},
      {paths.databasePath(), h / "database.sqlite"},
      {paths.configYamlPath(), h / "config.yaml"},
      {paths.profilesDirPath(), h / "profiles"},
      {paths.profilePath(42), h / "profiles" / "42.yaml"},
      {paths.profilePath("7"), h / "profiles" / "7.yaml"},
      {paths.scriptsDirPath(), h / "scripts"},
      {paths.scriptPath(7), h / "scripts" / "7.js"},
      {paths.logsDirectory(), h / "logs"},
      {paths.downloadDirPath(), fs::path(dir.str("dl"))},
  };
  for (const auto& [got, expected] : cases) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(fs::path(*got), expected);
  }
  // The home look-up made the home folder; only the logs folder is made
  // besides it.
  EXPECT_TRUE(fs::is_directory(h));
  EXPECT_TRUE(fs::is_directory(h / "logs"));
  EXPECT_FALSE(fs::exists(h / "profiles"));
  EXPECT_EQ(lookups, 2);  // home and downloads, once each
  EXPECT_TRUE(paths.logsDirectory().ok());  // found again
  EXPECT_EQ(lookups, 2);

  EXPECT_FALSE(paths.profilePath("../escape").ok());
  EXPECT_FALSE(paths.scriptPath("a/b").ok());
}

TEST(AppPathsTest, TemporaryNamesAreFreshAndNotCreated) {
  TempDir dir;
  int lookups = 0;
  AppPaths paths(std::make_unique<FixedFolders>(dir.str("home"), dir.str("dl"), dir.str(), &lookups));
  auto a = paths.tempFilePath(), b = paths.tempFilePath();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fs::path(*a).parent_path(), dir.path());
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("temp"));
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(*b));
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE(fs::exists(dir.str("home")));  // the home look-up never ran
}

TEST(AppPathsTest, MissingPlatformFolderFailsItsPaths) {
  int lookups = 0;
  AppPaths paths(std::make_unique<FixedFolders>("", "", "", &lookups));
  EXPECT_FALSE(paths.databasePath().ok());
  EXPECT_FALSE(paths.logsDirectory().ok());
  EXPECT_FALSE(paths.tempFilePath().ok());
  EXPECT_EQ(lookups, 2);
}

TEST(AppPathsTest, PlatformFoldersFollowXdg) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.str("xdg").c_str(), 1);
  AppPaths paths(platformFolders());
  auto home = paths.homeDirPath();
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(home.ok()) << home.error().Message();
  EXPECT_EQ(fs::path(*home), dir.path() / "xdg" / "Tarvix" / "Tessarvind");
  EXPECT_TRUE(fs::is_directory(*home));
}

}  // namespace
}  // namespace tarvix::foundation
