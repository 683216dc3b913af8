// The one core the helper owns: started only from the verified file next to
// the helper, its output kept in the in-memory log, killed on `stop`, before
// every new start and when the service stops.
#pragma once

#include "service/hub/log.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace krav::helper {

namespace platform {
class ChildProcess;
}

// The body of `start`: "arg" is the app's port in decimal.
struct StartParams {
  std::string arg;
};

struct SupervisorOptions {
  // The core next to the helper; empty when the helper's own path is unknown.
  std::filesystem::path core_file;
  // EXPECTED_CORE_SHA256: 64 lowercase hexadecimal digits.
  std::string expected_digest;
  // How long a killed core is waited for before it is left to a background
  // waiter, so that no request and no service stop hangs on it.
  std::chrono::milliseconds kill_wait{5000};
  // The signal that ends the core; tests pass 0 to see the bounded wait.
  int kill_signal = SIGKILL;
};

// The port in "arg": Unicode white space trimmed, an optional "+", digits,
// 1 to 65535; none otherwise.
std::optional<uint16_t> parse_core_port(std::string_view arg);

// The file's SHA-256 as 64 lowercase hexadecimal digits; "" when it cannot
// be read.
std::string sha256_file(const std::filesystem::path& path);
std::string sha256_fd(int fd);

// Whether text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

class CoreSupervisor {
 public:
  CoreSupervisor(SupervisorOptions options, std::shared_ptr<HelperLog> log);
  ~CoreSupervisor();
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  const std::string& expected_digest() const { return options_.expected_digest; }

  // "" when the core was started; otherwise the reason.
  std::string start_core(const StartParams& params);
  void kill_core();
  // The status line and the in-memory log.
  std::string core_logs();

 private:
  SupervisorOptions options_;
  std::shared_ptr<HelperLog> log_;
  // Held across a whole start (kill of the old core, spawn of the new), so
  // overlapping starts can never leave a running core outside the slot.
  std::mutex start_mu_;
  std::mutex core_child_mu_;  // CORE_CHILD; taken before the log's lock, never after
  std::unique_ptr<platform::ChildProcess> core_child_;
};

// Reads one output pipe of the core into the log, line by line; ends at the
// end of the stream, an error or a line that is not UTF-8.
void read_core_output(std::string label, int fd, std::shared_ptr<HelperLog> log);

}  // namespace krav::helper
