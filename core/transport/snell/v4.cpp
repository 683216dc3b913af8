/*
 * Carries a byte stream as AES-GCM frames: a sealed header with the padding and payload lengths,
 * optional padding, then the sealed payload. Writers gather frames in a buffer under wmu_ and pass
 * them to the inner connection; readers fill rbuf_ from it under rmu_ and open frames there. Each
 * direction has its own key, derived from the pre-shared key and a 16-byte salt that precedes its
 * first frame, so writer and reader state are set up on first use. Header and payload each take
 * the next nonce of their direction, so both ends must process frames in the same order.
 */
#include "transport/snell/v4.hpp"

#include "net/conn/io.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/snell/snell.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace krav::transport::snell {

namespace ss = shadowsocks;

// Allocated once and not freed, so the reference stays valid even while other statics are being
// destroyed; the other error getters work the same way.
const Error& ErrV4FrameTooLarge() {
  static const Error& e = *new Error(Error::New("snell v4 frame too large"));
  return e;
}
const Error& ErrV4ZeroChunkPadding() {
  static const Error& e = *new Error(Error::New("snell v4 zero chunk with padding"));
  return e;
}
const Error& ErrV4InvalidHeader() {
  static const Error& e = *new Error(Error::New("snell v4 invalid frame header"));
  return e;
}

namespace {

constexpr size_t kTag = ss::AEAD::kOverhead;
// Room for two frames of the largest shape, each with maximum padding and maximum payload. fill()
// relies on one whole frame fitting.
constexpr size_t kReadBuffer = 2 * (kV4SealedHeader + 2 * kV4MaxPayload + kTag);
// Frames of one Write are gathered up to this much before they go out.
constexpr size_t kWriteBatch = 64 * 1024;

const Error& errRandom() {
  static const Error& e = *new Error(Error::New("random source failed"));
  return e;
}
const Error& errShortWrite() {
  static const Error& e = *new Error(Error::New("short write"));
  return e;
}
const Error& errBitCount() {
  static const Error& e = *new Error(Error::New("snell v4 invalid padding bit count"));
  return e;
}

// Counts up little-endian, carrying into the next byte only when one wraps: FF 00 ... becomes 00
// 01 .... Must run after each successful Seal or Open, or the two ends fall out of step.
void increment(std::array<uint8_t, 12>& nonce) {
  for (auto& b : nonce)
    if (++b != 0) return;
}

// AES-128-GCM keyed with the first 16 of the 32 bytes the KDF yields.
Result<std::unique_ptr<ss::AEAD>> v4AEAD(std::span<const uint8_t> psk, std::span<const uint8_t> salt) {
  auto key = KDF(psk, salt);
  if (!key.ok()) return key.error();
  return ss::NewAEAD(ss::AeadKind::AesGcm, std::span<const uint8_t>(key->data(), 16));
}

// Draws 64-bit values from the source in batches: the Fisher-Yates shuffle
// takes one per slot.
class Draws {
 public:
  // Keeps a reference, so the options must outlive this object.
  explicit Draws(const V4Options& o) : o_(o) {}
  std::optional<uint64_t> Next() {
    if (at_ == buf_.size()) {
      // A failed refill leaves at_ at the end, so no unfilled values are handed out and the next
      // call tries again.
      if (!V4Random(o_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size() * 8)))
        return std::nullopt;
      at_ = 0;
    }
    return buf_[at_++];
  }
  // Uniform value in [0, m), or nullopt when the source fails; m of 0 or 1 gives 0 without
  // drawing.
  std::optional<uint64_t> Below(uint64_t m) {
    if (m <= 1) return 0;
    // The largest multiple of m that UINT64_MAX holds. Draws at or above it are repeated, since a
    // plain modulo would favour small results: for m = 10 the limit ends in 610 and the last six
    // values, 610 to 615, are redrawn.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % m;
    for (;;) {
      auto x = Next();
      if (!x) return std::nullopt;
      if (*x < limit) return *x % m;
    }
  }

 private:
  const V4Options& o_;
  std::array<uint64_t, 64> buf_{};
  size_t at_ = buf_.size();
};

}  // namespace

// A source set in the options replaces the system one; false means the bytes must not be used.
bool V4Random(const V4Options& o, std::span<uint8_t> out) {
  if (o.random) return o.random(out);
  return ss::RandomFill(out);
}

// Uses a fresh Draws, so each call with m above 1 takes at least 512 bytes from the source even
// though one value is needed.
std::optional<uint64_t> CryptoRandomInt(const V4Options& o, uint64_t m) {
  Draws d(o);
  return d.Below(m);
}

