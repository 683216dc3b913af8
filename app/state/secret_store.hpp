// The operating system's protected key-value storage for the app's secrets
// (the WebDAV password, the panel token, the core controller's secret). Nothing stored here ever reaches
// the plain preferences. Every call ends within its time-out, so a missing or
// stuck keyring service fails the call instead of hanging the app.
//
// On Linux the store is the Secret Service (through QtKeychain); the Windows
// build uses the same interface over the credential store.
#pragma once

#include "common/result.hpp"
#include "foundation/secret.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::state {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // None when nothing is stored under the key.
  virtual krav::Result<std::optional<foundation::Secret>> read(std::string_view key) = 0;
  virtual ::krav::Status write(std::string_view key, const foundation::Secret& value) = 0;
  // Removing a key that holds nothing succeeds.
  virtual ::krav::Status remove(std::string_view key) = 0;
};

// Keys of the app's secrets.
inline constexpr std::string_view kDavPasswordKey = "dav_password";
inline constexpr std::string_view kAuthTokenKey = "auth_token";
inline constexpr std::string_view kControllerSecretKey = "controller_secret";

// QtKeychain over the platform's store, under one service name. The calls
// run a local event loop on the calling thread (which needs a
// QCoreApplication) until the job ends or the time-out passes; a job that
// outlives its time-out is left to finish and delete itself. No insecure
// fallback: without a keyring service the calls fail.
class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(std::string service,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  krav::Result<std::optional<foundation::Secret>> read(std::string_view key) override;
  ::krav::Status write(std::string_view key, const foundation::Secret& value) override;
  ::krav::Status remove(std::string_view key) override;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

// Kept in memory: for containers without a keyring (tests, first start-up
// before the platform store answers).
class MemorySecretStore final : public SecretStore {
 public:
  krav::Result<std::optional<foundation::Secret>> read(std::string_view key) override;
  ::krav::Status write(std::string_view key, const foundation::Secret& value) override;
  ::krav::Status remove(std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<std::string, foundation::Secret, std::less<>> values_;
};

}  // namespace tarvix::state
