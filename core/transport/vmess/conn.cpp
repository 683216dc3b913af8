/*
 * Moves one connection's bytes between the caller and conn_, adding or stripping the header and
 * the chunk framing. Writes run under writeMu_: Write and SendHeader go through writeLocked to
 * writePiece, which builds header and chunks in out_ and hands them down in one call. Reads first
 * make sure the request header is out, then check the response header, then parse chunks out of
 * in_ between rpos_ and rend_. No lock covers the read state, so two reads must not overlap.
 */
#include "transport/vmess/conn.hpp"

#include "transport/shadowsocks/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace krav::transport::vmess {

// The CFB stream that hides a legacy response header (and, for a legacy
// body, goes on over the body: the body's own stream is used then).
class ResponseCipher {
 public:
  std::unique_ptr<shadowsocks::Keystream> stream;
};

const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::New("packet too large"));
  return e;
}

ClientConn::ClientConn(StreamConnPtr c, Session s, std::vector<uint8_t> header, std::unique_ptr<Body> writer,
                       std::unique_ptr<Body> reader)
    : conn_(std::move(c)), session_(s), header_(std::move(header)), writer_(std::move(writer)),
      reader_(std::move(reader)) {
  // With Security::Legacy the header and body share one keystream, which reader_ holds, so a
  // separate one is made just for the other legacy-header sessions.
  if (!session_.aead && session_.security != Security::Legacy) {
    responseCipher_ = std::make_unique<ResponseCipher>();
    auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, session_.responseKey, session_.responseIV, true);
    if (ks.ok()) responseCipher_->stream = std::move(*ks);
  }
}

ClientConn::ClientConn(ServerSide, StreamConnPtr c, Session s, std::vector<uint8_t> header,
                       std::unique_ptr<Body> writer, std::unique_ptr<Body> reader)
    : conn_(std::move(c)), session_(s), header_(std::move(header)), writer_(std::move(writer)),
      reader_(std::move(reader)) {
  responded_ = true;
}

ClientConn::~ClientConn() = default;

// The caller holds writeMu_. The loop body runs once even for empty b, which is how SendHeader
// gets the header out alone. A stream write of 70000 bytes goes as 32768, 32768 and 4464; a
// datagram is not split, since its piece is its whole size.
awaitable<Status> ClientConn::writeLocked(std::span<const uint8_t> b, bool end) {
  // A relay buffer's worth a write: the kept buffer stays that size.
  constexpr size_t kPiece = 32 * 1024;
  const size_t piece = IsPacket() ? b.size() : kPiece;
  do {
    const size_t n = std::min(b.size(), piece);
    if (auto st = co_await writePiece(b.first(n), end && n == b.size()); !st.ok()) co_return st;
    b = b.subspan(n);
  } while (!b.empty());
  co_return Status();
}

awaitable<Status> ClientConn::writePiece(std::span<const uint8_t> b, bool end) {
  bool first = !sent_.load();
  size_t len = first ? header_.size() : 0;
  size_t need = len;
  if (!writer_->Chunked()) {
    need += b.size();
  } else {
    size_t max = writer_->MaxPayload();
    // An upper bound, chunk by chunk; the write below takes just the len bytes really filled.
    for (size_t at = 0; at < b.size(); at += max) need += writer_->MaxChunk(std::min(max, b.size() - at));
    if (end) need += writer_->MaxChunk(0);
  }
  if (out_.size() < need) out_.resize(need);
  if (first) std::memcpy(out_.data(), header_.data(), header_.size());
  if (!writer_->Chunked()) {
    if (!b.empty()) std::memcpy(out_.data() + len, b.data(), b.size());
    writer_->Raw(std::span<uint8_t>(out_.data() + len, b.size()));
    len += b.size();
  } else if (IsPacket()) {
    // Write has checked that a datagram fits one chunk. An empty one seals nothing, because a
    // chunk with no payload is the end marker.
    if (!b.empty()) len += writer_->Seal(b, out_.data() + len);
  } else {
    // Every chunk of b in one write below.
    size_t max = writer_->MaxPayload();
    for (size_t at = 0; at < b.size(); at += max)
      len += writer_->Seal(b.subspan(at, std::min(max, b.size() - at)), out_.data() + len);
  }
  if (end && writer_->Chunked()) len += writer_->Seal({}, out_.data() + len);
  if (len == 0) co_return Status();
  auto w = co_await conn_->Write(std::span<const uint8_t>(out_.data(), len));
  if (!w.ok()) co_return w.error();
  if (first) {
    sent_ = true;
    header_.clear();
    header_.shrink_to_fit();
  }
  co_return Status();
}

