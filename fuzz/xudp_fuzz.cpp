// Random bytes as XUDP frame metadata and as packet-address datagrams:
// each parses or fails; what parses names an address that encodes back;
// frames and datagrams we made parse back to what went in.
#include "fuzz_check.hpp"
#include "transport/vmess/packetaddr_codec.hpp"
#include "transport/vmess/xudp_frame.hpp"

#include <cstring>
#include <vector>

namespace xudp_fuzz {

using namespace krav::transport::vmess;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = ParseXUDPMeta(in);
  if (m.ok() && !m->socksAddr.empty()) {
    auto again = EncodeXUDPFrame(m->status, m->socksAddr, m->globalID, {});
    FUZZ_CHECK(!again.empty());
    auto back = ParseXUDPMeta(std::span<const uint8_t>(again).subspan(2, again.size() - 4));
    FUZZ_CHECK(back.ok() && back->socksAddr == m->socksAddr);
  }
  auto d = DecodePacketAddr(in);
  if (d.ok()) {
    FUZZ_CHECK(d->payload.size() + 7 <= size);
    FUZZ_CHECK(d->payload.data() + d->payload.size() == data + size);
  }
  // Our own datagram to 1.2.3.4:53 with the input as payload.
  auto packet = EncodePacketAddr(krav::IpAddr::V4(1, 2, 3, 4), 53, in);
  FUZZ_CHECK(packet.ok());
  auto again = DecodePacketAddr(*packet);
  FUZZ_CHECK(again.ok() && again->payload.size() == size);
  std::vector<uint8_t> v4 = {1, 1, 2, 3, 4, 0, 53};
  std::array<uint8_t, 8> id{};
  auto frame = EncodeXUDPFrame(kFrameNew, v4, id, in.first(std::min<size_t>(size, 65535)));
  auto meta = ParseXUDPMeta(std::span<const uint8_t>(frame).subspan(2, size_t(frame[0]) << 8 | frame[1]));
  FUZZ_CHECK(meta.ok() && meta->socksAddr == v4 && meta->globalID && meta->hasData);
  return 0;
}

}  // namespace xudp_fuzz
