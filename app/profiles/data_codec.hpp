// The encrypted form of profile files and of the core's config.yaml: the
// byte 0x00 and "KRE1", a fresh 12-byte nonce, the AES-256-GCM ciphertext
// (no associated data) and its 16-byte tag. The core reads the same layout
// with the same device key. Bytes without the marker are plain and pass
// through unchanged, so hand-placed and older files stay readable.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::profiles {

inline constexpr std::string_view kEncryptedMagic{"\0KRE1", 5};
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Marker, nonce and tag of an empty plaintext.
inline constexpr std::size_t kSmallestEncrypted = kEncryptedMagic.size() + kNonceSize + kTagSize;

class DataCodec {
 public:
  using Key = std::array<std::uint8_t, 32>;
  // Gives the device key; none (or a failure) when there is none.
  using KeyLoader = std::function<std::optional<Key>()>;
  using NonceSource = std::function<std::array<std::uint8_t, kNonceSize>()>;

  // The key is asked of `loader` once, on the first encode or decode; calls
  // that overlap that first load wait for it and share its result.
  explicit DataCodec(KeyLoader loader, NonceSource nonces = {});

  // marker + nonce + ciphertext + tag. Fails with "DataCodec: key not
  // initialized" without a key.
  krav::Result<std::string> encode(std::string_view plain);
  // The plaintext; unmarked bytes unchanged. "DataCodec: body too short"
  // under 33 marked bytes; a tag that does not verify fails.
  krav::Result<std::string> decode(std::string_view file);
  // False when the file is missing or cannot be opened; plain files are
  // readable without a key.
  bool canReadProfileFile(const std::string& path);

 private:
  std::optional<Key> key();

  KeyLoader loader_;
  NonceSource nonces_;
  std::mutex mu_;
  bool loaded_ = false;
  std::optional<Key> key_;
};

bool hasEncryptedMarker(std::string_view bytes);

// 12 bytes from the system's secure random source.
std::array<std::uint8_t, kNonceSize> randomNonce12();

// The bare cipher, for the fixed-nonce known answer and the benchmark.
krav::Result<std::string> sealAes256Gcm(const DataCodec::Key& key, const std::array<std::uint8_t, kNonceSize>& nonce,
                                        std::string_view plain);

}  // namespace tarvix::profiles