std::optional<double> RandomUnitFloat64(const V4Options& o) {
  Draws d(o);
  auto x = d.Next();
  if (!x) return std::nullopt;
  // The top 53 bits fit a double exactly, so the result lies in [0, 1) and rounding cannot make it
  // 1.
  return double(*x >> 11) / double(uint64_t(1) << 53);
}

// Returns p bytes with exactly `want` one bits at random positions: lay the ones out first,
// shuffle one slot per bit, then pack. Unshuffled, p = 1 and want = 3 would give 0x07. A count
// outside 0 to 8 * p is an error.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(const V4Options& o, size_t p, int64_t want) {
  if (want < 0 || want > int64_t(8 * p)) return errBitCount();
  std::vector<uint8_t> slots(8 * p, 0);
  std::fill(slots.begin(), slots.begin() + want, 1);
  Draws d(o);
  // Runs i from the last slot down to 1, drawing j from 0 to i inclusive. With p = 0 the body does
  // not run.
  for (size_t i = slots.size(); i-- > 1;) {
    auto j = d.Below(i + 1);
    if (!j) return errRandom();
    std::swap(slots[i], slots[*j]);
  }
  std::vector<uint8_t> out(p, 0);
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i]) out[i / 8] |= uint8_t(1u << (i % 8));
  return out;
}

// Chooses padding that pulls the share of one bits in padding plus ciphertext away from an even
// split. When the ciphertext is already uneven, or the wanted count cannot fit in p bytes, the
// padding is plain random bytes.
Result<std::vector<uint8_t>> MakeV4Padding(const V4Options& o, std::span<const uint8_t> sealed, size_t p) {
  if (p == 0) return std::vector<uint8_t>();
  auto random = [&]() -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> out(p);
    if (!V4Random(o, out)) return errRandom();
    return out;
  };
  const size_t n = sealed.size();
  int64_t ones = 0;
  for (size_t i = 0; i < n / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = int64_t(8 * n) - ones;
  // Also guards the division below and covers an empty input.
  if (zeros <= 0) return random();
  const double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return random();
  // Pushes against the present lean: more ones than zeros aims for a low ratio, otherwise for a
  // high one.
  const double base = ones > zeros ? 0.4 : 1.6;
  auto u = RandomUnitFloat64(o);
  if (!u) return errRandom();
  const double target = base + *u / 10;
  // target is ones over zeros for the whole, so target / (1 + target) is the share of ones. With n
  // = 116, p = 256, 464 ones and u = 0: 2976 bits * 1.6 / 2.6 is about 1831, less 464 leaves 1367
  // for the padding.
  const auto want = int64_t(double(n + p) * 8 * target / (1 + target) - double(ones));
  if (want >= 0 && want <= int64_t(8 * p)) return MakeV4BitCountPadding(o, p, want);
  return random();
}

// Exchanges the bytes at even offsets up to the shorter length. It is its own inverse, so the
// reader undoes the writer's swap by calling it with the same two lengths.
void SwapV4Padding(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
  const size_t m = std::min(padding.size(), sealed.size());
  for (size_t j = 0; j < m; j += 2) std::swap(padding[j], sealed[j]);
}

V4Conn::V4Conn(StreamConnPtr c, std::vector<uint8_t> psk, V4Options o)
    : conn_(std::move(c)), psk_(std::move(psk)), o_(std::move(o)) {}

std::shared_ptr<V4Conn> NewV4Conn(StreamConnPtr c, std::span<const uint8_t> psk, V4Options o) {
  return std::make_shared<V4Conn>(std::move(c), std::vector<uint8_t>(psk.begin(), psk.end()), std::move(o));
}

// Publishes w_ only once everything has succeeded; after a failure it stays null and the next
// write starts over with a new salt.
Status V4Conn::initWriter() {
  auto w = std::make_unique<Writer>();
  if (!V4Random(o_, w->salt)) return errRandom();
  auto aead = v4AEAD(psk_, w->salt);
  if (!aead.ok()) return aead.error();
  w->aead = std::move(*aead);
  // A configured padding counts only within 256 to 511, the same range the random choice covers.
  if (o_.initialPadding >= 256 && o_.initialPadding < 512) {
    w->initialPadding = o_.initialPadding;
  } else {
    auto r = CryptoRandomInt(o_, 256);
    if (!r) return errRandom();
    w->initialPadding = uint16_t(256 + *r);
  }
  w_ = std::move(w);
  return Status();
}

