// The cipher record, single packets and the shared error texts: no I/O,
// so the fuzz build takes this file alone.
#include "transport/shadowsocks/shadowaead.hpp"

#include <cstring>

namespace krav::transport::shadowsocks::shadowaead {

namespace {

// Bytes the tag adds to a sealed body; Pack and Unpack both size their buffers with it.
constexpr size_t kPacketTag = AEAD::kOverhead;

// Builds one AEAD straight from the master key and throws it away, so a key NewAEAD refuses is
// reported here and not at the first packet. The key is moved only after that probe has used it.
Result<CipherPtr> makePacketCipher(Bytes key, AeadKind kind) {
  auto probe = NewAEAD(kind, key);
  if (!probe.ok()) return probe.error();
  return CipherPtr(std::make_shared<Cipher>(std::move(key), kind));
}

}  // namespace

// The error objects here are built on first use and never freed, so the references stay valid even
// while other statics are destroyed at exit.
const Error& ErrOpen() {
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

const Error& ErrZeroChunk() {
  static const Error& e = *new Error(Error::New("zero chunk"));
  return e;
}
const Error& ErrChunkTooLong() {
  static const Error& e = *new Error(Error::New("chunk too long"));
  return e;
}
const Error& ErrShortPacket() {
  static const Error& e = *new Error(Error::New("short packet"));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

Result<std::unique_ptr<AEAD>> Cipher::Encrypter(std::span<const uint8_t> salt) const {
  return NewAEAD(kind_, SubKey(psk_, salt));
}

Result<CipherPtr> AESGCM(Bytes key) { return makePacketCipher(std::move(key), AeadKind::AesGcm); }
Result<CipherPtr> AESCCM(Bytes key) { return makePacketCipher(std::move(key), AeadKind::AesCcm); }
Result<CipherPtr> Chacha20Poly1305(Bytes key) { return makePacketCipher(std::move(key), AeadKind::ChaCha20Poly1305); }
Result<CipherPtr> XChacha20Poly1305(Bytes key) { return makePacketCipher(std::move(key), AeadKind::XChaCha20Poly1305); }
Result<CipherPtr> Chacha8Poly1305(Bytes key) { return makePacketCipher(std::move(key), AeadKind::ChaCha8Poly1305); }
Result<CipherPtr> XChacha8Poly1305(Bytes key) { return makePacketCipher(std::move(key), AeadKind::XChaCha20Poly1305); }

// Lays out salt, ciphertext and tag in dst: with a 32-byte salt and a 16-byte tag, 100 plain bytes
// fill 148. The salt is written first, so plaintext must not overlap the start of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher) {
  size_t salt = cipher.SaltSize();
  if (dst.size() < salt) return ErrShortBuffer();
  if (!RandomFill(dst.first(salt))) return Error::New("random source failed");
  auto aead = cipher.Encrypter(dst.first(salt));
  if (!aead.ok()) return aead.error();
  if (dst.size() < salt + plaintext.size() + kPacketTag) return ErrShortBuffer();
  // An all-zero nonce works only because the subkey comes from a salt drawn afresh for this
  // packet; a repeated salt would repeat key and nonce together.
  std::array<uint8_t, 32> zero{};
  (*aead)->Seal(zero.data(), plaintext, dst.data() + salt);
  return dst.first(salt + plaintext.size() + kPacketTag);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet, const Cipher& cipher) {
  size_t salt = cipher.SaltSize();
  if (packet.size() < salt) return ErrShortPacket();
  auto aead = cipher.Decrypter(packet.first(salt));
  if (!aead.ok()) return aead.error();
  if (packet.size() < salt + kPacketTag) return ErrShortPacket();
  // dst needs room for the plaintext alone: 100 bytes for a 148-byte packet with a 32-byte salt
  // and a 16-byte tag.
  if (salt + dst.size() + kPacketTag < packet.size()) return ErrShortBuffer();
  std::array<uint8_t, 32> zero{};
  if (!(*aead)->Open(zero.data(), packet.subspan(salt), dst.data())) return ErrOpen();
  return dst.first(packet.size() - salt - kPacketTag);
}

}  // namespace krav::transport::shadowsocks::shadowaead
