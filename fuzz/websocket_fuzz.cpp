// Random bytes as what a WebSocket peer sends: a stream of frames read as
// the client and the server side read them (masked or not, control frames,
// continuation frames, lengths up to 64 bits), the upgrade answer a client
// checks and the upgrade request a server reads.
#include "fuzz_check.hpp"
#include "net/conn/websocket.hpp"
#include "transport/ws/frame.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace websocket_fuzz {

using namespace krav::transport::ws;

namespace {

// Frames one after another, each header parsed from exactly what the
// parser asked for; payloads unmasked as the reader does.
void ReadFrames(std::span<const uint8_t> in) {
  while (!in.empty()) {
    FrameHeader h;
    size_t have = 1;
    for (;;) {
      auto need = ParseFrameHeader(in.subspan(0, std::min(have, in.size())), h);
      if (!need) return;
      if (*need == 0) break;
      FUZZ_CHECK(*need > have || have > in.size());
      FUZZ_CHECK(*need <= kFrameHeadroom);
      if (*need > in.size()) return;
      have = *need;
    }
    FUZZ_CHECK(h.size >= 2 && h.size <= kFrameHeadroom);
    FUZZ_CHECK(!(h.opcode & 0x8) || h.length <= 125);
    in = in.subspan(h.size);
    size_t n = size_t(std::min<uint64_t>(h.length, in.size()));
    std::vector<uint8_t> payload(in.begin(), in.begin() + n);
    if (h.masked) krav::net::MaskWebSocket(h.mask, payload);
    // Our own encoding of what was read parses back to the same header.
    auto again = EncodeFrame(h.opcode, h.fin, h.masked, h.mask, payload);
    FrameHeader back;
    auto r = ParseFrameHeader(again, back);
    FUZZ_CHECK(r && *r == 0);
    FUZZ_CHECK(back.length == payload.size() && back.opcode == h.opcode && back.fin == h.fin);
    in = in.subspan(n);
  }
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  ReadFrames(in);
  std::string_view head(reinterpret_cast<const char*>(data), size);
  for (bool raw : {false, true}) {
    auto st = CheckUpgradeAnswer(head, raw, "dGhlIHNhbXBsZSBub25jZQ==");
    if (!st) FUZZ_CHECK(!st.error().Message().empty());
  }
  if (auto req = ParseUpgradeRequest(head)) {
    (void)IsV2rayHttpUpdate(*req);
    (void)req->Get("Sec-WebSocket-Protocol");
    for (const auto& [name, value] : req->Fields) (void)CanonicalHeaderKey(name);
  }
  return 0;
}

}  // namespace websocket_fuzz
