// The early handshake's two readers over arbitrary bytes at a fixed clock:
// the server's ProcessEarlyClientPayload and the client's ProcessResponse,
// each fed the input as it is and a genuine payload with the input XORed
// into it (so the fuzzer gets past the record layer's tag). A failure
// leaves the client unready; no input crashes.
#include "fuzz_check.hpp"
#include "transport/sudoku/early.hpp"

#include <algorithm>

namespace sudoku_early_fuzz {

using namespace krav;
using namespace krav::transport::sudoku;

namespace {

struct EarlyFixture {
  ProtocolConfig cfg;
  EarlyCodecConfig client, server;
  std::shared_ptr<EarlyClientState> state;
  std::vector<uint8_t> request, response;
  int64_t now = 0;

  EarlyFixture() {
    cfg = DefaultConfig();
    cfg.Key = "fuzz key";
    cfg.Table = *NewTableWithCustom(cfg.Key, "prefer_entropy", "");
    client = newHTTPMaskEarlyCodecConfig(cfg, ClientAEADSeed(cfg.Key));
    server = newHTTPMaskEarlyCodecConfig(cfg, ServerAEADSeed(cfg.Key));
    now = unixNow();
    state = *NewEarlyClientState(client, cfg.Table, 0, false, kipUserHashFromKey(cfg.Key), KIPFeatAll);
    request = state->RequestPayload;
    response = (*ProcessEarlyClientPayload(server, nullptr, {cfg.Table}, request, now))->ResponsePayload;
  }
};

std::vector<uint8_t> earlyMix(const std::vector<uint8_t>& genuine, std::span<const uint8_t> in) {
  std::vector<uint8_t> out = genuine;
  for (size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] ^= in[i];
  if (in.size() > out.size()) out.insert(out.end(), in.begin() + long(out.size()), in.end());
  return out;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  static EarlyFixture f;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const bool mixed = data[0] & 1;
  if (data[0] & 2) {
    auto payload = mixed ? earlyMix(f.request, in) : std::vector<uint8_t>(in.begin(), in.end());
    auto s = ProcessEarlyClientPayload(f.server, nullptr, {f.cfg.Table}, payload, f.now);
    if (s.ok()) FUZZ_CHECK(!(*s)->ResponsePayload.empty());
  } else {
    auto payload = mixed ? earlyMix(f.response, in) : std::vector<uint8_t>(in.begin(), in.end());
    auto fresh = *NewEarlyClientState(f.client, f.cfg.Table, 0, false, kipUserHashFromKey(f.cfg.Key), KIPFeatAll);
    auto st = fresh->ProcessResponse(payload);
    FUZZ_CHECK(st.ok() == fresh->Ready());
    // The genuine answer belongs to another state: its nonce never matches.
    if (mixed && std::all_of(in.begin(), in.end(), [](uint8_t b) { return b == 0; })) FUZZ_CHECK(!st.ok());
  }
  return 0;
}

}  // namespace sudoku_early_fuzz