// Returns the payload limit for the frame about to be written and stores the next one, so each
// call moves the ramp on. The first frame gives up its padding from the budget; later limits grow
// by kV4LimitStep up to kV4MaxPayload, and a pause longer than kV4IdleReset restarts at one step.
size_t V4Conn::nextPayloadLimit() {
  const TimePoint now = o_.now ? o_.now() : Clock::now();
  size_t limit;
  if (!w_->lastWrite)
    limit = kV4FirstFrameBudget - w_->initialPadding;
  else
    limit = now - *w_->lastWrite > kV4IdleReset ? kV4LimitStep : w_->payloadLimit;
  w_->lastWrite = now;
  w_->payloadLimit = uint16_t(limit > kV4MaxPayload - 1 ? kV4MaxPayload : std::min(limit + kV4LimitStep, kV4MaxPayload));
  return limit;
}

// Appends one frame to w.buf without sending it. The caller holds wmu_ and has set up w_; the salt
// goes in front of the first frame.
awaitable<Status> V4Conn::writeFrame(std::span<const uint8_t> payload, size_t p) {
  if (payload.size() > kV4MaxPayload || p > kV4MaxPayload) co_return ErrV4FrameTooLarge();
  if (payload.empty() && p > 0) co_return ErrV4ZeroChunkPadding();
  auto& w = *w_;
  const size_t l = payload.size();
  size_t at = w.buf.size();
  const bool salt = !w.saltSent;
  w.buf.resize(at + (salt ? 16 : 0) + kV4SealedHeader + p + (l ? l + kTag : 0));
  // Taken after the resize, which may move the buffer.
  uint8_t* out = w.buf.data() + at;
  if (salt) {
    std::memcpy(out, w.salt.data(), 16);
    out += 16;
    w.saltSent = true;
  }
  // Lengths are big-endian: p = 300 and l = 1000 give 04 00 00 01 2C 03 E8.
  const uint8_t head[kV4HeaderSize] = {0x04, 0, 0, uint8_t(p >> 8), uint8_t(p), uint8_t(l >> 8), uint8_t(l)};
  w.aead->Seal(w.nonce.data(), head, out);
  increment(w.nonce);
  uint8_t* sealed = out + kV4SealedHeader + p;
  if (l) {
    // The payload is sealed in place, and before the padding is made, because the padding depends
    // on the bit count of the finished ciphertext and tag.
    std::memmove(sealed, payload.data(), l);
    w.aead->Seal(w.nonce.data(), std::span<const uint8_t>(sealed, l), sealed);
    increment(w.nonce);
  }
  if (p > 0) {
    auto pad = MakeV4Padding(o_, std::span<const uint8_t>(sealed, l + kTag), p);
    if (!pad.ok()) {
      w.buf.resize(at);
      co_return pad.error();
    }
    std::memcpy(out + kV4SealedHeader, pad->data(), p);
    SwapV4Padding(std::span<uint8_t>(out + kV4SealedHeader, p), std::span<uint8_t>(sealed, l + kTag));
  }
  co_return Status();
}

namespace {

// Sends the gathered bytes and empties the buffer whatever the outcome, so a failed batch is not
// sent again by a later write. The size is read before the clear for the short-write check.
awaitable<Status> writeFull(::krav::StreamConn& c, std::vector<uint8_t>& buf) {
  if (buf.empty()) co_return Status();
  auto r = co_await c.Write(buf);
  const size_t n = buf.size();
  buf.clear();
  if (!r.ok()) co_return r.error();
  if (*r < n) co_return errShortWrite();
  co_return Status();
}

}  // namespace

awaitable<Result<size_t>> V4Conn::Write(std::span<const uint8_t> d) {
  auto guard = co_await wmu_.Lock();
  if (!w_)
    if (auto st = initWriter(); !st.ok()) co_return st.error();
  auto& w = *w_;
  w.buf.clear();
  // An empty write sends a header with both lengths zero, which the peer's bufferedFrame() reports
  // as ErrZeroChunk.
  if (d.empty()) {
    if (auto st = co_await writeFrame({}, 0); !st.ok()) co_return st.error();
    if (auto st = co_await writeFull(*conn_, w.buf); !st.ok()) co_return st.error();
    co_return size_t(0);
  }
  size_t sent = 0, flushed = 0;
  while (sent < d.size()) {
    const size_t limit = nextPayloadLimit();
    // An out-of-range limit falls back to the maximum, so size is not zero and the loop advances.
    const size_t size = limit >= 1 && limit <= kV4MaxPayload ? limit : kV4MaxPayload;
    const size_t end = std::min(d.size(), sent + size);
    // Only the frame that carries the salt is padded; writeFrame() sets saltSent, so the following
    // ones get p = 0.
    const size_t p = w.saltSent ? 0 : w.initialPadding;
    if (auto st = co_await writeFrame(d.subspan(sent, end - sent), p); !st.ok()) co_return st.error();
    sent = end;
    if (w.buf.size() >= kWriteBatch || sent == d.size()) {
      if (auto st = co_await writeFull(*conn_, w.buf); !st.ok()) co_return st.error();
      flushed = sent;
    }
  }
  (void)flushed;
  co_return d.size();
}

