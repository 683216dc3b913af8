// A VMess body: sealing and opening full chunks of each security (masked
// lengths, with padding and authenticated length where they apply), and
// making the request header of a new connection (AEAD and legacy).
#include "transport/vmess/body.hpp"
#include "transport/vmess/client.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

namespace vmess = krav::transport::vmess;

// Seals and opens VMess chunks in memory and builds request headers, with no socket involved. The
// session comes from the fixed bytes 0 to 32, and the writing and the reading body are made from
// that same session, so one can open what the other sealed. Both live through the whole loop, and
// each iteration opens exactly the chunk it sealed, which keeps them in step.
vmess::Session session(vmess::Security sec, uint8_t option) {
  uint8_t r[33] = {};
  for (int i = 0; i < 33; ++i) r[i] = uint8_t(i);
  auto s = vmess::NewSession(std::span<const uint8_t, 33>(r, 33), true);
  s.security = sec;
  s.option = option;
  return s;
}

void BM_VmessChunk(benchmark::State& state, vmess::Security sec, uint8_t option) {
  auto s = session(sec, option);
  auto w = *vmess::Body::New(vmess::RequestBody(s), false);
  auto r = *vmess::Body::New(vmess::RequestBody(s), true);
  std::vector<uint8_t> payload(w->MaxPayload(), 1), out;
  // A sealed chunk is longer than its payload; 200 spare bytes let it grow that much without a
  // reallocation in the timed loop.
  out.reserve(payload.size() + 200);
  size_t sb = r->SizeBytes();
  for (auto _ : state) {
    out.clear();
    w->Seal(payload, out);
    // The size field is opened first, since its result tells how many bytes after the first sb
    // belong to the body.
    auto size = r->OpenSize(std::span<uint8_t>(out).first(sb));
    auto opened = r->OpenBody(std::span<uint8_t>(out).subspan(sb, size->body), *size);
    benchmark::DoNotOptimize(opened.ok());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

constexpr uint8_t kMasked = vmess::kOptionChunkStream | vmess::kOptionChunkMasking;
BENCHMARK_CAPTURE(BM_VmessChunk, aes_128_gcm, vmess::Security::AES128GCM, kMasked);
BENCHMARK_CAPTURE(BM_VmessChunk, aes_128_gcm_padding_authlen, vmess::Security::AES128GCM,
                  uint8_t(kMasked | vmess::kOptionGlobalPadding | vmess::kOptionAuthenticatedLength));
BENCHMARK_CAPTURE(BM_VmessChunk, chacha20_poly1305, vmess::Security::ChaCha20Poly1305, kMasked);
BENCHMARK_CAPTURE(BM_VmessChunk, aes_128_cfb, vmess::Security::Legacy, vmess::kOptionChunkStream);
BENCHMARK_CAPTURE(BM_VmessChunk, none, vmess::Security::None, kMasked);

void BM_VmessRequestHeader(benchmark::State& state, int alterId) {
  auto c = *vmess::Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", alterId);
  // Port 443 in big-endian order (0x01 * 256 + 0xbb), then 2 for a domain name, its length 11 and
  // the letters of example.com.
  std::vector<uint8_t> addr = {0x01, 0xbb, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'};
  for (auto _ : state) benchmark::DoNotOptimize(c->NewRequest(vmess::kCommandTCP, addr));
}
BENCHMARK_CAPTURE(BM_VmessRequestHeader, aead, 0);
BENCHMARK_CAPTURE(BM_VmessRequestHeader, legacy, 4);

}  // namespace
