// OpenVPN control packets are outside input: the first byte picks plain or
// tls-crypt. A plain packet that decodes encodes back to the same bytes; a
// tls-crypt packet that opens is the peer's wrapping of what it holds.
#include "fuzz_check.hpp"
#include "transport/openvpn/codec.hpp"

#include <vector>

namespace openvpn_control_fuzz {

using namespace krav::transport::openvpn;

namespace {
std::vector<uint8_t> Key() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + 1);
  return k;
}
}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto client = *TLSCrypt::New(Key(), true);
  static const auto server = *TLSCrypt::New(Key(), false);
  const bool crypt = data[0] & 1;
  std::span<const uint8_t> packet(data + 1, size - 1);
  auto d = DecodeControlPacket(crypt ? client.get() : nullptr, packet);
  if (!d) return 0;
  FUZZ_CHECK(IsControlOpcode(static_cast<uint8_t>(d->Packet.Op)));
  FUZZ_CHECK(d->Packet.KeyID < 8);
  if (!crypt) {
    auto back = d->Packet.Encode(nullptr, 0, 0);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(std::vector<uint8_t>(packet.begin(), packet.end()) == *back);
    return 0;
  }
  auto u = client->Unwrap(packet);
  FUZZ_CHECK(u.ok());
  auto again = server->Wrap(u->Header, u->PacketID, u->Time, u->Plaintext);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(std::vector<uint8_t>(packet.begin(), packet.end()) == *again);
  return 0;
}

}  // namespace openvpn_control_fuzz
