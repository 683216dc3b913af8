// The reading side of the QUIC sniffer: client Initial packets (QUIC version
// 1 and draft 29) are decrypted with the keys derived from their destination
// connection ID, and the CRYPTO frames are put together until they hold a
// whole ClientHello.
#pragma once

#include "component/sniffer/sniffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krav::component::sniffer {

inline constexpr size_t kQuicCryptoLimit = 16384;
// The working buffer of one datagram holds the header-protection mask, the
// unprotected header and the plaintext; longer datagrams are not read.
inline constexpr size_t kQuicMaxDatagram = kQuicCryptoLimit - 16;

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicVersionDraft29 = 0xff00001d;

// The Initial secrets of a version and destination connection ID.
struct QuicInitialKeys {
  std::array<uint8_t, 16> hp{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
};
// Fails for versions other than 1 and draft 29.
Result<QuicInitialKeys> DeriveQuicInitialKeys(uint32_t version, Bytes dcid);

// The CRYPTO stream of one flow, fed one datagram at a time. Not locked: the
// wrapper of the sender does that.
class QuicInitialReader {
 public:
  // Reads one datagram. An error means the flow is not sniffable (and ends
  // sniffing); a datagram that is no Initial packet of a known version is
  // "not QUIC", one of another long-header type is skipped without error.
  Error Read(Bytes datagram);
  // Whether reading ended (a ClientHello was read, with or without a name).
  bool Done() const noexcept { return done_; }
  // The server name once found.
  const std::optional<std::string>& Host() const noexcept { return host_; }
  // Forgets the stream (the buffer goes away).
  void Reset();

 private:
  Error readFrames(Bytes plain);
  Error addCrypto(uint64_t offset, Bytes data);
  Error tryAssemble();

  std::vector<uint8_t> buffer_;  // capacity kQuicCryptoLimit once a CRYPTO frame came
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // sorted, merged [start, end)
  std::optional<std::string> host_;
  bool done_ = false;
};

}  // namespace krav::component::sniffer
