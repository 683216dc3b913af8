// The helper's two logs: the in-memory lines about the core that the `logs`
// route returns, and helper.log next to the helper for the service's own
// troubles. Both stamp each line with milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace krav::helper {

inline constexpr size_t LOG_CAPACITY = 500;
inline constexpr uint64_t LOG_FILE_LIMIT = 262144;

// Milliseconds since 1970-01-01 UTC; 0 for a time before it.
uint64_t millis_since_epoch(std::chrono::system_clock::time_point t);
uint64_t now_millis();

class HelperLog {
 public:
  // file: the path of helper.log; empty keeps no file.
  explicit HelperLog(std::filesystem::path file) : file_(std::move(file)) {}
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  // Appends a stamped line to the in-memory log, dropping the oldest beyond
  // LOG_CAPACITY.
  void log_memory(std::string message);
  // Appends a stamped line to helper.log; never fails visibly. The file is
  // opened without following a link, so the service's rights cannot be
  // turned against another file.
  void log_file(const std::string& message);

  // The in-memory lines, oldest first.
  std::vector<std::string> lines() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;  // guards log_lines_
  std::deque<std::string> log_lines_;
};

}  // namespace krav::helper
