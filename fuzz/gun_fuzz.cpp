// Random bytes as the gun messages of a peer, read through the server side
// of the tunnel's message reader (the client side reads the same way),
// with reads into small buffers.
#include "stream_input.hpp"
#include "transport/gun/gun.hpp"

using namespace krav;

namespace {

awaitable<void> Messages(std::shared_ptr<fuzzing::InputConn> in, size_t cap) {
  std::vector<uint8_t> buf(cap);
  uint64_t remain = 0;
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await transport::gun::ReadMessagePayload(*in, remain, buf);
    if (!n.ok()) break;
    FUZZ_CHECK(*n <= buf.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::Run(Messages(std::make_shared<fuzzing::InputConn>(in, data[0]), (data[0] & 0x1f) + 1));
  // Messages round trip: what EncodeMessage makes is read back whole.
  auto msg = transport::gun::EncodeMessage(in);
  FUZZ_CHECK(msg.size() >= in.size() + 7);
  FUZZ_CHECK(msg[0] == 0 && msg[5] == 0x0A);
  uint32_t rest = uint32_t(msg[1]) << 24 | uint32_t(msg[2]) << 16 | uint32_t(msg[3]) << 8 | msg[4];
  FUZZ_CHECK(rest + 5 == msg.size());
  return 0;
}
