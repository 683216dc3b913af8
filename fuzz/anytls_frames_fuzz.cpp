// Random bytes as the frames an AnyTLS session receives, through the receive
// rules of both roles: a frame's data never reaches past the bytes there
// are, every reply is a whole frame of its own length, a client never
// pushes a scheme or sends server settings, a server never installs one,
// and a SYN reaches a server's streams only after settings with data.
#include "fuzz_check.hpp"
#include "transport/anytls/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace anytls_frames_fuzz {

namespace {

void run(std::span<const uint8_t> in, bool client) {
  using namespace krav::transport::anytls;
  Receiver rx(client);
  bool settingsWithData = false;
  size_t at = 0;
  while (in.size() - at >= kHeaderSize) {
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(in.data() + at, kHeaderSize));
    std::vector<uint8_t> back(kHeaderSize);
    EncodeHeader(std::span<uint8_t, kHeaderSize>(back.data(), kHeaderSize), h.Cmd, h.StreamID, h.Length);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), in.begin() + long(at)));
    at += kHeaderSize;
    size_t n = DataLength(h);
    FUZZ_CHECK(n <= h.Length);
    if (n > in.size() - at) break;
    auto data = in.subspan(at, n);
    at += n;
    if (h.Cmd == cmdSettings && !data.empty()) settingsWithData = true;
    auto r = rx.Handle(h, data, "75cff2ad89aadf5e257059ee571ebe11", std::span<const uint8_t>());
    for (const auto& f : r.Replies) {
      FUZZ_CHECK(f.size() >= kHeaderSize);
      auto rh = DecodeHeader(std::span<const uint8_t, kHeaderSize>(f.data(), kHeaderSize));
      FUZZ_CHECK(rh.Length == f.size() - kHeaderSize);
      if (client) FUZZ_CHECK(rh.Cmd == cmdHeartResponse);
    }
    if (!client) FUZZ_CHECK(r.kind != Reaction::UpdateScheme);
    if (!client && r.kind == Reaction::OpenStream) FUZZ_CHECK(settingsWithData && rx.SettingsReceived());
    if (r.kind == Reaction::End || r.kind == Reaction::AlertReceived) break;
  }
  FUZZ_CHECK(at <= in.size());
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  run(in, true);
  run(in, false);
  return 0;
}

}  // namespace anytls_frames_fuzz
