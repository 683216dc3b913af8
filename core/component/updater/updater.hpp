// The geodata and dashboard updaters, as far as the configuration apply
// sets them: the automatic-update settings of the geodata files and the
// dashboard folder with its automatic download. Fetching the databases
// and the dashboard archive belongs to the updater subsystem that comes
// later; here the dashboard download reports that it is not built yet.
#pragma once

#include "common/async.hpp"
#include "common/result.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace krav::component::updater {

// The geodata updater's automatic-update switch and interval in hours.
struct AutoUpdateSettings {
  bool Enable = false;
  int IntervalHours = 24;
};
void SetAutoUpdateSettings(AutoUpdateSettings settings);
AutoUpdateSettings GetAutoUpdateSettings();

// The dashboard folder and where its archive comes from.
class UIUpdater {
 public:
  UIUpdater(std::string dir, std::string url, bool autoDownload)
      : dir_(std::move(dir)), url_(std::move(url)), autoDownload_(autoDownload) {}

  // With automatic download on: a folder that already holds entries logs
  // "UI already exists, skip downloading"; otherwise the download is
  // started, on the caller's task.
  void AutoDownloadUI();
  // Downloads and installs the dashboard files now.
  awaitable<Status> DownloadUI();

  const std::string& Dir() const { return dir_; }
  const std::string& Url() const { return url_; }
  bool AutoDownload() const { return autoDownload_; }

 private:
  std::mutex mu_;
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

// Updates every geo database now; fails at once while another update runs.
awaitable<Status> UpdateGeoDatabases();

// Replaces the core executable at path by the latest release of channel
// ("alpha" or "release"; empty: by the running version).
class CoreUpdater {
 public:
  static awaitable<Status> Update(std::string executable, std::string channel, bool force);
};

}  // namespace krav::component::updater
