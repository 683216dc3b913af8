// Random bytes as the metadata of a Mux.Cool frame the server reads: each
// parses or fails; an address that parses (of a new frame, or a UDP keep
// frame) encodes back into a frame that parses to the same session and
// address.
#include "fuzz_check.hpp"
#include "listener/muxcool/frame.hpp"

namespace muxcool_frame_fuzz {

using namespace krav::listener::muxcool;

int TestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = ParseFrameMeta(in);
  if (!m.ok()) return 0;
  // A TCP keep frame's address is never written back.
  if (m->target.empty() || (m->status != kStatusNew && m->network != kNetworkUDP)) return 0;
  auto frame = EncodeFrame(m->session, m->status, kOptionData, m->network, m->target, in);
  FUZZ_CHECK(!frame.empty());
  size_t l = size_t(frame[0]) << 8 | frame[1];
  FUZZ_CHECK(l + 2 <= frame.size());
  auto back = ParseFrameMeta(std::span<const uint8_t>(frame).subspan(2, l));
  FUZZ_CHECK(back.ok() && back->session == m->session && back->target == m->target);
  return 0;
}

}  // namespace muxcool_frame_fuzz
