// Shared by the rule-set and provider tests: log capture.
#pragma once

#include "common/log/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace krav::rules::testing {

// Collects console log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so it must stay where it is; that is why copying is
    // deleted below. The lock lets lines arrive from other threads.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while the mutex and lines still
  // exist.
  ~LogCapture() { log::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Has(std::string_view text) const {
    std::lock_guard l(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [text](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace krav::rules::testing
