/*
 * Carries a byte stream in authenticated records and turns hex keys into Ed25519 points. Write
 * cuts its input into chunks, seals each under a key derived from the send base key and the
 * current epoch, and sends it behind a two-byte length and a header of epoch and sequence. Read
 * reverses this, keeping partial frames across calls and checking the order before it decrypts.
 * cipherFor caches one cipher per direction until the epoch changes, and resetTraffic restarts the
 * counters for a new connection or a Rekey. With method "none" bytes pass through without records.
 */
#include "transport/sudoku/record.hpp"

#include "common/hex.hpp"
#include "net/conn/io.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/table.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::sudoku {

namespace {

const Error& errAuth() {
  // Allocated at first use and not destroyed, so the reference stays valid even during static
  // destruction.
  static const Error* e = new Error(Error::New("message authentication failed"));
  return *e;
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void putU64(uint8_t* p, uint64_t v) {
  putU32(p, uint32_t(v >> 32));
  putU32(p + 4, uint32_t(v));
}
uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t getU64(const uint8_t* p) { return uint64_t(getU32(p)) << 32 | getU32(p + 4); }

Status checkKey(std::span<const uint8_t> key, const char* which) {
  // A minimum only: longer keys are used whole, since they feed an HMAC and not a cipher directly.
  if (key.size() >= 32) return Status();
  Error inner = errorf("need at least 32 bytes, got {}", key.size());
  return wrapf(inner, "invalid {} base key: {}", which, inner);
}

}  // namespace

// One OpenSSL context tied to one key and one direction. The key is set once in the constructor
// and each record brings only a new nonce. Calls on one object must not overlap; RecordConn
// ensures this with a lock per direction.
class recordAEAD {
 public:
  recordAEAD(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool seal)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (seal)
      EVP_EncryptInit_ex(ctx_, cipher, nullptr, key.data(), nullptr);
    else
      EVP_DecryptInit_ex(ctx_, cipher, nullptr, key.data(), nullptr);
  }
  ~recordAEAD() { EVP_CIPHER_CTX_free(ctx_); }
  recordAEAD(const recordAEAD&) = delete;
  recordAEAD& operator=(const recordAEAD&) = delete;

