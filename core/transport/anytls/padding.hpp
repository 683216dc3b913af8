// The padding scheme of AnyTLS: a text of key=value lines that sets the
// sizes of the first records a client writes ("stop" ends the padded
// packets, each packet number lists sizes "a-b" and check marks "c"). The
// parsed form is immutable; a holder is swapped as a whole, so every session
// of its owner sees a replacement at its next padded write.
#pragma once

#include "common/atomic/shared_ptr.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace krav::transport::anytls::padding {

// The size value of a check mark: stop when the payload is used up.
inline constexpr int CheckMark = -1;

// A record size above this cannot be padded up to: the waste frame's length
// field is 16 bits.
inline constexpr int64_t kMaxRecordSize = 65535;
// The prelude's padding sits in one 16,384-byte buffer behind 34 bytes.
inline constexpr int64_t kMaxPreludePadding = 16350;

// The scheme every client starts with (137 bytes).
extern const std::string_view DefaultPaddingScheme;

// key=value lines split at the first "=", later keys replacing earlier ones;
// lines without "=" are ignored, nothing is trimmed. Also the settings text.
std::map<std::string, std::string> ParseLines(std::string_view text);

class PaddingFactory {
 public:
  std::map<std::string, std::string> scheme;
  std::vector<uint8_t> RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // of RawScheme, 32 lowercase hexadecimal digits

  // The record sizes of packet pkt (CheckMark for a check mark), drawn
  // afresh with the cryptographic random source; empty without a line.
  std::vector<int> GenerateRecordPayloadSizes(uint32_t pkt) const;
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;
using Holder = atomic::SharedPtr<const PaddingFactory>;
using HolderPtr = std::shared_ptr<Holder>;

// Null when the scheme is unusable: nothing parsed, "stop" missing or not a
// decimal integer, a size that could exceed kMaxRecordSize, or a first
// packet-0 size that could exceed kMaxPreludePadding.
FactoryPtr NewPaddingFactory(std::span<const uint8_t> scheme);
inline FactoryPtr NewPaddingFactory(std::string_view scheme) {
  return NewPaddingFactory(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(scheme.data()), scheme.size()));
}

// Stores the parsed scheme; false, the holder unchanged, when it is unusable.
bool UpdatePaddingScheme(std::span<const uint8_t> scheme, Holder& holder);
inline bool UpdatePaddingScheme(std::string_view scheme, Holder& holder) {
  return UpdatePaddingScheme(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(scheme.data()), scheme.size()),
                             holder);
}

// A holder with the default scheme.
HolderPtr NewDefaultHolder();

// The lowercase hexadecimal MD5 of bytes.
std::string Md5Hex(std::span<const uint8_t> bytes);

}  // namespace krav::transport::anytls::padding
