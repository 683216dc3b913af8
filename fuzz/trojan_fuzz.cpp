// Random bytes as what a Trojan peer sends after a UDP-associate header:
// ReadFrom with buffers of any size (datagrams cut to the buffer, the rest
// dropped) and WaitReadFrom with its pooled buffers.
#include "stream_input.hpp"
#include "transport/trojan/trojan.hpp"

using namespace krav;

namespace {

awaitable<void> ReadAll(std::shared_ptr<fuzzing::InputConn> in, size_t cap, bool wait) {
  transport::trojan::PacketConn pc(in);
  std::vector<uint8_t> buf(cap);
  for (int i = 0; i < 1000; ++i) {
    if (wait) {
      auto r = co_await pc.WaitReadFrom();
      if (!r.ok()) break;
      FUZZ_CHECK(r->data.size() <= transport::trojan::kMaxPacketPayload);
      FUZZ_CHECK(r->from != nullptr);
      if (r->release) r->release();
    } else {
      auto r = co_await pc.ReadFrom(buf);
      if (!r.ok()) break;
      FUZZ_CHECK(r->first <= buf.size());
      FUZZ_CHECK(r->second != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  size_t cap = size_t(data[1]) * 8 + 1;
  fuzzing::Run(ReadAll(std::make_shared<fuzzing::InputConn>(in, data[0]), cap, false));
  fuzzing::Run(ReadAll(std::make_shared<fuzzing::InputConn>(in, data[0]), cap, true));
  return 0;
}
