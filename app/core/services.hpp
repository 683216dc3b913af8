// What the core controller needs of the rest of the app, as small
// interfaces: the messages and dialogs of the shared widgets, the reporter
// of errors that nothing else catches, the device key for the file codec,
// and the bundle of these with the state container and the log.
#pragma once

#include "common/result.hpp"
#include "foundation/logging.hpp"
#include "foundation/paths.hpp"
#include "state/secret_store.hpp"
#include "state/state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::core {

// The shared widgets' messages (the shell installs the real ones).
class Notices {
 public:
  virtual ~Notices() = default;
  // An in-app message in the navigator's current context; empty shows none.
  virtual void notifyMessage(std::string_view text) = 0;
  // An in-app message in the message area of the current page.
  virtual void showMessage(std::string_view text) = 0;
  // The common message dialog with a confirm button only.
  virtual void showMessageDialog(std::string_view title, std::string_view text) = 0;
};

// Errors that would otherwise be lost: bad lines from the core and the
// like. The shell's framework-error hook joins it later; until then it
// writes the error log line.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void report(std::string_view area, const krav::Error& error) = 0;
};

// Writes "[<area>] <error>" as an error line of the app log.
class LogErrorReporter final : public ErrorReporter {
 public:
  explicit LogErrorReporter(foundation::AppLogger& logger) : logger_(logger) {}
  void report(std::string_view area, const krav::Error& error) override;

 private:
  foundation::AppLogger& logger_;
};

// The device key of this process, for the encrypted file codec: set by the
// core initialisation, read by the codec.
class DeviceKeyHolder {
 public:
  using Key = std::array<std::uint8_t, 32>;
  void set(const Key& key) { key_ = key; }
  const std::optional<Key>& key() const { return key_; }

 private:
  std::optional<Key> key_;
};

// The services of one controller. Everything runs on the interface thread.
struct CoreServices {
  state::Container& container;
  foundation::AppLogger& logger;
  Notices& notices;
  ErrorReporter& errors;
  state::SecretStore& secrets;
  DeviceKeyHolder& deviceKey;
  foundation::AppPaths& paths;

  state::Scheduler& scheduler() const { return container.scheduler(); }
};

}  // namespace tarvix::core
