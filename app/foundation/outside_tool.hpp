// Outside programs the app runs (gsettings, kwriteconfig5, dbus-send,
// xdg-open): always an argument vector, never a shell line, bounded in time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarvix::foundation {

struct ToolRun {
  bool started = false;   // false: the program is missing or not runnable
  bool timedOut = false;  // ended by us after the limit
  int exitCode = -1;
  std::string out;
  std::string err;
  bool ok() const { return started && !timedOut && exitCode == 0; }
  // "gsettings: exit code 1: <stderr>" and the like.
  std::string failure(const std::string& program) const;
};

inline constexpr std::chrono::milliseconds kToolLimit{5000};

// Runs argv[0] with the rest as its arguments (searched on PATH); blocks
// the calling thread. Output is capped at 64 KiB a stream.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kToolLimit);

}  // namespace tarvix::foundation
