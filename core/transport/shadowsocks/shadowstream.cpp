/*
 * Encrypts and decrypts a stream connection or single datagrams by XORing bytes with a keystream
 * started from an IV. Each direction of a connection opens lazily: the first write sends a random
 * IV, the first read takes the peer's, and the keystream then lives on in w_ or r_. Write and
 * ReadFrom share w_ and wbuf_, Read and WriteTo share r_, so calls in one direction must not
 * overlap. The datagram functions keep no state and start a new keystream for each packet.
 */
#include "transport/shadowsocks/shadowstream.hpp"

#include "net/conn/io.hpp"
#include "transport/shadowsocks/shadowaead.hpp"

#include <cstring>

namespace krav::transport::shadowsocks::shadowstream {

namespace {

constexpr size_t kPiece = 2048;

// Tries the key with a zero-filled IV of the right length; the keystream is dropped, only its
// error matters.
Result<CipherPtr> make(Bytes key, StreamKind kind, size_t ivSize) {
  Bytes iv(ivSize);
  auto probe = NewKeystream(kind, key, iv, false);
  if (!probe.ok()) return probe.error();
  return CipherPtr(std::make_shared<Cipher>(std::move(key), kind, ivSize));
}

}  // namespace

Result<CipherPtr> RC4MD5(Bytes key) { return make(std::move(key), StreamKind::Rc4Md5, 16); }
Result<CipherPtr> AESCTR(Bytes key) { return make(std::move(key), StreamKind::AesCtr, 16); }
Result<CipherPtr> AESCFB(Bytes key) { return make(std::move(key), StreamKind::AesCfb, 16); }
Result<CipherPtr> ChaCha20(Bytes key) { return make(std::move(key), StreamKind::ChaCha20, 8); }
Result<CipherPtr> Chacha20IETF(Bytes key) { return make(std::move(key), StreamKind::ChaCha20Ietf, 12); }
Result<CipherPtr> Xchacha20(Bytes key) { return make(std::move(key), StreamKind::XChaCha20, 24); }

// A full-length writeIV_ marks the IV as drawn, so a caller may ask for it before the first write
// and openWriter still sends that same one.
Result<Bytes> Conn::ObtainWriteIV() {
  if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
  Bytes iv(cipher_->IVSize());
  if (!RandomFill(iv)) return Error::New("random source failed");
  writeIV_ = iv;
  return iv;
}

awaitable<Result<Bytes>> Conn::ObtainReadIV() {
  if (readIV_.size() == cipher_->IVSize()) co_return readIV_;
  Bytes iv(cipher_->IVSize());
  if (auto st = co_await net::ReadFull(*conn_, iv); !st.ok()) co_return st.error();
  readIV_ = iv;
  co_return iv;
}

awaitable<Status> Conn::openWriter() {
  auto iv = ObtainWriteIV();
  if (!iv.ok()) co_return iv.error();
  auto ks = cipher_->Encrypter(*iv);
  if (!ks.ok()) co_return ks.error();
  auto w = co_await conn_->Write(*iv);
  if (!w.ok()) co_return w.error();
  // Set only after the IV was written: Write and ReadFrom take a non-null w_ as the sign that the
  // IV is out and wbuf_ has its size.
  w_ = std::move(*ks);
  wbuf_.resize(kPiece);
  co_return Status();
}

awaitable<Status> Conn::openReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv.ok()) co_return iv.error();
  auto ks = cipher_->Decrypter(*iv);
  if (!ks.ok()) co_return ks.error();
  r_ = std::move(*ks);
  co_return Status();
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!w_)
    if (auto st = co_await openWriter(); !st.ok()) co_return st.error();
  size_t done = 0;
  // Goes through wbuf_ because b is const: 5000 bytes leave as 2048, 2048 and 904. The keystream
  // moves on before the write, so after a failed one the stream cannot be picked up again.
  while (done < b.size()) {
    size_t n = std::min(kPiece, b.size() - done);
    std::memcpy(wbuf_.data(), b.data() + done, n);
    w_->XOR(wbuf_.data(), n);
    auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), n));
    if (!w.ok()) co_return w.error();
    done += n;
  }
  co_return done;
}

awaitable<Result<size_t>> Conn::ReadFrom(StreamConn& src) {
  if (!w_)
    if (auto st = co_await openWriter(); !st.ok()) co_return st.error();
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(std::span<uint8_t>(wbuf_.data(), kPiece));
    if (!r.ok()) {
      if (r.error() == ErrEof()) co_return total;
      co_return r.error();
    }
    // An empty read sends nothing: there is no framing to keep in step.
    if (*r == 0) continue;
    w_->XOR(wbuf_.data(), *r);
    auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), *r));
    if (!w.ok()) co_return w.error();
    total += *r;
  }
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!r_)
    if (auto st = co_await openReader(); !st.ok()) co_return st.error();
  auto n = co_await conn_->Read(b);
  if (!n.ok()) co_return n.error();
  // Only the bytes received are XORed; covering the whole buffer would push the keystream ahead of
  // the peer's.
  r_->XOR(b.data(), *n);
  co_return *n;
}

awaitable<Result<size_t>> Conn::WriteTo(StreamConn& dst) {
  if (!r_)
    if (auto st = co_await openReader(); !st.ok()) co_return st.error();
  if (rbuf_.empty()) rbuf_.resize(kPiece);
  size_t total = 0;
  for (;;) {
    auto n = co_await conn_->Read(rbuf_);
    if (!n.ok()) {
      if (n.error() == ErrEof()) co_return total;
      co_return n.error();
    }
    if (*n == 0) continue;
    r_->XOR(rbuf_.data(), *n);
    auto w = co_await dst.Write(std::span<const uint8_t>(rbuf_.data(), *n));
    if (!w.ok()) co_return w.error();
    total += *n;
  }
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher) {
  size_t ivs = cipher.IVSize();
  if (dst.size() < plaintext.size() + ivs) return shadowaead::ErrShortBuffer();
  if (!RandomFill(dst.first(ivs))) return Error::New("random source failed");
  auto ks = cipher.Encrypter(dst.first(ivs));
  if (!ks.ok()) return ks.error();
  // memmove lets plaintext already lie in dst behind the IV; bytes in the IV's own place would
  // have been overwritten by RandomFill.
  std::memmove(dst.data() + ivs, plaintext.data(), plaintext.size());
  (*ks)->XOR(dst.data() + ivs, plaintext.size());
  return dst.first(ivs + plaintext.size());
}

// The result is a view into packet, just past the IV; a packet holding only the IV gives an empty
// one.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher) {
  size_t ivs = cipher.IVSize();
  if (packet.size() < ivs) return shadowaead::ErrShortPacket();
  auto ks = cipher.Decrypter(packet.first(ivs));
  if (!ks.ok()) return ks.error();
  auto rest = packet.subspan(ivs);
  (*ks)->XOR(rest.data(), rest.size());
  return rest;
}

}  // namespace krav::transport::shadowsocks::shadowstream
