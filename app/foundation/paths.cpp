/*
 * Builds the app's file paths as text from three base folders that a FolderService supplies. Each
 * base is looked up on first use under its own once_flag, and the outcome is kept as long as the
 * AppPaths object lives. Paths below the home folder go through underHome and home, so the first
 * request for one also tries to create that folder. Failures travel back to the caller as
 * krav::Result errors.
 */
#include "foundation/paths.hpp"

#include "foundation/app_info.hpp"
#include "foundation/helpers.hpp"

#include <QDir>
#include <QtGlobal>
#include <QStandardPaths>
#include <QString>

#include <filesystem>

namespace tarvix::foundation {

namespace fs = std::filesystem;

namespace {

// A text id names one file inside its folder: no separators, no "..".
krav::Status checkFileId(std::string_view id) {
  // The colon is refused too, because on Windows it can mark a drive or an alternate stream: "12"
  // passes, "a/b" and "C:x" fail.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\:") != std::string_view::npos)
    return krav::errorf("invalid file id: {}", id);
  return {};
}

// The name must be relative: the path operator / lets an absolute right side replace dir instead
// of extending it.
std::string join(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / fs::path(name)).string();
}

krav::Result<std::string> standardFolder(QStandardPaths::StandardLocation location,
                                         std::string_view what) {
  QString dir = QStandardPaths::writableLocation(location);
  if (dir.isEmpty()) return krav::errorf("the platform gives no {} folder", what);
  return QDir::toNativeSeparators(QDir::cleanPath(dir)).toStdString();
}

class PlatformFolders final : public FolderService {
 public:
  krav::Result<std::string> applicationSupport() override {
#ifdef _WIN32
    // The roaming application data folder.
    QString roaming = qEnvironmentVariable("APPDATA");
    if (roaming.isEmpty()) return krav::errorf("the platform gives no application data folder");
    std::string base = QDir::toNativeSeparators(QDir::cleanPath(roaming)).toStdString();
#else
    auto found = standardFolder(QStandardPaths::GenericDataLocation, "application data");
    if (!found) return found;
    std::string base = *found;
#endif
    return join(join(base, kCompanyName), kProductName);
  }
  krav::Result<std::string> downloads() override {
    return standardFolder(QStandardPaths::DownloadLocation, "downloads");
  }
  krav::Result<std::string> temporary() override {
    return standardFolder(QStandardPaths::TempLocation, "temporary");
  }
};

}  // namespace

std::unique_ptr<FolderService> platformFolders() { return std::make_unique<PlatformFolders>(); }

// Takes ownership of the service, which must not be null since the lookups dereference it. No
// folder is looked up until a path is asked for.
AppPaths::AppPaths(std::unique_ptr<FolderService> folders) : folders_(std::move(folders)) {}

AppPaths& AppPaths::instance() {
  // Never destroyed: the database's worker thread may still ask for a path
  // while the process runs its exit handlers.
  static AppPaths& paths = *new AppPaths(platformFolders());
  return paths;
}

krav::Result<std::string> AppPaths::home() {
  // Threads that arrive during the first lookup wait for it and then read the same stored result.
  // A failure is stored as well, so later calls return it without a retry.
  std::call_once(home_.once, [this] {
    auto dir = folders_->applicationSupport();
    // The size counts bytes: a path of 260 is created, one of 261 is returned without an attempt
    // to create it.
    if (dir && dir->size() < 261) {
      std::error_code ec;
      fs::create_directories(*dir, ec);
      if (ec) dir = krav::errorf("cannot create the folder {}: {}", *dir, ec.message());
    }
    home_.result = std::move(dir);
  });
  return *home_.result;
}

krav::Result<std::string> AppPaths::underHome(std::string_view name) {
  auto h = home();
  if (!h) return h;
  return join(*h, name);
}

krav::Result<std::string> AppPaths::homeDirPath() { return home(); }
krav::Result<std::string> AppPaths::databasePath() { return underHome("database.sqlite"); }
krav::Result<std::string> AppPaths::configYamlPath() { return underHome("config.yaml"); }
krav::Result<std::string> AppPaths::profilesDirPath() { return underHome("profiles"); }
krav::Result<std::string> AppPaths::scriptsDirPath() { return underHome("scripts"); }

krav::Result<std::string> AppPaths::profilePath(std::int64_t id) {
  return profilePath(std::to_string(id));
}
krav::Result<std::string> AppPaths::profilePath(std::string_view id) {
  // Checked before the folder lookup, so a bad id fails without touching the disk.
  if (auto st = checkFileId(id); !st) return st.error();
  auto dir = profilesDirPath();
  if (!dir) return dir;
  // Builds the path only; unlike logsDirectory, this creates neither the folder nor the file.
  return join(*dir, std::string(id) + ".yaml");
}

krav::Result<std::string> AppPaths::scriptPath(std::int64_t id) {
  return scriptPath(std::to_string(id));
}
krav::Result<std::string> AppPaths::scriptPath(std::string_view id) {
  if (auto st = checkFileId(id); !st) return st.error();
  auto dir = scriptsDirPath();
  if (!dir) return dir;
  return join(*dir, std::string(id) + ".js");
}

krav::Result<std::string> AppPaths::logsDirectory() {
  auto dir = underHome("logs");
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return krav::errorf("cannot create the folder {}: {}", *dir, ec.message());
  return dir;
}

krav::Result<std::string> AppPaths::tempFilePath() {
  // Only the folder is kept between calls; the file name is made anew each time.
  std::call_once(temporary_.once, [this] { temporary_.result = folders_->temporary(); });
  // The first * opens the optional, which call_once has filled by now; a second one opens the
  // Result.
  if (!*temporary_.result) return *temporary_.result;
  return join(**temporary_.result, "temp" + uniqueId());
}

krav::Result<std::string> AppPaths::downloadDirPath() {
  std::call_once(downloads_.once, [this] { downloads_.result = folders_->downloads(); });
  return *downloads_.result;
}

}  // namespace tarvix::foundation
