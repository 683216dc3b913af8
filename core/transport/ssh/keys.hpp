// The SSH key texts a user hands the adapter, read without the SSH library:
// authorized-keys lines (pinned host keys) and the armour of private keys
// (OpenSSH's own container and the PEM forms). Plain parsers on any bytes,
// so that they can be fuzzed alone; the library decodes the key itself.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::ssh {

// The wire form of the key on an authorized-keys line ("type base64
// [comment]"); the type must be the one the wire form names.
Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line);

// The type name a key's wire form starts with ("" when it is malformed).
std::string KeyType(std::span<const uint8_t> wire);

// What the armour of a private key says.
struct PrivateKeyText {
  bool OpenSSH = false;    // "OPENSSH PRIVATE KEY", else a PEM form
  bool Encrypted = false;  // a passphrase is needed
  std::string Label;       // "RSA PRIVATE KEY", "PRIVATE KEY", ...
};

// Reads the first private-key block of text: its label, base64 body and,
// for OpenSSH's container, the structure up to the private section.
// Encrypted keys are found out here, before the library is asked.
Result<PrivateKeyText> ReadPrivateKeyText(std::string_view text);

}  // namespace krav::transport::ssh
