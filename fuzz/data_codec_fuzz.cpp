// Random bytes as a profile file: decoding never crashes, unmarked bytes
// come back unchanged, and whatever is encoded decodes to itself.
#include "profiles/data_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace data_codec_fuzz {

int TestOneInput(const uint8_t* data, size_t size) {
  using tarvix::profiles::DataCodec;
  static DataCodec codec([] {
    DataCodec::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return std::optional(k);
  });
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto out = codec.decode(bytes);
  if (!tarvix::profiles::hasEncryptedMarker(bytes) && (!out || *out != bytes)) std::abort();
  if (tarvix::profiles::hasEncryptedMarker(bytes) && size < tarvix::profiles::kSmallestEncrypted && out) std::abort();
  auto sealed = codec.encode(bytes);
  if (!sealed) std::abort();
  auto back = codec.decode(*sealed);
  if (!back || *back != bytes) std::abort();
  return 0;
}

}  // namespace data_codec_fuzz
