// The Shadowsocks AEAD chunk reader over streams made from fuzz input: the
// input gives the cipher, the read and delivery sizes and a list of chunks
// (each a 2-byte length, then up to that many payload bytes), which the
// target seals correctly; a flag cuts the stream short or flips a byte. The
// reader must give back exactly a prefix of the payloads up to the first
// zero chunk or the first length above the limit, all of it when nothing
// was damaged.
#include "fuzz_check.hpp"
#include "support/coro_fuzz.hpp"
#include "transport/shadowsocks/shadowaead.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace shadowaead_stream_fuzz {

using namespace krav;
using namespace krav::transport::shadowsocks;

namespace {

void increment(std::array<uint8_t, 32>& nonce, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (++nonce[i] != 0) return;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  static const shadowaead::CipherPtr ciphers[] = {
      *shadowaead::AESGCM(Kdf("fuzz", 16)),
      *shadowaead::AESCCM(Kdf("fuzz", 32)),
      *shadowaead::Chacha20Poly1305(Kdf("fuzz", 32)),
      *shadowaead::XChacha20Poly1305(Kdf("fuzz", 32)),
      *shadowaead::Chacha8Poly1305(Kdf("fuzz", 32)),
      // Our own AEADs of the adapter-only methods.
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 16), AeadKind::AesGcmSiv),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 32), AeadKind::AesGcmSiv),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 16), AeadKind::Aegis128L),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 32), AeadKind::Aegis256),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 48), AeadKind::Aez),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 32), AeadKind::DeoxysII),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 16), AeadKind::LeaGcm),
      std::make_shared<shadowaead::Cipher>(Kdf("fuzz", 24), AeadKind::LeaGcm),
  };
  if (size < 4) return 0;
  const auto& cipher = ciphers[(data[0] & 0x7F) % std::size(ciphers)];
  bool damage = data[0] & 0x80;
  size_t readSize = 1 + data[1] * 67;  // up to past one whole chunk
  size_t piece = data[2];
  uint8_t cut = data[3];
  std::span<const uint8_t> in(data + 4, size - 4);

  std::vector<uint8_t> wire(cipher->SaltSize(), 0x5a);
  auto aead = cipher->Encrypter(std::span<const uint8_t>(wire));
  FUZZ_CHECK(aead.ok());
  std::array<uint8_t, 32> nonce{};
  size_t ns = (*aead)->NonceSize();
  std::vector<uint8_t> want;
  bool ended = false;
  while (in.size() >= 2) {
    size_t field = size_t(in[0]) << 8 | in[1];
    in = in.subspan(2);
    // A length above the limit fails the read at that chunk.
    const bool tooLong = field > shadowaead::kMaxPayload;
    size_t n = std::min(field & shadowaead::kMaxPayload, in.size());
    if (!tooLong) field = n;
    uint8_t head[2 + AEAD::kOverhead] = {uint8_t(field >> 8), uint8_t(field)};
    (*aead)->Seal(nonce.data(), std::span<const uint8_t>(head, 2), head);
    increment(nonce, ns);
    wire.insert(wire.end(), head, head + sizeof head);
    if (n == 0 || tooLong) {
      ended = true;
      break;
    }
    size_t at = wire.size();
    wire.resize(at + n + AEAD::kOverhead);
    (*aead)->Seal(nonce.data(), in.first(n), wire.data() + at);
    increment(nonce, ns);
    if (!ended) want.insert(want.end(), in.begin(), in.begin() + long(n));
    in = in.subspan(n);
  }
  if (damage && !wire.empty()) {
    if (cut & 1)
      wire.resize(wire.size() - std::min<size_t>(cut, wire.size()));
    else
      wire[cut % wire.size()] ^= 0x40;
  }

  auto raw = std::make_shared<fuzzsupport::InputConn>(wire, piece);
  auto conn = std::make_shared<shadowaead::Conn>(raw, cipher);
  std::vector<uint8_t> got;
  fuzzsupport::Run([](std::shared_ptr<shadowaead::Conn> c, size_t n, std::vector<uint8_t>* out) -> awaitable<void> {
    *out = co_await fuzzsupport::Drain(*c, n);
  }(conn, readSize, &got));
  FUZZ_CHECK(got.size() <= want.size());
  FUZZ_CHECK(std::equal(got.begin(), got.end(), want.begin()));
  if (!damage) FUZZ_CHECK(got.size() == want.size());
  return 0;
}

}  // namespace shadowaead_stream_fuzz
