// Random bytes as Shadowsocks AEAD datagrams: Unpack with each AEAD family
// either fails or gives a plaintext exactly salt and tag shorter; a
// packet that we sealed ourselves always opens to what went in.
#include "fuzz_check.hpp"
#include "transport/shadowsocks/shadowaead.hpp"

#include <cstring>
#include <vector>

namespace shadowaead_fuzz {

using namespace krav::transport::shadowsocks;

int TestOneInput(const uint8_t* data, size_t size) {
  static const shadowaead::CipherPtr ciphers[] = {
      *shadowaead::AESGCM(Kdf("fuzz", 16)),
      *shadowaead::AESCCM(Kdf("fuzz", 24)),
      *shadowaead::Chacha20Poly1305(Kdf("fuzz", 32)),
      *shadowaead::XChacha20Poly1305(Kdf("fuzz", 32)),
      *shadowaead::Chacha8Poly1305(Kdf("fuzz", 32)),
  };
  std::span<const uint8_t> in(data, size);
  for (const auto& c : ciphers) {
    std::vector<uint8_t> out(size + 1);
    auto r = shadowaead::Unpack(out, in, *c);
    if (r.ok()) {
      FUZZ_CHECK(r->size() + c->SaltSize() + AEAD::kOverhead == size);
    } else {
      FUZZ_CHECK(!r.error().Message().empty());
    }
    std::vector<uint8_t> packet(size + 64);
    auto p = shadowaead::Pack(packet, in, *c);
    FUZZ_CHECK(p.ok());
    std::vector<uint8_t> back(size + 1);
    auto u = shadowaead::Unpack(back, *p, *c);
    FUZZ_CHECK(u.ok() && u->size() == size && (size == 0 || std::memcmp(u->data(), data, size) == 0));
  }
  return 0;
}

}  // namespace shadowaead_fuzz