  // The header is nonce and additional data; out gets n bytes and the tag.
  void Seal(const uint8_t* header, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    // Null cipher and key keep those of the constructor. As the header is the nonce, an epoch and
    // sequence pair must not repeat under one key.
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, header);
    // A null output pointer tells EVP that these bytes are additional data: authenticated, not
    // encrypted.
    EVP_EncryptUpdate(ctx_, nullptr, &len, header, int(kRecordHeader));
    EVP_EncryptUpdate(ctx_, out, &len, in, int(n));
    EVP_EncryptFinal_ex(ctx_, out + n, &len);
    // The tag exists only after the final call, so out needs room for n + kRecordTag bytes.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kRecordTag), out + n);
  }
  // in holds n ciphertext bytes and the tag.
  bool Open(const uint8_t* header, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, header) != 1) return false;
    if (EVP_DecryptUpdate(ctx_, nullptr, &len, header, int(kRecordHeader)) != 1) return false;
    // An empty record has no ciphertext, and its out may be null, which EVP would take to mean
    // additional data.
    if (n > 0 && EVP_DecryptUpdate(ctx_, out, &len, in, int(n)) != 1) return false;
    // The cast is needed because the control call takes a non-const pointer; setting a tag only
    // reads it. It must precede the final call, which compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kRecordTag), const_cast<uint8_t*>(in + n)) != 1)
      return false;
    // Plaintext is in out before this verdict, so on false the caller must discard it.
    return EVP_DecryptFinal_ex(ctx_, out + n, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

RecordConn::RecordConn(StreamConnPtr conn, std::string method)
    : conn_(std::move(conn)), method_(std::move(method)) {}

RecordConn::~RecordConn() {
  // Unlike a plain memset before destruction, this wipe is not optimised away.
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
}

Result<RecordConnPtr> NewRecordConn(StreamConnPtr conn, std::string_view method, std::span<const uint8_t> sendKey,
                                    std::span<const uint8_t> recvKey) {
  if (!conn) return errorf("nil conn");
  // An unknown method name passes here and is reported by cipherFor at the first record. Key
  // lengths do not matter for "none".
  std::string m(method.empty() ? "chacha20-poly1305" : method);
  if (m != "none") {
    if (auto st = checkKey(sendKey, "send"); !st.ok()) return st.error();
    if (auto st = checkKey(recvKey, "recv"); !st.ok()) return st.error();
  }
  auto rc = std::make_shared<RecordConn>(std::move(conn), std::move(m));
  rc->baseSend_.assign(sendKey.begin(), sendKey.end());
  rc->baseRecv_.assign(recvKey.begin(), recvKey.end());
  if (auto st = rc->resetTraffic(); !st.ok()) return st.error();
  return rc;
}

namespace {

// A random number that is neither 0 nor all ones.
template <class T>
Result<T> randomCounter() {
  for (;;) {
    uint8_t b[sizeof(T)];
    if (RAND_bytes(b, int(sizeof b)) != 1) return errorf("random source failed");
    T v = 0;
    for (uint8_t c : b) v = T(v << 8 | c);
    if (v != 0 && v != T(~T(0))) return v;
  }
}

}  // namespace

Status RecordConn::resetTraffic() {
  // Both draws precede the first assignment, so a failure leaves the counters as they were.
  auto e = randomCounter<uint32_t>();
  if (!e.ok()) return wrapf(e.error(), "initialize record counters: {}", e.error());
  auto s = randomCounter<uint64_t>();
  if (!s.ok()) return wrapf(s.error(), "initialize record counters: {}", s.error());
  sendEpoch_ = *e;
  sendSeq_ = *s;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  // The peer starts at random counters too, so its first record sets the reference instead of
  // being compared with one.
  recvInitialized_ = false;
  return Status();
}

Result<recordAEAD*> RecordConn::cipherFor(std::unique_ptr<recordAEAD>& slot, uint32_t& slotEpoch,
                                          const std::vector<uint8_t>& base, uint32_t epoch) {
  // The slot is matched by epoch alone, so whoever changes the base key must also empty the slot.
  if (slot && slotEpoch == epoch) return slot.get();
  const EVP_CIPHER* cipher = nullptr;
  if (method_ == "aes-128-gcm")
    cipher = EVP_aes_128_gcm();
  else if (method_ == "chacha20-poly1305")
    cipher = EVP_chacha20_poly1305();
  else
    return errorf("unsupported cipher: {}", method_);
  // HMAC-SHA-256(base, "sudoku-record:" || method || epoch).
  std::string label = "sudoku-record:" + method_;
  std::vector<uint8_t> msg(label.begin(), label.end());
  // The epoch follows the label as four big-endian bytes: for "aes-128-gcm" the label has 25 bytes
  // and the message 29.
  msg.resize(msg.size() + 4);
  putU32(msg.data() + label.size(), epoch);
  uint8_t key[32];
  unsigned klen = 0;
  HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), key, &klen);
  // The direction is told by the slot's address, so callers must pass the member itself. AES-128
  // takes the first 16 of the 32 key bytes, ChaCha20 all of them.
  slot = std::make_unique<recordAEAD>(cipher, std::span<const uint8_t>(key, 32), &slot == &sendAEAD_);
  OPENSSL_cleanse(key, sizeof key);
  slotEpoch = epoch;
  return slot.get();
}

Error RecordConn::Close() { return conn_ ? conn_->Close() : ErrClosed(); }

