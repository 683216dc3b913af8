// Test support: the log lines a test caused.
#pragma once

#include "common/log/log.hpp"

#include <string_view>
#include <vector>

namespace krav::testsupport {

// The log lines since construction or the last Clear.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  // A copy would unsubscribe the same subscription twice.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Moves what is pending into events_ and returns a copy of everything gathered, so repeated
  // calls do not lose lines.
  std::vector<log::Event> Events() {
    while (auto e = sub_->TryPop()) events_.push_back(std::move(*e));
    return events_;
  }
  void Clear() {
    // Drains the subscription first; otherwise lines logged before the Clear would turn up in the
    // next Events.
    Events();
    events_.clear();
  }
  // Counts matching lines at exactly this level, not above it.
  int Count(std::string_view needle, log::LogLevel level) {
    int n = 0;
    for (const auto& e : Events())
      if (e.LogLevel == level && e.Payload.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool Has(std::string_view needle) {
    for (const auto& e : Events())
      if (e.Payload.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  log::EventSubscription sub_;
  std::vector<log::Event> events_;
};

}  // namespace krav::testsupport
