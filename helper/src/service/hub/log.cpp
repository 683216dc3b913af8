/*
 * Stamps messages with epoch milliseconds and stores them in a bounded in-memory queue, shared
 * under a mutex, or in a file opened, appended to and closed for each line.
 */
#include "service/hub/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krav::helper {

uint64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Unclamped, a time 1 ms before the epoch would wrap to 18446744073709551615.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t now_millis() { return millis_since_epoch(std::chrono::system_clock::now()); }

void HelperLog::log_memory(std::string message) {
  // Stamped before the lock is taken, so lines from two threads can be stored slightly out of time
  // order.
  std::string line = fmt::format("{} {}", now_millis(), message);
  std::lock_guard l(mu_);
  while (log_lines_.size() >= LOG_CAPACITY) log_lines_.pop_front();
  log_lines_.push_back(std::move(line));
}

void HelperLog::log_file(const std::string& message) {
  if (file_.empty()) return;
  const char* path = file_.c_str();
  struct stat st {};
  // lstat: a link is judged (and removed) as itself, never its target.
  if (::lstat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) > LOG_FILE_LIMIT) ::unlink(path);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = fmt::format("{} {}\n", now_millis(), message);
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line; an error drops the rest silently.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> HelperLog::lines() const {
  std::lock_guard l(mu_);
  return {log_lines_.begin(), log_lines_.end()};
}

}  // namespace krav::helper
