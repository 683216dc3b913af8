// The helper's process layer: starting the verified core with piped output,
// asking for its exit without waiting, killing it and waiting a bounded time.
#pragma once

#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krav::helper::platform {

// "<system message> (os error <code>)", the way system errors read in the
// helper's replies and logs.
std::string os_error_text(int code);

// The helper's own executable; empty when it cannot be found.
std::filesystem::path self_executable();

class ChildProcess {
 public:
  // Starts the program behind exec_fd (a file the caller opened and
  // verified) with argv; its standard output and standard error are new
  // pipes, whose read ends out_fd/err_fd the caller takes over. Standard
  // input, environment and working folder are the helper's. Executing the
  // descriptor, not the path, means a file swapped in after the check is
  // never the one that runs.
  static Result<std::unique_ptr<ChildProcess>> Spawn(int exec_fd, const std::vector<std::string>& argv,
                                                    int& out_fd, int& err_fd);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal for a signal),
  // none while it runs.
  Result<std::optional<int32_t>> try_wait();
  // Sends signal unless the process was already reaped.
  void terminate(int signal);
  // Waits at most limit for the end; true when it ended.
  bool wait_for(std::chrono::milliseconds limit);
  // Leaves an unreaped process to a background waiter.
  void release_to_reaper();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int32_t> exit_code_;
};

}  // namespace krav::helper::platform
