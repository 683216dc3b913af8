// Where the app's files live. The folders come from a folder service (the
// platform's standard folders, or fixed folders in tests), each looked up
// once per process; every file name of the app is derived from them here.
// The home folder is also the core's home directory.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::foundation {

class FolderService {
 public:
  virtual ~FolderService() = default;
  // The app's application-support folder: on Windows the roaming
  // application data folder, on Linux the XDG data folder, followed by the
  // company and the product name.
  virtual krav::Result<std::string> applicationSupport() = 0;
  virtual krav::Result<std::string> downloads() = 0;
  virtual krav::Result<std::string> temporary() = 0;
};

// The platform's folders, through QStandardPaths.
std::unique_ptr<FolderService> platformFolders();

class AppPaths {
 public:
  explicit AppPaths(std::unique_ptr<FolderService> folders);

  // The paths of the process, over the platform's folders.
  static AppPaths& instance();

  // The home folder, created with its parents when missing (unless its path
  // is 261 characters or longer).
  krav::Result<std::string> homeDirPath();
  krav::Result<std::string> databasePath();
  krav::Result<std::string> configYamlPath();
  krav::Result<std::string> profilesDirPath();
  krav::Result<std::string> profilePath(std::int64_t id);
  krav::Result<std::string> profilePath(std::string_view id);
  krav::Result<std::string> scriptsDirPath();
  krav::Result<std::string> scriptPath(std::int64_t id);
  krav::Result<std::string> scriptPath(std::string_view id);
  // home/logs, created when missing.
  krav::Result<std::string> logsDirectory();
  // A fresh name in the temporary folder ("temp" + uniqueId); not created.
  krav::Result<std::string> tempFilePath();
  krav::Result<std::string> downloadDirPath();

 private:
  struct Lookup {
    std::once_flag once;
    std::optional<krav::Result<std::string>> result;
  };
  krav::Result<std::string> home();
  krav::Result<std::string> underHome(std::string_view name);

  std::unique_ptr<FolderService> folders_;
  Lookup home_, downloads_, temporary_;
};

}  // namespace tarvix::foundation
