// The Shadowsocks AEAD framing. A stream direction starts with a random
// salt; the subkey is HKDF-SHA1(key, salt, "ss-subkey"); then come chunks
// of a sealed 2-byte length (at most 16383) and the sealed payload, each
// seal on the next little-endian nonce. A datagram is a salt and one
// sealed body on the zero nonce.
//
// A sealed zero length is an end mark (Snell uses it); it leaves only by an
// explicit empty Write, and a reader that meets it stops with "zero chunk".
// A sealed length above 16383 fails the read at once ("chunk too long").
#pragma once

#include "common/conn.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <array>
#include <memory>

namespace krav::transport::shadowsocks::shadowaead {

inline constexpr size_t kMaxPayload = 0x3FFF;
inline constexpr size_t kChunkBuffer = 0x4400;  // 16383 + 2 + two tags fit
inline constexpr size_t kReadAhead = 2 * kChunkBuffer;
inline constexpr size_t kWriteBatch = 4;  // chunks a write at most

const Error& ErrZeroChunk();    // "zero chunk"
const Error& ErrShortPacket();  // "short packet"
const Error& ErrShortBuffer();  // "short buffer"
const Error& ErrOpen();         // an authentication failure
const Error& ErrChunkTooLong();  // "chunk too long": a sealed length above kMaxPayload

class Cipher {
 public:
  Cipher(Bytes psk, AeadKind kind) : psk_(std::move(psk)), kind_(kind) {}
  virtual ~Cipher() = default;
  virtual Result<std::unique_ptr<AEAD>> Encrypter(std::span<const uint8_t> salt) const;
  virtual Result<std::unique_ptr<AEAD>> Decrypter(std::span<const uint8_t> salt) const { return Encrypter(salt); }
  virtual size_t KeySize() const { return psk_.size(); }
  virtual size_t SaltSize() const { return psk_.size() <= 16 ? 16 : psk_.size(); }

 private:
  Bytes psk_;
  AeadKind kind_;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESGCM(Bytes key);
Result<CipherPtr> AESCCM(Bytes key);
Result<CipherPtr> Chacha20Poly1305(Bytes key);
Result<CipherPtr> XChacha20Poly1305(Bytes key);
Result<CipherPtr> Chacha8Poly1305(Bytes key);
// 20 rounds, like XChacha20Poly1305: the name says 8, the method never was.
Result<CipherPtr> XChacha8Poly1305(Bytes key);

// The AEAD stream over a connection. One reader and one writer may run at
// once; nothing is sent or read before the first use.
class Conn final : public StreamConn {
 public:
  Conn(StreamConnPtr c, CipherPtr cipher) : conn_(std::move(c)), cipher_(std::move(cipher)) {}

  // One chunk's bytes at most, unless b has room for more than a chunk:
  // then the chunks that are already read whole follow in the same call.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Empty b writes the end mark.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Copies src until its end; only reads that gave bytes become chunks.
  awaitable<Result<size_t>> ReadFrom(StreamConn& src);
  // Every read hands out one chunk at most, however large its buffer: for
  // datagrams carried one per chunk (Snell's UDP), which must not join.
  void SetOneChunkPerRead() { oneChunk_ = true; }

  Error Close() override { return conn_->Close(); }
  StreamConnPtr Upstream() const override { return conn_; }

 private:
  awaitable<Status> openWriter();
  awaitable<Status> openReader();
  // Seals the chunk at `at` (payload already at at[2 + tag]); its size.
  size_t sealChunk(uint8_t* at, size_t n);
  awaitable<Status> writeChunk(size_t n);  // payload already at wbuf_[2 + tag]
  // Opens the next chunk if it is all buffered (else false): into dst when
  // it fits (placed = its length), else in place as the pending part.
  Result<bool> bufferedChunk(std::span<uint8_t> dst, size_t& placed);
  size_t takePending(std::span<uint8_t> dst);
  // At least n unparsed bytes in rbuf_; inChunk makes an end there unexpected.
  awaitable<Status> fill(size_t n, bool inChunk);

  StreamConnPtr conn_;
  CipherPtr cipher_;
  std::unique_ptr<AEAD> rAead_, wAead_;
  std::array<uint8_t, 32> rNonce_{}, wNonce_{};
  Bytes wbuf_;
  // What the connection gave, read ahead in large reads (a chunk header
  // and body cost no read of their own each): the unparsed bytes are
  // rbuf_[rawOff_, rawEnd_), a pending chunk's plaintext rbuf_[rOff_, rLen_).
  Bytes rbuf_;
  size_t rawOff_ = 0, rawEnd_ = 0;
  size_t rOff_ = 0, rLen_ = 0;
  size_t bodyLen_ = 0;  // of the chunk whose length is open, else 0
  Error rErr_;          // met after bytes that the last read handed out
  bool oneChunk_ = false;
};

// Salt and sealed plaintext into dst; the packet is a prefix of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const Cipher& cipher);
// The plaintext of a packet, into dst (which may be the packet's own
// bytes behind the salt).
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> packet, const Cipher& cipher);

}  // namespace krav::transport::shadowsocks::shadowaead
