/*
 * Carries a byte stream as AEAD records over another connection. CommonConn::Write cuts and seals
 * the plaintext; its Read opens one record at a time and keeps what the caller's buffer can't
 * hold. In random mode an XorConn below masks the five header bytes of each record and finds them
 * by following the record lengths, so its skip counts must match the unmasked bytes the handshake
 * puts before the first record. Records must be opened in the order they were sealed, as both
 * sides count nonces.
 */
#include "transport/vless/encryption/common_conn.hpp"

#include "net/conn/io.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vless::encryption {

const Error& ErrNewHandshakeNeeded() {
  static const Error& e = *new Error(Error::New("new handshake needed"));
  return e;
}

// skip (body bytes still to pass) and header (a header split between chunks) last from call to
// call, so chunks need not end at record boundaries. The length must be read from plain bytes:
// received data is XORed before it is collected, sent data after.
void XorConn::walk(std::span<uint8_t> b, CTR* ctr, size_t& skip, std::vector<uint8_t>& header, bool peer) {
  while (!b.empty()) {
    if (skip >= b.size()) {
      skip -= b.size();
      return;
    }
    b = b.subspan(skip);
    skip = 0;
    size_t k = kRecordHeader - header.size();
    size_t take = std::min(k, b.size());
    std::span<uint8_t> part = b.first(take);
    if (peer && ctr) ctr->XOR(part);
    header.insert(header.end(), part.begin(), part.end());
    if (!peer && ctr) ctr->XOR(part);
    b = b.subspan(take);
    if (take < k) return;
    skip = DecodeHeader(std::span<const uint8_t, kRecordHeader>(header.data(), kRecordHeader)).length;
    header.clear();
  }
}

awaitable<Result<size_t>> XorConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  std::vector<uint8_t> out(b.begin(), b.end());
  walk(out, ctr_.get(), outSkip_, outHeader_, false);
  auto w = co_await conn_->Write(out);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

awaitable<Result<size_t>> XorConn::Read(std::span<uint8_t> b) {
  auto r = co_await conn_->Read(b);
  if (!r.ok()) co_return r.error();
  walk(b.first(*r), peerCtr_.get(), inSkip_, inHeader_, true);
  co_return *r;
}

CommonConn::CommonConn(Setup s)
    : conn_(std::move(s.conn)), useAES_(s.useAES), client_(std::move(s.client)), unitedKey_(std::move(s.unitedKey)),
      preWrite_(std::move(s.preWrite)), aead_(std::move(s.aead)), peerAead_(std::move(s.peerAead)),
      peerPadding_(std::move(s.peerPadding)) {}

awaitable<Result<size_t>> CommonConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  std::vector<uint8_t> record;
  record.reserve(preWrite_.size() + kRecordHeader + kMaxWritePlain + kTagSize);
  for (size_t at = 0; at < b.size(); at += kMaxWritePlain) {
    auto piece = b.subspan(at, std::min(kMaxWritePlain, b.size() - at));
    record.assign(preWrite_.begin(), preWrite_.end());
    size_t start = record.size();
    // 20000 bytes go out as pieces of 8192, 8192 and 3616. A full piece has a body of 8208 bytes,
    // so h[3] is 0x20 and h[4] is 0x10.
    size_t len = piece.size() + kTagSize;
    record.resize(start + kRecordHeader + len);
    uint8_t* h = record.data() + start;
    h[0] = 0x17;
    h[1] = 0x03;
    h[2] = 0x03;
    h[3] = uint8_t(len >> 8);
    h[4] = uint8_t(len);
    // Asked before Seal advances the counter: the record that wraps it still uses the old key,
    // then its header and ciphertext become the context of the next one.
    bool renew = aead_->NonceIsAllOnes();
    aead_->Seal(h + kRecordHeader, nullptr, piece, std::span<const uint8_t>(h, kRecordHeader));
    if (renew) aead_ = AEAD::New(std::span<const uint8_t>(h, kRecordHeader + len), unitedKey_, useAES_);
    preWrite_.clear();
    auto w = co_await conn_->Write(record);
    if (!w.ok()) co_return w.error();
  }
  co_return b.size();
}

awaitable<Result<size_t>> CommonConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  // The 0-RTT client's case. Exactly 16 bytes are read, which XorConn skips, so the peer CTR is
  // set before the first header arrives.
  if (!peerAead_) {
    std::array<uint8_t, 16> random;
    if (auto st = co_await net::ReadFull(*conn_, random); !st.ok()) co_return st.error();
    peerAead_ = AEAD::New(random, unitedKey_, useAES_);
    if (auto* x = dynamic_cast<XorConn*>(conn_.get())) x->SetPeerCTR(std::make_unique<CTR>(unitedKey_, random));
  }
  if (peerPadding_) {
    auto& pad = *peerPadding_;
    if (auto st = co_await net::ReadFull(*conn_, pad); !st.ok()) co_return st.error();
    auto opened = peerAead_->Open(pad.data(), nullptr, pad, {});
    peerPadding_.reset();
    if (!opened.ok()) co_return opened.error();
  }
  if (!input_.empty()) {
    size_t n = std::min(b.size(), input_.size());
    std::memcpy(b.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }
  uint8_t head[kRecordHeader];
  if (auto st = co_await net::ReadFull(*conn_, head); !st.ok()) co_return st.error();
  auto d = DecodeHeader(head);
  if (d.err) {
    if (client_ && d.err.Is(ErrInvalidHeader())) {
      std::unique_lock lock(client_->TicketMu);
      // Another handshake may have stored a newer ticket meanwhile; that one must not be expired.
      if (unitedKey_.size() >= 64 && std::equal(client_->PfsKey.begin(), client_->PfsKey.end(), unitedKey_.begin()))
        client_->Expire = std::chrono::system_clock::now();
      co_return ErrNewHandshakeNeeded();
    }
    co_return d.err;
  }
  client_.reset();
  size_t len = d.length;
  if (rawInput_.size() < kRecordHeader + len) rawInput_.resize(kRecordHeader + len);
  std::memcpy(rawInput_.data(), head, kRecordHeader);
  std::span<uint8_t> body(rawInput_.data() + kRecordHeader, len);
  if (auto st = co_await net::ReadFull(*conn_, body); !st.ok()) co_return st.error();
  // Derived before Open, which may decrypt in place and overwrite the ciphertext needed here.
  std::unique_ptr<AEAD> successor;
  if (peerAead_->NonceIsAllOnes())
    successor = AEAD::New(std::span<const uint8_t>(rawInput_.data(), kRecordHeader + len), unitedKey_, useAES_);
  size_t plain = len - kTagSize;
  bool direct = b.size() >= plain;
  auto opened = peerAead_->Open(direct ? b.data() : body.data(), nullptr, body, std::span<const uint8_t>(head, kRecordHeader));
  if (successor) peerAead_ = std::move(successor);
  if (!opened.ok()) co_return opened.error();
  if (direct) co_return plain;
  std::memcpy(b.data(), body.data(), b.size());
  // input_ points into rawInput_, which is reused only once input_ is empty.
  input_ = std::span<const uint8_t>(body.data() + b.size(), plain - b.size());
  co_return b.size();
}

}  // namespace krav::transport::vless::encryption
