// The `reality-opts` block of TLS-based adapters: the REALITY handshake
// towards a server known by its X25519 public key and a short id.
#pragma once

#include "common/result.hpp"
#include "common/structure/structure.hpp"
#include "component/tls/reality.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace krav::adapter::outbound {

struct RealityOptions {
  std::string PublicKey;  // URL-safe base64 without padding, 32 bytes
  std::string ShortID;    // up to 16 hexadecimal digits
  bool SupportX25519MLKEM768 = false;

  void describe(structure::Fields& v) {
    v("public-key,omitempty", PublicKey);
    v("short-id,omitempty", ShortID);
    v("support-x25519mlkem768,omitempty", SupportX25519MLKEM768);
  }

  // The client setting; none when public-key is empty (REALITY off).
  Result<std::optional<component::tls::RealityConfig>> Parse() const;
};

// The X25519 public key from its 32 raw bytes as the TLS library takes it;
// a refusal reads "fail to create REALITY public key: <cause>".
Result<std::array<uint8_t, 32>> NewRealityPublicKey(std::span<const uint8_t> raw);

}  // namespace krav::adapter::outbound
