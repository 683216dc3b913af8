// ECH server keys from the "ECH KEYS" PEM text of an `ech-key` setting, or
// from the file it names (watched, reloaded on change).
#pragma once

#include "common/result.hpp"
#include "component/ca/watcher.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::component::ech {

// One key as the TLS server offers it for incoming ClientHellos.
struct ECHServerKey {
  std::vector<uint8_t> Config;      // one ECHConfig, version and length included
  std::vector<uint8_t> PrivateKey;  // the HPKE private key of that config
  bool SendAsRetry = false;
};

// The entries of the content of an "ECH KEYS" block.
Result<std::vector<ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> b);

// Exactly one "ECH KEYS" block and nothing after it.
Result<std::vector<ECHServerKey>> loadECHKey(std::string_view text);

// The keys a server hands out for each ClientHello; from a file they follow
// the file's changes, and a failed re-read keeps the last good keys.
class ECHKeySet {
 public:
  explicit ECHKeySet(std::vector<ECHServerKey> keys, std::string path = {});
  ~ECHKeySet();
  ECHKeySet(const ECHKeySet&) = delete;
  ECHKeySet& operator=(const ECHKeySet&) = delete;

  std::vector<ECHServerKey> Keys() const;
  // Reads the file again; the keys change only on success.
  void Reload();
  // Starts watching the file; an error leaves the keys fixed.
  Status Watch();
  bool Watching() const { return watcher_ != nullptr; }
  uint64_t Reloads() const { return reloads_.load(); }

  const std::string path;  // empty for keys given as text

 private:
  mutable std::shared_mutex mu_;
  std::vector<ECHServerKey> keys_;
  std::atomic<uint64_t> reloads_{0};
  ca::FileWatcherPtr watcher_;
};
using ECHKeySetPtr = std::shared_ptr<ECHKeySet>;

// The ECH key text or a path to a file holding it. An empty text gives no
// key set (ECH off) and no error.
Result<ECHKeySetPtr> LoadECHKey(std::string_view text);

}  // namespace krav::component::ech
