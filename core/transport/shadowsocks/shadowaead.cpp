#include "transport/shadowsocks/shadowaead.hpp"

#include "net/conn/io.hpp"

#include <cstring>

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

awaitable<Status> Conn::openReader() {
  Bytes salt(cipher_->SaltSize());
  if (auto st = co_await net::ReadFull(*conn_, salt); !st.ok()) co_return st.error();
  auto aead = cipher_->Decrypter(salt);
  if (!aead.ok()) co_return aead.error();
  rAead_ = std::move(*aead);
  co_return Status();
}

awaitable<Status> Conn::writeChunk(size_t n) {
  size_t ns = wAead_->NonceSize();
  uint8_t* b = wbuf_.data();
  b[0] = uint8_t(n >> 8);
  b[1] = uint8_t(n);
  wAead_->Seal(wNonce_.data(), std::span<const uint8_t>(b, 2), b);
  increment(wNonce_, ns);
  size_t total = 2 + kTag;
  if (n > 0) {
    wAead_->Seal(wNonce_.data(), std::span<const uint8_t>(b + 2 + kTag, n), b + 2 + kTag);
    increment(wNonce_, ns);
    total += n + kTag;
  }
  auto w = co_await conn_->Write(std::span<const uint8_t>(b, total));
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
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(kMaxPayload, b.size() - done);
    std::memcpy(wbuf_.data() + 2 + kTag, b.data() + done, n);
    done += n;
    if (auto st = co_await writeChunk(n); !st.ok()) co_return st.error();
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

awaitable<Result<size_t>> Conn::readChunk(uint8_t* into) {
  size_t ns = rAead_->NonceSize();
  uint8_t head[2 + kTag];
  if (auto st = co_await net::ReadFull(*conn_, head); !st.ok()) co_return st.error();
  if (!rAead_->Open(rNonce_.data(), head, head)) co_return ErrOpen();
  increment(rNonce_, ns);
  size_t n = size_t((head[0] << 8) | head[1]) & kMaxPayload;
  if (n == 0) co_return ErrZeroChunk();
  std::span<uint8_t> body(into, n + kTag);
  if (auto st = co_await net::ReadFull(*conn_, body); !st.ok()) {
    if (st.error() == ErrEof()) co_return net::ErrUnexpectedEof();
    co_return st.error();
  }
  if (!rAead_->Open(rNonce_.data(), body, into)) co_return ErrOpen();
  increment(rNonce_, ns);
  co_return n;
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!rAead_)
    if (auto st = co_await openReader(); !st.ok()) co_return st.error();
  if (rOff_ == rLen_) {
    if (b.size() >= kMaxPayload + kTag) co_return co_await readChunk(b.data());
    if (rbuf_.empty()) rbuf_.resize(kChunkBuffer);
    auto n = co_await readChunk(rbuf_.data());
    if (!n.ok()) co_return n.error();
    rOff_ = 0;
    rLen_ = *n;
  }
  size_t n = std::min(b.size(), rLen_ - rOff_);
  std::memcpy(b.data(), rbuf_.data() + rOff_, n);
  rOff_ += n;
  co_return n;
}

}  // namespace krav::transport::shadowsocks::shadowaead
