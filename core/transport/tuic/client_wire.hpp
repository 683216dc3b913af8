// What a TUIC client makes of the bytes a server sends, apart from the
// coroutines (fuzzed): which association a datagram is for, a packet read
// off a unidirectional stream as its association's pipe gets it, and an
// association's input, whole packets (fragments put together) out.
#pragma once

#include "transport/tuic/address.hpp"
#include "transport/tuic/v5.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace krav::transport::tuic::clientwire {

// The association of a whole packet of the version; nothing for any other
// bytes (heartbeats, another version, a cut packet).
std::optional<uint32_t> DatagramAssoc(std::span<const uint8_t> datagram, bool v5);

// The decoder of the version's packet command (for ReadCommand).
size_t DecodePacket(std::span<const uint8_t> b, bool v5, Error& err);

// A packet command's bytes as its association gets them: re-encoded (a
// reader's version byte is not checked), with its ASSOC_ID.
Result<std::pair<uint32_t, std::vector<uint8_t>>> UniPacket(std::span<const uint8_t> cmd, bool v5);

// One association's packets in, whole payloads out (version 5 puts the
// fragments together; version 4 has none).
class AssocInput {
 public:
  explicit AssocInput(bool v5, lru::NowFunc now = nullptr);
  // cmd: one packet command. Whether a whole packet came out (its payload
  // and sender set); err for bytes that are no packet.
  bool Take(std::span<const uint8_t> cmd, std::vector<uint8_t>& data, AddrPtr& from, Error& err);

 private:
  bool v5_;
  std::unique_ptr<v5::deFragger> defrag_;
};

}  // namespace krav::transport::tuic::clientwire
