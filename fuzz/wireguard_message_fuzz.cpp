// Random bytes as WireGuard messages to an initiator with a handshake in
// flight and to a responder: nothing forged is ever delivered.
#include "fuzz_check.hpp"
#include "transport/wireguard/device.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wireguard_message_fuzz {

namespace {

using namespace krav;
using namespace krav::transport::wireguard;

// High nibble first, so byte 0x3a becomes "3a".
std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// Two devices joined only by hooks: what one sends is queued in toR or toI and not passed on, so
// the handshake begun here gets no genuine answer.
struct World {
  Key privI{}, privR{};
  size_t delivered = 0;
  std::vector<std::vector<uint8_t>> toR, toI;
  std::unique_ptr<Device> i, r;
  AddrPort epI{*IpAddr::Parse("192.0.2.1"), 1}, epR{*IpAddr::Parse("192.0.2.2"), 2};
  World() {
    privI.fill(7);
    privR.fill(9);
    // Clears the low three bits as X25519 clamping does: 7 becomes 0, 9 becomes 8.
    privI[0] &= 248;
    privR[0] &= 248;
    Device::Hooks hi, hr;
    // The hooks capture this, so a World must stay at one address.
    hi.send = [this](std::vector<uint8_t> m, const AddrPort&) { toR.push_back(std::move(m)); };
    hr.send = [this](std::vector<uint8_t> m, const AddrPort&) { toI.push_back(std::move(m)); };
    hi.deliver = hr.deliver = [this](std::span<const uint8_t>) { ++delivered; };
    i = std::make_unique<Device>(hi);
    r = std::make_unique<Device>(hr);
    FUZZ_CHECK(!i->IpcSet("private_key=" + hex(privI) + "\npublic_key=" + hex(PublicKey(privR)) +
                          "\nendpoint=192.0.2.2:2\nallowed_ip=10.0.0.2/32\n"));
    FUZZ_CHECK(!r->IpcSet("private_key=" + hex(privR) + "\npublic_key=" + hex(PublicKey(privI)) +
                          "\nallowed_ip=10.0.0.1/32\n"));
    i->Up();
    r->Up();
    // A packet for the responder starts the initiator's handshake.
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    p[3] = 20;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    i->Write(p);
  }
};

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  // Built once, so device state carries over between inputs.
  static World w;
  if (size == 0) return 0;
  std::span<const uint8_t> msg(data + 1, size - 1);
  w.delivered = 0;
  // The first byte's low bit picks the receiver; the source is the other side's endpoint.
  if (data[0] & 1) w.r->Receive(msg, w.epI);
  else w.i->Receive(msg, w.epR);
  FUZZ_CHECK(w.delivered == 0);
  // Emptied each run, or replies would pile up in the static World.
  w.toR.clear();
  w.toI.clear();
  return 0;
}

}  // namespace wireguard_message_fuzz
