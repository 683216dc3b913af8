// The ECHConfigList wire format of Encrypted Client Hello: a 2-byte length,
// then ECHConfig entries, each a version, a length and contents. Entries of
// versions other than 0xfe0d are skipped.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krav::component::ech {

inline constexpr uint16_t kECHVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::span<const uint8_t> Data;
};

// One parsed entry. The byte fields refer into the parsed input.
struct ECHConfig {
  std::span<const uint8_t> raw;  // version, length and contents
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::span<const uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::span<const uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// The parse error of one entry: the field whose reading failed, if known.
struct EchConfigErr {
  std::string field;
  std::string Error() const;
};

struct ECHConfigParse {
  bool skipped = false;
  ECHConfig config;
  std::optional<EchConfigErr> err;
};

// r runs from the start of one entry to the end of the list. The fields are
// read from the entry's own Length bytes only.
ECHConfigParse ParseECHConfig(std::span<const uint8_t> r);

// The entries of version 0xfe0d, in order.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> b);

}  // namespace krav::component::ech
