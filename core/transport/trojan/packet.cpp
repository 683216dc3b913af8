/*
 * Parses a packet head incrementally from whatever bytes are at hand. While the head is short it
 * returns the total length wanted and the stage reached; the caller reads up to that and calls
 * again with the longer buffer, and StageError names the stage if reading stops. The head is
 * filled in only on completion.
 */
#include "transport/trojan/packet.hpp"

#include "transport/trojan/constants.hpp"

#include <memory>

namespace krav::transport::trojan {

namespace {
const Error& fixed(int which) {
  static const Error* errs[] = {new Error(Error::New("read addr error")), new Error(Error::New("read length error")),
                                new Error(Error::New("read crlf error")), new Error(Error::New("parse addr error")),
                                new Error(Error::New("packet invalid"))};
  return *errs[which];
}
}  // namespace

const Error& StageError(PacketStage stage) {
  switch (stage) {
    case PacketStage::Addr: return fixed(0);
    case PacketStage::Length: return fixed(1);
    case PacketStage::Crlf: return fixed(2);
  }
  return fixed(0);
}

Result<PacketParse> ParsePacketHead(std::span<const uint8_t> b, PacketHead& head) {
  if (b.empty()) return PacketParse{1, PacketStage::Addr};
  size_t addrLen = 0;
  switch (b[0]) {
    // The address length covers the type byte, the IP and a 2-byte port: 1 + 4 + 2 = 7, or 1 + 16
    // + 2 = 19.
    case 1: addrLen = 7; break;
    case 4: addrLen = 19; break;
    case 3:
      // A name is no source a datagram can come from.
      return fixed(3);
    default: return fixed(0);
  }
  if (b.size() < addrLen) return PacketParse{addrLen, PacketStage::Addr};
  if (b.size() < addrLen + 2) return PacketParse{addrLen + 2, PacketStage::Length};
  // Big-endian: 0x05 0xdc gives 1500.
  size_t length = size_t(b[addrLen]) << 8 | b[addrLen + 1];
  if (length > kMaxPacketPayload) return fixed(4);
  if (b.size() < addrLen + 4) return PacketParse{addrLen + 4, PacketStage::Crlf};
  size_t ipLen = addrLen - 3;
  head.from = std::make_shared<UdpAddr>(IpAddr::FromBytes(b.data() + 1, ipLen),
                                        uint16_t(b[1 + ipLen] << 8 | b[2 + ipLen]));
  head.length = length;
  head.size = addrLen + 4;
  return PacketParse{0, PacketStage::Crlf};
}

}  // namespace krav::transport::trojan
