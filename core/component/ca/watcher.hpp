// Watching files for changes (inotify on Linux).
//
// The directories of the files are watched, so a file that an editor or a
// renewal tool replaces by a rename is still seen. Changes are reported on
// the blocking pool, so the callback may read files.
#pragma once

#include "common/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::ca {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Idempotent; no callback starts after it returns.
  virtual void Close() = 0;
};
using FileWatcherPtr = std::shared_ptr<FileWatcher>;

// Calls onChange after every change (write, replace, removal) of one of
// paths. Changes close together may be reported once.
Result<FileWatcherPtr> NewFileWatcher(std::vector<std::string> paths, std::function<void()> onChange);

}  // namespace krav::component::ca
