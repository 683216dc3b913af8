// Kept apart from raw_config.cpp so that the plain reader builds without the
// encrypted-input code (the fuzz build compiles it alone).
#include "config/encrypted/age.hpp"
#include "config/raw_config.hpp"

namespace krav::config {

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  // The configuration reader holds no keys: an armored document is refused.
  auto text = DecryptBytes(bytes, {});
  if (!text) return wrapf(text.error(), "decrypt config error: {}", text.error());
  return ReadRawConfig(*text);
}

}  // namespace krav::config
