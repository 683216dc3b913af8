// HTTP/3 frames and SETTINGS from the server's control stream, and the HTTP
// datagrams of the request stream.
#include "fuzz_check.hpp"
#include "transport/masque/wire.hpp"

namespace masque_h3_frames_fuzz {

using namespace krav::transport::masque;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> all(data, size);
  std::span<const uint8_t> rest = all;
  while (!rest.empty()) {
    WireFrame f;
    auto used = ReadH3Frame(rest, f);
    // A frame of zero bytes would leave rest unchanged and loop forever, so it ends the walk like
    // a failed read.
    if (!used || *used == 0) break;
    FUZZ_CHECK(*used <= rest.size());
    FUZZ_CHECK(f.value.size() <= kMaxWireLength);
    if (f.type == kH3FrameSettings) {
      auto settings = ReadSettings(f.value);
      if (settings) {
        auto again = SettingsFrame(*settings);
        WireFrame g;
        auto back = ReadH3Frame(again, g);
        FUZZ_CHECK(back && *back == again.size());
        auto reread = ReadSettings(g.value);
        // Values are compared, not bytes: a QUIC varint has several lengths, so 5 may arrive as
        // two bytes and be written back as one.
        FUZZ_CHECK(reread && *reread == *settings);
      }
    }
    rest = rest.subspan(*used);
  }
  // This reads the whole input again, independent of the frames above. At least two bytes must
  // precede the packet, so 10 bytes in give at most 8 out.
  auto packet = ReadH3Datagram(all, 0);
  if (packet) FUZZ_CHECK(packet->size() + 2 <= size);
  return 0;
}

}  // namespace masque_h3_frames_fuzz