awaitable<Result<size_t>> RecordConn::Write(std::span<const uint8_t> b) {
  if (!conn_) co_return ErrClosed();
  // Held for the whole call, so the records of two writers cannot interleave and sequence numbers
  // go out in order.
  auto lock = co_await writeMu_.Lock();
  if (method_ == "none") {
    auto st = co_await writeFull(*conn_, b);
    if (!st.ok()) co_return st.error();
    co_return b.size();
  }
  size_t sent = 0;
  while (sent < b.size()) {
    auto aead = cipherFor(sendAEAD_, sendAEADEpoch_, baseSend_, sendEpoch_);
    if (!aead.ok()) co_return aead.error();
    const size_t chunk = std::min(b.size() - sent, kMaxRecordPlain);
    const size_t frame = 2 + kRecordHeader + chunk + kRecordTag;
    if (writeFrame_.size() < frame) writeFrame_.resize(frame);
    uint8_t* f = writeFrame_.data();
    // The length leaves out its own two bytes and must fit in 16 bits. With a 12-byte header and a
    // 16-byte tag, 100 plaintext bytes give L = 128, sent as 00 80, in a frame of 130.
    const size_t L = kRecordHeader + chunk + kRecordTag;
    f[0] = uint8_t(L >> 8), f[1] = uint8_t(L);
    putU32(f + 2, sendEpoch_);
    putU64(f + 6, sendSeq_);
    // Advanced before the send, so a failed write cannot lead to the same nonce being used again.
    ++sendSeq_;
    (*aead)->Seal(f + 2, b.data() + sent, chunk, f + 2 + kRecordHeader);
    auto st = co_await writeFull(*conn_, std::span<const uint8_t>(f, frame));
    if (!st.ok()) co_return st.error();
    sent += chunk;
    sendBytes_ += int64_t(chunk);
    // sendBytes_ keeps growing across epochs, so the limit grows with it: the epoch moves on at
    // one, two, three times kEpochBytes. The next record then finds a stale slot in cipherFor and
    // derives a new key.
    if (sendBytes_ >= kEpochBytes * (int64_t(sendEpochUpdates_) + 1)) {
      ++sendEpoch_;
      ++sendEpochUpdates_;
      auto seq = randomCounter<uint64_t>();
      if (!seq.ok()) co_return wrapf(seq.error(), "rotate record seq: {}", seq.error());
      sendSeq_ = *seq;
    }
  }
  co_return b.size();
}

awaitable<Result<size_t>> RecordConn::Read(std::span<uint8_t> b) {
  if (!conn_) co_return ErrClosed();
  auto lock = co_await readMu_.Lock();
  if (method_ == "none") co_return co_await conn_->Read(b);
  for (;;) {
    // Plaintext left from an earlier record goes out before another frame is touched.
    if (readOff_ < readBuf_.size()) {
      size_t n = std::min(b.size(), readBuf_.size() - readOff_);
      std::memcpy(b.data(), readBuf_.data() + readOff_, n);
      readOff_ += n;
      co_return n;
    }
    // A deadline may end a read in the middle of a record: what was taken
    // stays here, or the stream would go on from inside the record.
    while (!frameKnown_) {
      if (headHave_ == 2) {
        const size_t L = size_t(readHead_[0]) << 8 | readHead_[1];
        // A shorter frame could not hold epoch and sequence, and the body size computed below
        // would underflow.
        if (L < kRecordHeader) co_return errorf("frame too short");
        readFrame_.resize(L);
        frameHave_ = 0;
        frameKnown_ = true;
        break;
      }
      auto n = co_await conn_->Read(std::span<uint8_t>(readHead_ + headHave_, 2 - headHave_));
      // An end between two records is a normal Eof; after one length byte it means a cut record.
      if (!n.ok()) co_return headHave_ > 0 && n.error().Is(ErrEof()) ? Error(net::ErrUnexpectedEof()) : n.error();
      headHave_ += *n;
    }
    while (frameHave_ < readFrame_.size()) {
      auto n = co_await conn_->Read(std::span<uint8_t>(readFrame_).subspan(frameHave_));
      if (!n.ok()) co_return n.error().Is(ErrEof()) ? Error(net::ErrUnexpectedEof()) : n.error();
      frameHave_ += *n;
    }
    // The frame is fully taken, so the next call starts at a new length even if this record is
    // refused below.
    frameKnown_ = false;
    headHave_ = 0;
    const size_t L = readFrame_.size();
    const uint8_t* f = readFrame_.data();
    const uint32_t e = getU32(f);
    const uint64_t s = getU64(f + 4);
    if (recvInitialized_) {
      // Epochs are serial numbers modulo 2^32: a sender that starts near
      // the top wraps while the connection lives.
      const uint32_t ahead = e - recvEpoch_;
      // Within an epoch the sequence must be exactly the next one. A new epoch may start anywhere,
      // because the writer draws a fresh number at each rotation.
      if (ahead == 0 && s != recvSeq_)
        co_return errorf("out of order: epoch={} got={} want={}", e, s, recvSeq_);
      // Unsigned subtraction turns a step back into a huge distance: epoch 5 after 7 gives
      // 0xFFFFFFFE and is refused, while 0 after 0xFFFFFFFF gives 1.
      if (ahead >= 0x80000000u) co_return errorf("replayed epoch: got {} want >={}", e, recvEpoch_);
      if (ahead > kMaxEpochJump) co_return errorf("epoch jump too large: got={} want<={}", ahead, kMaxEpochJump);
    }
    auto aead = cipherFor(recvAEAD_, recvAEADEpoch_, baseRecv_, e);
    if (!aead.ok()) co_return aead.error();
    const size_t body = L - kRecordHeader;
    // A body too short for a tag is reported as a failed decryption, and plain stays 0 instead of
    // underflowing.
    bool ok = body >= kRecordTag;
    const size_t plain = ok ? body - kRecordTag : 0;
    // Straight into the caller's buffer when the record fits there.
    const bool direct = plain <= b.size();
    if (ok && !direct) readBuf_.resize(plain);
    if (ok) ok = (*aead)->Open(f, f + kRecordHeader, plain, direct ? b.data() : readBuf_.data());
    if (!ok) {
      // Open may have left unverified plaintext here; clearing it keeps the next Read from handing
      // it out.
      readBuf_.clear();
      co_return wrapf(errAuth(), "decryption failed: epoch={} seq={}: {}", e, s, errAuth());
    }
    // Moved on only after Open succeeded, so a record that fails authentication does not shift the
    // expected epoch or sequence.
    recvEpoch_ = e;
    recvSeq_ = s + 1;
    recvInitialized_ = true;
    if (plain == 0) continue;  // carries nothing; not the end of the stream
    if (direct) co_return plain;
    // The loop's start now serves the stored record in parts: 1000 bytes read 400 at a time give
    // 400, 400 and 200.
    readOff_ = 0;
  }
}