awaitable<Status> ClientConn::SendHeader() {
  auto guard = co_await writeMu_.Lock();
  if (sent_) co_return Status();
  co_return co_await writeLocked({}, false);
}

awaitable<Result<size_t>> ClientConn::Write(std::span<const uint8_t> b) {
  // Refused before the lock, so an oversized datagram sends nothing, not even a waiting header.
  if (IsPacket() && writer_->Chunked() && b.size() > writer_->MaxPayload()) co_return ErrPacketTooLarge();
  auto guard = co_await writeMu_.Lock();
  auto st = co_await writeLocked(b, false);
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

Error ClientConn::CloseWrite() {
  // A body that ends at a chunk boundary ends as well as one with the end
  // marker, so the half close goes straight to the stream below.
  return conn_->CloseWrite();
}

// Returns once at least n unparsed bytes stand at rpos_; more may arrive and stay for later
// parsing. n must not exceed the 69632 bytes of in_; the largest AEAD response, 65535 + 16 =
// 65551, fits. pending_ is a view into in_ that a move would spoil, so callers come here with it
// empty.
awaitable<Status> ClientConn::fill(size_t n) {
  if (in_.empty()) in_.resize(65536 + 4096);
  if (rend_ - rpos_ >= n) co_return Status();
  // Only unparsed bytes are here (nothing pending): they move to the front
  // when what follows them has less room than a chunk, so that every read
  // may take a chunk or more.
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rpos_ + n > in_.size() || in_.size() - rend_ < 16384) {
    std::memmove(in_.data(), in_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    auto r = co_await conn_->Read(std::span<uint8_t>(in_).subspan(rend_));
    if (!r.ok()) co_return r.error();
    rend_ += *r;
  }
  co_return Status();
}

// Consumes exactly the response header, leaving rpos_ on the first body byte. responded_ is set at
// the end, after the first byte has matched the value the request carried.
awaitable<Status> ClientConn::readResponse() {
  std::vector<uint8_t> plain;
  if (session_.aead) {
    if (auto st = co_await fill(kAEADResponseLength); !st.ok()) co_return st.error();
    auto len = OpenAEADResponseLength(session_, std::span<const uint8_t, kAEADResponseLength>(in_.data() + rpos_, kAEADResponseLength));
    if (!len.ok()) co_return len.error();
    rpos_ += kAEADResponseLength;
    if (auto st = co_await fill(*len); !st.ok()) co_return st.error();
    auto opened = OpenAEADResponse(session_, std::span<const uint8_t>(in_.data() + rpos_, *len));
    if (!opened.ok()) co_return opened.error();
    rpos_ += *len;
    plain = std::move(*opened);
    if (plain.size() < 4) co_return ErrResponseHeader();
  } else {
    // Decrypts in place and moves the keystream on, so the bytes must pass through in order and
    // once each.
    auto decrypt = [this](std::span<uint8_t> b) {
      if (session_.security == Security::Legacy)
        reader_->Raw(b);
      else if (responseCipher_ && responseCipher_->stream)
        responseCipher_->stream->XOR(b.data(), b.size());
    };
    if (auto st = co_await fill(4); !st.ok()) co_return st.error();
    std::span<uint8_t> head(in_.data() + rpos_, 4);
    decrypt(head);
    plain.assign(head.begin(), head.end());
    rpos_ += 4;
    // The fourth byte counts the bytes that follow. Their content is dropped, but they are still
    // decrypted: under Security::Legacy the body goes on with the same keystream and would come
    // out wrong otherwise.
    if (size_t extra = plain[3]; extra > 0) {
      if (auto st = co_await fill(extra); !st.ok()) co_return st.error();
      decrypt(std::span<uint8_t>(in_.data() + rpos_, extra));
      rpos_ += extra;
    }
  }
  if (plain[0] != session_.responseV) co_return ErrResponseHeader();
  responded_ = true;
  co_return Status();
}

size_t ClientConn::takePending(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), pending_.size());
  std::memcpy(dst.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

// Works on buffered bytes alone; false asks the caller to fill and try again, or in fitOnly mode
// to stop. size_ keeps an opened length across calls, so the length bytes are consumed once even
// when the body arrives later.
Result<bool> ClientConn::bufferedChunk(std::span<uint8_t> dst, bool fitOnly, std::optional<size_t>& placed) {
  placed.reset();
  if (!size_) {
    size_t sb = reader_->SizeBytes();
    if (rend_ - rpos_ < sb) return false;
    auto size = reader_->OpenSize(std::span<uint8_t>(in_.data() + rpos_, sb));
    if (!size.ok()) return size.error();
    rpos_ += sb;
    size_ = *size;
  }
  if (rend_ - rpos_ < size_->body) return false;
  const bool fits = dst.size() >= reader_->PayloadSize(*size_);
  if (!size_->end && fitOnly && !fits) return false;
  Body::Size size = *size_;
  size_.reset();
  std::span<uint8_t> body(in_.data() + rpos_, size.body);
  rpos_ += size.body;
  if (size.end) {
    eof_ = true;
    return true;
  }
  auto opened = reader_->OpenBody(body, size, fits ? dst.data() : nullptr);
  if (!opened.ok()) return opened.error();
  if (fits)
    placed = opened->size();
  else
    pending_ = *opened;
  return true;
}

awaitable<Result<size_t>> ClientConn::readPacket(std::span<uint8_t> b) {
  for (;;) {
    if (eof_) co_return ErrEof();
    std::optional<size_t> placed;
    // With no destination the payload stays in in_ as pending_, and the copy below cuts it: a
    // 1500-byte datagram read into 1000 bytes loses 500.
    auto got = bufferedChunk(std::span<uint8_t>(), false, placed);
    if (!got.ok()) co_return got.error();
    if (!*got) {
      size_t need = size_ ? size_->body : reader_->SizeBytes();
      if (auto st = co_await fill(need); !st.ok()) co_return st.error();
      continue;
    }
    if (eof_) co_return ErrEof();
    // One datagram per read: what does not fit is dropped.
    size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_ = {};
    co_return n;
  }
}

awaitable<Result<size_t>> ClientConn::Read(std::span<uint8_t> b) {
  // The peer's answer depends on the request, so a caller that reads first would otherwise wait
  // for a reply to a header not yet sent.
  if (!sent_) {
    if (auto st = co_await SendHeader(); !st.ok()) co_return st.error();
  }
  if (!responded_) {
    if (auto st = co_await readResponse(); !st.ok()) co_return st.error();
  }
  if (!reader_->Chunked()) {
    // Bytes that came in along with the response header precede all later ones and must go through
    // the cipher first.
    if (rend_ > rpos_) {
      size_t n = std::min(b.size(), rend_ - rpos_);
      std::span<uint8_t> got(in_.data() + rpos_, n);
      reader_->Raw(got);
      std::memcpy(b.data(), got.data(), n);
      rpos_ += n;
      co_return n;
    }
    auto r = co_await conn_->Read(b);
    if (!r.ok()) co_return r.error();
    reader_->Raw(b.first(*r));
    co_return *r;
  }
  if (IsPacket()) co_return co_await readPacket(b);
  if (b.empty()) co_return size_t(0);
  size_t n = 0;
  if (!pending_.empty()) {
    n = takePending(b);
    if (!pending_.empty() || n == b.size()) co_return n;
  } else {
    // An error met after some bytes had been decoded was kept so those bytes could be returned
    // first; it is given once and cleared.
    if (readErr_) co_return std::exchange(readErr_, Error());
    if (eof_) co_return ErrEof();
    std::optional<size_t> placed;
    for (;;) {
      auto got = bufferedChunk(b, false, placed);
      if (!got.ok()) co_return got.error();
      if (*got) break;
      size_t need = size_ ? size_->body : reader_->SizeBytes();
      if (auto st = co_await fill(need); !st.ok()) co_return st.error();
    }
    if (eof_) co_return ErrEof();
    n = placed ? *placed : takePending(b);
    if (!pending_.empty()) co_return n;
  }
  // The chunks already read whole follow while they fit: a peer that sends
  // small chunks costs one write downstream for several.
  while (n < b.size()) {
    std::optional<size_t> placed;
    // With 4096 bytes of room and chunks of 1000, 1000, 1000 and 1500 buffered, one read returns
    // 3000; the last needs more than the 1096 left and stays in in_. An end marker also stops the
    // loop, and the next read reports it.
    auto more = bufferedChunk(b.subspan(n), true, placed);
    if (!more.ok()) {
      readErr_ = more.error();
      break;
    }
    if (!*more || eof_) break;
    n += placed ? *placed : takePending(b.subspan(n));
  }
  co_return n;
}

}  // namespace krav::transport::vmess