awaitable<Result<size_t>> V4Conn::WritePacketFrame(std::span<const uint8_t> d) {
  if (d.size() > kV4MaxPayload) co_return ErrV4FrameTooLarge();
  auto guard = co_await wmu_.Lock();
  if (!w_)
    if (auto st = initWriter(); !st.ok()) co_return st.error();
  w_->buf.clear();
  // An empty payload must go without padding, as writeFrame() and the reader both reject a padded
  // zero chunk.
  const size_t p = !w_->saltSent && !d.empty() ? w_->initialPadding : 0;
  if (auto st = co_await writeFrame(d, p); !st.ok()) co_return st.error();
  if (auto st = co_await writeFull(*conn_, w_->buf); !st.ok()) co_return st.error();
  co_return d.size();
}

// Reads until at least n raw bytes lie between rawOff_ and rawEnd_. May move or overwrite rbuf_,
// so it must not run while plaintext between pOff_ and pEnd_ is still undelivered.
awaitable<Status> V4Conn::fill(size_t n, bool inFrame) {
  if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
  while (rawEnd_ - rawOff_ < n) {
    if (rawOff_ == rawEnd_) {
      rawOff_ = rawEnd_ = 0;
    } else if (rbuf_.size() - rawEnd_ < kReadBuffer / 4 || rawOff_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rawOff_, rawEnd_ - rawOff_);
      rawEnd_ -= rawOff_;
      rawOff_ = 0;
    }
    auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_.data() + rawEnd_, rbuf_.size() - rawEnd_));
    if (!r.ok()) {
      // Only an end between frames is a normal end. inFrame is needed because an opened header has
      // already left the buffer, so no leftover bytes need show that a body is due.
      if (r.error() == ErrEof() && (inFrame || rawEnd_ > rawOff_)) co_return net::ErrUnexpectedEof();
      co_return r.error();
    }
    rawEnd_ += *r;
  }
  co_return Status();
}

// The salt is consumed and r_ set only after the key is ready, so bytes of a partly received salt
// stay buffered for the next attempt.
awaitable<Status> V4Conn::initReader() {
  if (auto st = co_await fill(16, false); !st.ok()) co_return st.error();
  auto aead = v4AEAD(psk_, std::span<const uint8_t>(rbuf_.data() + rawOff_, 16));
  if (!aead.ok()) co_return aead.error();
  rawOff_ += 16;
  auto r = std::make_unique<Reader>();
  r->aead = std::move(*aead);
  r_ = std::move(r);
  co_return Status();
}

// Decodes one frame from bytes already buffered, without reading. False means more bytes are
// needed; true means a frame was consumed, with its payload either in dst (placed > 0) or pending
// in rbuf_ (placed == 0). Pending plaintext must be drained first, since its offsets are
// overwritten here.
Result<bool> V4Conn::bufferedFrame(std::span<uint8_t> dst, size_t& placed) {
  placed = 0;
  if (!headOpen_) {
    if (rawEnd_ - rawOff_ < kV4SealedHeader) return false;
    uint8_t* head = rbuf_.data() + rawOff_;
    if (!r_->aead->Open(r_->nonce.data(), std::span<const uint8_t>(head, kV4SealedHeader), head))
      return ss::shadowaead::ErrOpen();
    increment(r_->nonce);
    rawOff_ += kV4SealedHeader;
    if (head[0] != 0x04) return ErrV4InvalidHeader();
    const size_t p = size_t(head[3]) << 8 | head[4];
    const size_t l = size_t(head[5]) << 8 | head[6];
    if (l == 0) return p == 0 ? ss::shadowaead::ErrZeroChunk() : ErrV4ZeroChunkPadding();
    if (l > kV4MaxPayload || p > kV4MaxPayload) return ErrV4FrameTooLarge();
    // Remembers the opened header so that a later call waits for the body and does not open the
    // header twice with an advanced nonce.
    headOpen_ = true;
    p_ = p;
    l_ = l;
  }
  if (rawEnd_ - rawOff_ < p_ + l_ + kTag) return false;
  uint8_t* body = rbuf_.data() + rawOff_;
  // The original ciphertext bytes must be back in place before the tag is checked.
  if (p_ > 0) SwapV4Padding(std::span<uint8_t>(body, p_), std::span<uint8_t>(body + p_, l_ + kTag));
  // Straight into the caller's buffer when the frame fits: no copy after.
  const bool direct = dst.size() >= l_;
  if (!r_->aead->Open(r_->nonce.data(), std::span<const uint8_t>(body + p_, l_ + kTag), direct ? dst.data() : body + p_))
    return ss::shadowaead::ErrOpen();
  increment(r_->nonce);
  if (direct) {
    placed = l_;
  } else {
    // The plaintext stays where the ciphertext was, and rawOff_ moves past it; takePending() hands
    // it out from there.
    pOff_ = rawOff_ + p_;
    pEnd_ = pOff_ + l_;
  }
  rawOff_ += p_ + l_ + kTag;
  headOpen_ = false;
  return true;
}