awaitable<Status> RecordConn::Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (method_ != "none") {
    if (auto st = checkKey(sendKey, "send"); !st.ok()) co_return st;
    if (auto st = checkKey(recvKey, "recv"); !st.ok()) co_return st;
  }
  // Keys are checked before this, so a refused key changes nothing. Holding both locks means
  // waiting for a running Write and a pending Read. The peer must switch at the same point of the
  // stream.
  auto w = co_await writeMu_.Lock();
  auto r = co_await readMu_.Lock();
  OPENSSL_cleanse(baseSend_.data(), baseSend_.size());
  OPENSSL_cleanse(baseRecv_.data(), baseRecv_.size());
  baseSend_.assign(sendKey.begin(), sendKey.end());
  baseRecv_.assign(recvKey.begin(), recvKey.end());
  Status st = resetTraffic();
  // Undelivered plaintext is dropped, but frame bytes already taken stay, as they mark the
  // position in the stream.
  readBuf_.clear();
  readOff_ = 0;
  // Without this, an epoch equal to the cached one would still find the cipher of the old key.
  sendAEAD_.reset();
  recvAEAD_.reset();
  co_return st;
}

std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

namespace {

// l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool canonicalScalar(const uint8_t* s) {
  // Compares from the most significant byte, and the first difference decides: a top byte of 0x0f
  // passes at once, 0x11 fails.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to l
}

Error hexError(std::string_view s) {
  // Called once decoding has failed, so if no bad character turns up the length must be odd. A bad
  // character is named first even when both apply.
  for (char c : s)
    if (HexDigitValue(c) < 0) return errorf("invalid byte {}", quoteChar(uint8_t(c)));
  return errorf("odd length hex string");
}

const Error& errScalar() {
  static const Error* e = new Error(Error::New("non-canonical scalar"));
  return *e;
}

// s*B; the identity for s = 0, which libsodium's base multiplication refuses.
Point baseMul(const uint8_t* s) {
  Point out{};
  if (sodium_init() < 0 || crypto_scalarmult_ed25519_base_noclamp(out.data(), s) != 0) {
    out.fill(0);
    // The identity is x = 0, y = 1, encoded as a 1 followed by 31 zero bytes.
    out[0] = 1;
  }
  return out;
}

}  // namespace

