// The classic Shadowsocks stream ciphers: a random IV once per direction,
// then every byte XORed with the keystream; a datagram is an IV and the
// XORed body. No integrity protection at all: kept for old servers.
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <memory>

namespace krav::transport::shadowsocks::shadowstream {

class Cipher {
 public:
  Cipher(Bytes key, StreamKind kind, size_t ivSize) : key_(std::move(key)), kind_(kind), ivSize_(ivSize) {}
  Result<std::unique_ptr<Keystream>> Encrypter(std::span<const uint8_t> iv) const {
    return NewKeystream(kind_, key_, iv, false);
  }
  Result<std::unique_ptr<Keystream>> Decrypter(std::span<const uint8_t> iv) const {
    return NewKeystream(kind_, key_, iv, true);
  }
  size_t IVSize() const { return ivSize_; }
  const Bytes& Key() const { return key_; }

 private:
  Bytes key_;
  StreamKind kind_;
  size_t ivSize_;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> RC4MD5(Bytes key);
Result<CipherPtr> AESCTR(Bytes key);
Result<CipherPtr> AESCFB(Bytes key);
Result<CipherPtr> ChaCha20(Bytes key);
Result<CipherPtr> Chacha20IETF(Bytes key);
Result<CipherPtr> Xchacha20(Bytes key);

class Conn final : public StreamConn {
 public:
  Conn(StreamConnPtr c, CipherPtr cipher) : conn_(std::move(c)), cipher_(std::move(cipher)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Copies src, encrypted, until its end; the count of plain bytes.
  awaitable<Result<size_t>> ReadFrom(StreamConn& src);
  // Copies the decrypted stream into dst until its end.
  awaitable<Result<size_t>> WriteTo(StreamConn& dst);
  // The IV this side sends, made (not sent) when there is none yet.
  Result<Bytes> ObtainWriteIV();
  // The peer's IV, read from the stream the first time.
  awaitable<Result<Bytes>> ObtainReadIV();

  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }

 private:
  StreamConnPtr conn_;
  CipherPtr cipher_;
  awaitable<Status> openWriter();
  awaitable<Status> openReader();

  std::unique_ptr<Keystream> r_, w_;
  Bytes readIV_, writeIV_;
  Bytes wbuf_, rbuf_;
};

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher);
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher);

}  // namespace krav::transport::shadowsocks::shadowstream
