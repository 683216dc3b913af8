#include "transport/vmess/conn.hpp"

#include "transport/shadowsocks/crypto.hpp"

#include <algorithm>
#include <cstring>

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
  if (!session_.aead && session_.security != Security::Legacy) {
    responseCipher_ = std::make_unique<ResponseCipher>();
    auto ks = shadowsocks::NewKeystream(shadowsocks::StreamKind::AesCfb, session_.responseKey, session_.responseIV, true);
    if (ks.ok()) responseCipher_->stream = std::move(*ks);
  }
}

ClientConn::~ClientConn() = default;

awaitable<Status> ClientConn::writeLocked(std::span<const uint8_t> b, bool end) {
  std::vector<uint8_t> out;
  bool first = !sent_.load();
  if (first) out = header_;
  if (!writer_->Chunked()) {
    size_t at = out.size();
    out.insert(out.end(), b.begin(), b.end());
    writer_->Raw(std::span<uint8_t>(out).subspan(at));
  } else if (IsPacket()) {
    if (!b.empty()) writer_->Seal(b, out);
  } else {
    size_t max = writer_->MaxPayload();
    out.reserve(out.size() + b.size() + (b.size() / max + 1) * 100);
    for (size_t at = 0; at < b.size(); at += max) writer_->Seal(b.subspan(at, std::min(max, b.size() - at)), out);
  }
  if (end && writer_->Chunked()) writer_->Seal({}, out);
  if (out.empty()) co_return Status();
  auto w = co_await conn_->Write(out);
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

awaitable<Status> ClientConn::fill(size_t n) {
  if (in_.empty()) in_.resize(65536 + 4096);
  if (rend_ - rpos_ >= n) co_return Status();
  if (rpos_ + n > in_.size()) {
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

awaitable<Result<size_t>> ClientConn::Read(std::span<uint8_t> b) {
  if (!sent_) {
    if (auto st = co_await SendHeader(); !st.ok()) co_return st.error();
  }
  if (!responded_) {
    if (auto st = co_await readResponse(); !st.ok()) co_return st.error();
  }
  if (!reader_->Chunked()) {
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
  while (pending_.empty()) {
    if (eof_) co_return ErrEof();
    size_t sb = reader_->SizeBytes();
    if (auto st = co_await fill(sb); !st.ok()) co_return st.error();
    auto size = reader_->OpenSize(std::span<uint8_t>(in_.data() + rpos_, sb));
    if (!size.ok()) co_return size.error();
    rpos_ += sb;
    if (auto st = co_await fill(size->body); !st.ok()) co_return st.error();
    std::span<uint8_t> body(in_.data() + rpos_, size->body);
    rpos_ += size->body;
    if (size->end) {
      eof_ = true;
      co_return ErrEof();
    }
    auto opened = reader_->OpenBody(body, *size);
    if (!opened.ok()) co_return opened.error();
    pending_ = *opened;
    if (IsPacket()) {
      // One datagram per read: what does not fit is dropped.
      size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_ = {};
      co_return n;
    }
  }
  size_t n = std::min(b.size(), pending_.size());
  std::memcpy(b.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

}  // namespace krav::transport::vmess
