// The updaters: the four geo databases, the external dashboard and the core
// executable. Each one downloads to a temporary file or folder beside what
// it replaces, checks the download there and only then puts it in place,
// so a bad download never replaces a good copy.
#pragma once

#include "common/async.hpp"
#include "common/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace krav::component::updater {

// The geodata updater's automatic-update switch and interval in hours
// (stored and reported; nothing starts a timer from them).
struct AutoUpdateSettings {
  bool Enable = false;
  int IntervalHours = 24;
};
void SetAutoUpdateSettings(AutoUpdateSettings settings);
AutoUpdateSettings GetAutoUpdateSettings();

// ---- geo databases ----------------------------------------------------------
// One database from its geox-url location into its file in the home
// directory: unchanged content (same digest, or 304 to the stored entity
// tag) writes nothing; a new copy is verified (MMDB opened, a data file's
// "cn" list loaded) before it replaces the file, then the readers are
// reopened or the matcher caches emptied.
awaitable<Error> UpdateMMDB();
awaitable<Error> UpdateASN();
awaitable<Error> UpdateGeoIp();
awaitable<Error> UpdateGeoSite();
// The same into a given file (its folder must exist); a name that matches
// a file there ignoring case is written under the spelling on disk.
awaitable<Error> UpdateMMDBWithPath(std::string path);
awaitable<Error> UpdateASNWithPath(std::string path);
awaitable<Error> UpdateGeoIpWithPath(std::string path);
awaitable<Error> UpdateGeoSiteWithPath(std::string path);
// Every database a rule or filter uses, concurrently; while one such run
// is going on, another fails at once with "GEO database is updating, skip".
awaitable<Error> UpdateGeoDatabases();

// ---- the external dashboard -------------------------------------------------
class UIUpdater {
 public:
  UIUpdater(std::string dir, std::string url, bool autoDownload)
      : dir_(std::move(dir)), url_(std::move(url)), autoDownload_(autoDownload) {}

  // With automatic download on: a folder that already holds entries logs
  // "UI already exists, skip downloading"; otherwise the dashboard is
  // downloaded, and a failure is only logged.
  awaitable<void> AutoDownloadUI();
  // Downloads the archive, unpacks it beside the folder and swaps it in.
  awaitable<Error> DownloadUI();

  const std::string& Dir() const { return dir_; }
  const std::string& Url() const { return url_; }
  bool AutoDownload() const { return autoDownload_; }

 private:
  awaitable<Error> downloadUI();

  AsyncMutex mu_;
  std::string dir_;
  std::string url_;
  bool autoDownload_;
};
using UIUpdaterPtr = std::shared_ptr<UIUpdater>;

// The folder is path resolved against the home directory, or the home
// directory's "ui" when path is empty, with name appended when given;
// automatic download is on when path or name is given.
UIUpdaterPtr NewUiUpdater(const std::string& path, const std::string& url, const std::string& name);

// The process-wide dashboard updater; null before the first apply.
void SetDefaultUiUpdater(UIUpdaterPtr updater);
UIUpdaterPtr DefaultUiUpdater();

// ---- the core executable ----------------------------------------------------
struct CoreUpdaterSettings {
  // The download folders of the two channels (ending in "/"): the version
  // text is "version.txt" there, the package and its ".sig" beside it.
  std::string ReleaseURL;
  std::string AlphaURL;
  // The release signing key: Ed25519, 32 bytes as 64 hexadecimal digits.
  // Without it no update is installed.
  std::string PublicKey;
};

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterSettings settings);

  // Replaces the executable at currentExePath with the latest release of
  // channel ("alpha" or "release", any case; otherwise by the running
  // version); the running process goes on with the old code. The previous
  // executable stays in "yuld-backup" beside it.
  awaitable<Error> Update(std::string currentExePath, std::string channel, bool force);

  // "pardex-linux-amd64-v1": the operating system, processor and the
  // processor level the build targets (or the level given).
  static std::string BaseName();
  static std::string BaseName(std::string_view level);

 private:
  AsyncMutex mu_;
  CoreUpdaterSettings settings_;
};

// The process-wide one, with the settings the build carries.
CoreUpdater& DefaultCoreUpdater();

}  // namespace krav::component::updater
