#include "transport/shadowsocks/shadowaead.hpp"

#include "net/conn/io.hpp"

#include <cstring>
#include <utility>

namespace krav::transport::shadowsocks::shadowaead {

namespace {

constexpr size_t kTag = AEAD::kOverhead;

void increment(std::array<uint8_t, 32>& nonce, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (++nonce[i] != 0) return;
}

}  // namespace

awaitable<Status> Conn::openWriter() {
  Bytes salt(cipher_->SaltSize());
  if (!RandomFill(salt)) co_return Error::New("random source failed");
  auto aead = cipher_->Encrypter(salt);
  if (!aead.ok()) co_return aead.error();
  auto w = co_await conn_->Write(salt);
  if (!w.ok()) co_return w.error();
  wAead_ = std::move(*aead);
  wbuf_.resize(kChunkBuffer);
  co_return Status();
}

awaitable<Status> Conn::fill(size_t n, bool inChunk) {
  if (rbuf_.empty()) rbuf_.resize(kReadAhead);
  while (rawEnd_ - rawOff_ < n) {
    // Only unparsed bytes are left (no plaintext is pending while the next
    // chunk is read): they move to the front when the room behind them is
    // less than a chunk, so that every read may take a chunk or more.
    if (rawOff_ == rawEnd_) {
      rawOff_ = rawEnd_ = 0;
    } else if (rbuf_.size() - rawEnd_ < kChunkBuffer || rawOff_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rawOff_, rawEnd_ - rawOff_);
      rawEnd_ -= rawOff_;
      rawOff_ = 0;
    }
    auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_.data() + rawEnd_, rbuf_.size() - rawEnd_));
    if (!r.ok()) {
      if (r.error() == ErrEof() && (inChunk || rawEnd_ > rawOff_)) co_return net::ErrUnexpectedEof();
      co_return r.error();
    }
    rawEnd_ += *r;
  }
  co_return Status();
}

awaitable<Status> Conn::openReader() {
  size_t n = cipher_->SaltSize();
  if (auto st = co_await fill(n, false); !st.ok()) co_return st.error();
  auto aead = cipher_->Decrypter(std::span<const uint8_t>(rbuf_.data() + rawOff_, n));
  if (!aead.ok()) co_return aead.error();
  rawOff_ += n;
  rAead_ = std::move(*aead);
  co_return Status();
}

size_t Conn::sealChunk(uint8_t* at, size_t n) {
  size_t ns = wAead_->NonceSize();
  at[0] = uint8_t(n >> 8);
  at[1] = uint8_t(n);
  wAead_->Seal(wNonce_.data(), std::span<const uint8_t>(at, 2), at);
  increment(wNonce_, ns);
  if (n == 0) return 2 + kTag;
  wAead_->Seal(wNonce_.data(), std::span<const uint8_t>(at + 2 + kTag, n), at + 2 + kTag);
  increment(wNonce_, ns);
  return 2 + kTag + n + kTag;
}

awaitable<Status> Conn::writeChunk(size_t n) {
  size_t total = sealChunk(wbuf_.data(), n);
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), total));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!wAead_)
    if (auto st = co_await openWriter(); !st.ok()) co_return st.error();
  if (b.empty()) {
    if (auto st = co_await writeChunk(0); !st.ok()) co_return st.error();
    co_return size_t(0);
  }
  // The chunks of up to kWriteBatch bytes go out in one write: a relay's
  // 32 KiB buffer is two full chunks and a 2-byte one, one write not three.
  size_t done = 0;
  while (done < b.size()) {
    size_t chunks = std::min(kWriteBatch, (b.size() - done + kMaxPayload - 1) / kMaxPayload);
    if (wbuf_.size() < chunks * kChunkBuffer) wbuf_.resize(chunks * kChunkBuffer);
    size_t total = 0;
    for (size_t i = 0; i < chunks; ++i) {
      size_t n = std::min(kMaxPayload, b.size() - done);
      std::memcpy(wbuf_.data() + total + 2 + kTag, b.data() + done, n);
      done += n;
      total += sealChunk(wbuf_.data() + total, n);
    }
    auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), total));
    if (!w.ok()) co_return w.error();
  }
  co_return done;
}

