// The WireGuard engine's transport messages: a 1420-byte packet sealed by
// one engine and opened by its peer, against bare libsodium sealing and
// opening the same size on the same buffers.
#include "transport/wireguard/device.hpp"
#include "transport/wireguard/noise.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace krav;
using namespace krav::transport::wireguard;

// Two engines in one process exchange datagrams through a shared vector instead of sockets: each
// send hook moves its message into wire, and the benchmark hands wire to the other engine. The
// handshake is driven by hand before the timed loop, so an iteration is one packet sealed and
// opened. The libsodium benchmark runs the same cipher steps alone, which shows what the engine
// adds.
constexpr size_t kPacket = 1420;

std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(kPacket, 0x5a);
  p[0] = 0x45;
  // The IPv4 total length, high byte first: 1420 is 0x058c, so 0x05 and then 0x8c.
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

void BM_WireGuardSealOpen(benchmark::State& state) {
  std::vector<uint8_t> wire;
  size_t delivered = 0;
  Device::Hooks ha, hb;
  // wire holds only the latest message, so each one must be received before the next is sent.
  ha.send = [&](std::vector<uint8_t> m, const AddrPort&) { wire = std::move(m); };
  hb.send = [&](std::vector<uint8_t> m, const AddrPort&) { wire = std::move(m); };
  hb.deliver = [&](std::span<const uint8_t>) { ++delivered; };
  Device a(ha), b(hb);
  Key pa = NewPrivateKey(), pb = NewPrivateKey();
  (void)a.IpcSet("private_key=" + hex(pa) + "\npublic_key=" + hex(PublicKey(pb)) +
                 "\nendpoint=192.0.2.2:1\nallowed_ip=10.0.0.2/32\n");
  (void)b.IpcSet("private_key=" + hex(pb) + "\npublic_key=" + hex(PublicKey(pa)) + "\nallowed_ip=10.0.0.1/32\n");
  a.Up();
  b.Up();
  AddrPort fromA{*IpAddr::Parse("192.0.2.1"), 1}, fromB{*IpAddr::Parse("192.0.2.2"), 1};
  auto p = packet();
  a.Write(p);  // the handshake, then the packet
  // b answers the initiation, a takes the response and sends the waiting packet, and b opens it. b
  // has no configured endpoint and learns a's from fromA.
  b.Receive(wire, fromA);
  a.Receive(wire, fromB);
  b.Receive(wire, fromA);
  // Drops the warm-up packet from the count, so that the check after the loop can ask for exactly
  // one delivery per iteration.
  delivered = 0;
  for (auto _ : state) {
    a.Write(p);
    b.Receive(wire, fromA);
  }
  if (delivered != size_t(state.iterations())) state.SkipWithError("packets lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_WireGuardSealOpen);

void BM_WireGuardBareSodium(benchmark::State& state) {
  uint8_t key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  auto p = packet();
  std::vector<uint8_t> sealed(kPacket + 16), opened(kPacket);
  uint64_t counter = 0;
  for (auto _ : state) {
    // Four zero bytes and then the counter, as in WireGuard's own nonce; counting up gives each
    // iteration a fresh one.
    std::memcpy(nonce + 4, &counter, 8);
    ++counter;
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + kPacket, &n, p.data(), kPacket,
                                                       nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(opened.data(), nullptr, sealed.data(), kPacket,
                                                           sealed.data() + kPacket, nullptr, 0, nonce, key) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_WireGuardBareSodium);

}  // namespace
