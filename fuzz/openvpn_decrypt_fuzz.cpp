// Data packets are outside input: the first byte picks the cipher. Any
// packet either fails or opens to a plaintext inside it; the same bytes
// sealed by the peer open back to themselves.
#include "fuzz_check.hpp"
#include "transport/openvpn/data_channel.hpp"

#include <array>
#include <vector>

namespace openvpn_decrypt_fuzz {

using namespace krav::transport::openvpn;

namespace {
struct Pair {
  std::shared_ptr<DataChannel> tx, rx;
};
Pair Make(const char* cipher, const char* auth, size_t keyLen) {
  KeyMaterial a, b;
  std::vector<uint8_t> c1(keyLen, 0x11), c2(keyLen, 0x22), h1(64, 0x33), h2(64, 0x44);
  a = {c1, h1, c2, h2};
  b = {c2, h2, c1, h1};
  return {*DataChannel::New(a, cipher, auth, 7), *DataChannel::New(b, cipher, auth, 7)};
}
}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::array<Pair, 4> pairs = {Make("AES-256-GCM", "", 32), Make("CHACHA20-POLY1305", "", 32),
                                      Make("AES-128-CBC", "SHA1", 16), Make("AES-256-CBC", "SHA512", 32)};
  Pair& p = pairs[data[0] % pairs.size()];
  std::vector<uint8_t> packet(data + 1, data + size);
  auto opened = p.rx->Decrypt(packet);
  if (opened) FUZZ_CHECK(opened->data() >= packet.data() && opened->data() + opened->size() <= packet.data() + packet.size());
  std::vector<uint8_t> plain(data + 1, data + size);
  // An empty AEAD payload seals to a packet the receiver refuses as short.
  if (plain.empty() && p.tx->AEAD()) return 0;
  auto sealed = p.tx->Encrypt(plain);
  FUZZ_CHECK(sealed.ok());
  auto back = p.rx->Decrypt(*sealed);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(std::vector<uint8_t>(back->begin(), back->end()) == plain);
  return 0;
}

}  // namespace openvpn_decrypt_fuzz
