// Watches one file for changes (inotify on its folder, so a file that is
// replaced by a rename or made later is seen too). A burst of events is
// reported once, after the file has been quiet for the settling delay.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace krav::component::resource {

class FileWatcher {
 public:
  using Callback = std::function<void()>;
  static constexpr std::chrono::milliseconds kSettle{100};

  // Watches the file's folder; reports nothing before Start.
  static Result<std::unique_ptr<FileWatcher>> New(std::string path, Callback onChange,
                                                  std::chrono::milliseconds settle = kSettle);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Begins reporting, on a task of its own.
  Status Start();
  // Stops reporting; a callback running now may still finish.
  void Close();

  struct State;

 private:
  explicit FileWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace krav::component::resource
