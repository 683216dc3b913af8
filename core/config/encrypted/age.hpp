// Encrypted input: configuration documents and provider content in the age
// v1 file format, decrypted with X25519 identities.
//
// DecryptBytes recognises only the ASCII-armored form (content that opens
// with the armor line); everything else passes through unchanged. Decrypt
// reads the binary form, DecodeArmor unwraps the armor around it.
#pragma once

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::config {

// The line that opens an armored age file (34 characters).
inline constexpr std::string_view kAgeArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kAgeArmorEnd = "-----END AGE ENCRYPTED FILE-----";

// An X25519 secret key, "AGE-SECRET-KEY-1..." in text.
class X25519Identity {
 public:
  static Result<X25519Identity> Parse(std::string_view text);
  ~X25519Identity();
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;

  // The secret key's text.
  std::string String() const;
  // The matching recipient, "age1...".
  std::string Recipient() const;

  const std::array<uint8_t, 32>& SecretKey() const { return secret_; }
  const std::array<uint8_t, 32>& PublicKey() const { return public_; }

 private:
  X25519Identity() = default;
  std::array<uint8_t, 32> secret_{};
  std::array<uint8_t, 32> public_{};
};

// The identities of one key text: one per line, blank lines and lines that
// start with "#" skipped; at least one is needed.
Result<std::vector<X25519Identity>> parseIdentities(std::string_view text);

// The plaintext of an age file in its binary form.
Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities);

// The binary age file inside an ASCII armor.
Result<std::string> DecodeArmor(std::string_view armored);

// Armored content decrypted with the identities of every key text; other
// content returned as it is.
Result<std::string> DecryptBytes(std::string_view data, std::span<const std::string> keys);

}  // namespace krav::config