size_t V4Conn::takePending(std::span<uint8_t> dst) {
  const size_t n = std::min(dst.size(), pEnd_ - pOff_);
  std::memcpy(dst.data(), rbuf_.data() + pOff_, n);
  pOff_ += n;
  return n;
}

awaitable<Result<size_t>> V4Conn::Read(std::span<uint8_t> b) {
  auto guard = co_await rmu_.Lock();
  if (!r_)
    if (auto st = co_await initReader(); !st.ok()) co_return st.error();
  if (b.empty()) co_return size_t(0);
  size_t n = 0;
  if (pOff_ != pEnd_) {
    n = takePending(b);
    // Stops if the leftover exceeds b or exactly fills it; otherwise a bulk reader may go on to
    // add buffered frames.
    if (pOff_ != pEnd_ || n == b.size()) co_return n;
  } else {
    // An error found behind data that an earlier Read delivered is reported now, once.
    if (rErr_) co_return std::exchange(rErr_, Error());
    size_t placed = 0;
    for (;;) {
      auto got = bufferedFrame(b, placed);
      if (!got.ok()) co_return got.error();
      if (*got) break;
      const size_t need = headOpen_ ? p_ + l_ + kTag : kV4SealedHeader;
      if (auto st = co_await fill(need, headOpen_); !st.ok()) co_return st.error();
    }
    n = placed ? placed : takePending(b);
    if (pOff_ != pEnd_) co_return n;
  }
  // A bulk reader (room for more than a frame) also gets the frames
  // already read whole: one write downstream instead of several.
  if (oneFrame_ || b.size() <= kV4MaxPayload) co_return n;
  while (n < b.size()) {
    size_t placed = 0;
    auto more = bufferedFrame(b.subspan(n), placed);
    if (!more.ok()) {
      // The n bytes already decoded must still reach the caller, so the error waits for the next
      // Read.
      rErr_ = more.error();
      break;
    }
    if (!*more) break;
    n += placed ? placed : takePending(b.subspan(n));
    if (pOff_ != pEnd_) break;
  }
  co_return n;
}

// Copies decrypted payload to sink until the stream ends, which counts as success and yields the
// total. The buffer holds the largest payload, so a frame is opened straight into it.
awaitable<Result<size_t>> V4Conn::WriteTo(::krav::StreamConn& sink) {
  std::vector<uint8_t> b(kV4MaxPayload);
  size_t total = 0;
  for (;;) {
    auto r = co_await Read(b);
    if (!r.ok()) {
      if (r.error() == ErrEof()) co_return total;
      co_return r.error();
    }
    auto w = co_await sink.Write(std::span<const uint8_t>(b.data(), *r));
    if (!w.ok()) co_return w.error();
    if (*w < *r) co_return errShortWrite();
    total += *w;
  }
}

awaitable<Result<size_t>> V4Conn::ReadFrom(::krav::StreamConn& src) {
  std::vector<uint8_t> b(kV4MaxPayload);
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(b);
    if (!r.ok()) {
      if (r.error() == ErrEof()) co_return total;
      co_return r.error();
    }
    // Passing an empty read on to Write() would send a zero chunk, which the peer treats as an
    // error.
    if (*r == 0) continue;
    auto w = co_await Write(std::span<const uint8_t>(b.data(), *r));
    if (!w.ok()) co_return w.error();
    total += *r;
  }
}

}  // namespace krav::transport::snell