Result<Point> RecoverPublicKey(std::string_view hexKey) {
  auto raw = decodeHex(hexKey);
  if (!raw) {
    Error inner = hexError(hexKey);
    return wrapf(inner, "invalid hex: {}", inner);
  }
  if (raw->size() == 32) {
    if (!canonicalScalar(raw->data())) return wrapf(errScalar(), "invalid scalar: {}", errScalar());
    return baseMul(raw->data());
  }
  if (raw->size() == 64) {
    if (!canonicalScalar(raw->data())) return wrapf(errScalar(), "invalid scalar r: {}", errScalar());
    if (!canonicalScalar(raw->data() + 32)) return wrapf(errScalar(), "invalid scalar k: {}", errScalar());
    uint8_t sum[32];
    // The split form holds two scalars whose sum modulo l is the private scalar. Halves of l - 1
    // and 1 add up to 0 and give the identity.
    crypto_core_ed25519_scalar_add(sum, raw->data(), raw->data() + 32);
    return baseMul(sum);
  }
  return errorf("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : p) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

// Checks that the bytes encode a curve point and returns its canonical form, or nullopt if no x
// fits the y.
std::optional<Point> canonicalPoint(std::span<const uint8_t, 32> encoded) {
  // -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19: x^2 = (y^2 - 1) / (d y^2 + 1)
  // must be a square. y is taken modulo p (non-canonical encodings accepted).
  struct ctxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, ctxFree> ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  BN_CTX_start(ctx.get());
  BIGNUM *p = BN_CTX_get(ctx.get()), *d = BN_CTX_get(ctx.get()), *y = BN_CTX_get(ctx.get()),
         *y2 = BN_CTX_get(ctx.get()), *u = BN_CTX_get(ctx.get()), *v = BN_CTX_get(ctx.get()),
         *w = BN_CTX_get(ctx.get()), *t = BN_CTX_get(ctx.get()), *e = BN_CTX_get(ctx.get());
  std::optional<Point> result;
  uint8_t ybytes[32];
  std::memcpy(ybytes, encoded.data(), 32);
  // The top bit carries the sign of x; the other 255 bits are y, little-endian.
  const bool sign = ybytes[31] & 0x80;
  ybytes[31] &= 0x7F;
  // The chain stops at the first failing step. Subtractions may go below zero, and BN_nnmod brings
  // the result back into 0 to p - 1: y = 0 gives u = -1, then p - 1.
  bool ok = t && BN_one(p) && BN_lshift(p, p, 255) && BN_sub_word(p, 19) &&
            // d = -121665 / 121666
            BN_set_word(t, 121666) && BN_mod_inverse(d, t, p, ctx.get()) && BN_mul_word(d, 121665) &&
            BN_sub(d, p, d) && BN_nnmod(d, d, p, ctx.get()) &&
            BN_lebin2bn(ybytes, 32, y) && BN_nnmod(y, y, p, ctx.get()) &&
            BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) && BN_sub_word(u, 1) &&
            BN_nnmod(u, u, p, ctx.get()) && BN_mod_mul(v, d, y2, p, ctx.get()) && BN_add_word(v, 1) &&
            BN_nnmod(v, v, p, ctx.get());
  if (ok) {
    bool onCurve = false, xZero = false;
    // Handled apart because Euler's criterion yields 0 for zero, not 1, and would reject these
    // valid points.
    if (BN_is_zero(u)) {
      onCurve = xZero = true;  // y = +-1: x = 0
    } else if (BN_mod_inverse(t, v, p, ctx.get()) && BN_mod_mul(w, u, t, p, ctx.get()) && BN_copy(e, p) &&
               BN_sub_word(e, 1) && BN_rshift1(e, e) && BN_mod_exp(t, w, e, p, ctx.get())) {
      // t is w to the power (p - 1) / 2: 1 for a nonzero square, p - 1 for a non-square.
      onCurve = BN_is_one(t);  // Euler's criterion
    }
    if (onCurve) {
      Point out{};
      // Written from the reduced y, so an input of p + 1 comes out as 1.
      if (BN_bn2lebinpad(y, out.data(), 32) == 32) {
        // x = 0 has no sign: the canonical encoding clears the bit.
        if (sign && !xZero) out[31] |= 0x80;
        result = out;
      }
    }
  }
  // Releases the temporaries taken since BN_CTX_start; ctx itself is freed by its owner on return.
  BN_CTX_end(ctx.get());
  return result;
}

}  // namespace krav::transport::sudoku