awaitable<Result<size_t>> Conn::ReadFrom(StreamConn& src) {
  if (!wAead_)
    if (auto st = co_await openWriter(); !st.ok()) co_return st.error();
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(std::span<uint8_t>(wbuf_.data() + 2 + kTag, kMaxPayload));
    if (!r.ok()) {
      if (r.error() == ErrEof()) co_return total;
      co_return r.error();
    }
    if (*r == 0) continue;
    total += *r;
    if (auto st = co_await writeChunk(*r); !st.ok()) co_return st.error();
  }
}

Result<bool> Conn::bufferedChunk(std::span<uint8_t> dst, size_t& placed) {
  size_t ns = rAead_->NonceSize();
  placed = 0;
  if (bodyLen_ == 0) {
    if (rawEnd_ - rawOff_ < 2 + kTag) return false;
    uint8_t* head = rbuf_.data() + rawOff_;
    if (!rAead_->Open(rNonce_.data(), std::span<const uint8_t>(head, 2 + kTag), head)) return ErrOpen();
    increment(rNonce_, ns);
    rawOff_ += 2 + kTag;
    size_t n = size_t((head[0] << 8) | head[1]);
    // No writer of ours seals more: a larger length is a hostile peer, and
    // masking it would wait for a chunk that never comes.
    if (n > kMaxPayload) return ErrChunkTooLong();
    if (n == 0) return ErrZeroChunk();
    bodyLen_ = n;
  }
  if (rawEnd_ - rawOff_ < bodyLen_ + kTag) return false;
  uint8_t* body = rbuf_.data() + rawOff_;
  // Straight into the caller's buffer when the chunk fits: no copy after.
  const bool direct = dst.size() >= bodyLen_;
  if (!rAead_->Open(rNonce_.data(), std::span<const uint8_t>(body, bodyLen_ + kTag), direct ? dst.data() : body))
    return ErrOpen();
  increment(rNonce_, ns);
  if (direct) {
    placed = bodyLen_;
  } else {
    rOff_ = rawOff_;
    rLen_ = rawOff_ + bodyLen_;
  }
  rawOff_ += bodyLen_ + kTag;
  bodyLen_ = 0;
  return true;
}

size_t Conn::takePending(std::span<uint8_t> dst) {
  size_t step = std::min(dst.size(), rLen_ - rOff_);
  std::memcpy(dst.data(), rbuf_.data() + rOff_, step);
  rOff_ += step;
  return step;
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!rAead_)
    if (auto st = co_await openReader(); !st.ok()) co_return st.error();
  if (b.empty()) co_return size_t(0);
  size_t n = 0;
  if (rOff_ != rLen_) {
    n = takePending(b);
    if (rOff_ != rLen_ || n == b.size()) co_return n;
  } else {
    if (rErr_) co_return std::exchange(rErr_, Error());
    size_t placed = 0;
    for (;;) {
      auto got = bufferedChunk(b, placed);
      if (!got.ok()) co_return got.error();
      if (*got) break;
      // A clean end is one before a chunk's header.
      size_t need = bodyLen_ ? bodyLen_ + kTag : 2 + kTag;
      if (auto st = co_await fill(need, bodyLen_ != 0); !st.ok()) co_return st.error();
    }
    n = placed ? placed : takePending(b);
    if (rOff_ != rLen_) co_return n;
  }
  // A bulk reader (room for more than a chunk) also gets the chunks
  // already read whole: one write downstream instead of several.
  if (b.size() <= kMaxPayload || oneChunk_) co_return n;
  while (n < b.size()) {
    size_t placed = 0;
    auto more = bufferedChunk(b.subspan(n), placed);
    if (!more.ok()) {
      rErr_ = more.error();
      break;
    }
    if (!*more) break;
    n += placed ? placed : takePending(b.subspan(n));
    if (rOff_ != rLen_) break;
  }
  co_return n;
}

}  // namespace krav::transport::shadowsocks::shadowaead
