// The stream and packet wrappers that drive a protocol's codecs.
#include "common/conn.hpp"
#include "transport/ssr/protocol.hpp"

#include <cstring>

namespace krav::transport::ssr::protocol {

namespace {

constexpr size_t kReadChunk = 32768;

// Read uses decoded_, under_, chunk_ and off_, and Write uses only out_, so one reader and one
// writer share no buffer here.
class protocolConn final : public StreamConn {
 public:
  protocolConn(StreamConnPtr c, std::unique_ptr<Codec> codec) : c_(std::move(c)), codec_(std::move(codec)) {}

  // Serves decoded bytes first and reads below only once they are used up. When the new bytes
  // complete no packet it returns 0 without an error, and they wait in under_ for the next call.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ == decoded_.size()) {
      decoded_.clear();
      off_ = 0;
      if (chunk_.empty()) chunk_.resize(kReadChunk);
      auto n = co_await c_->Read(chunk_);
      if (!n.ok()) co_return n.error();
      under_.insert(under_.end(), chunk_.begin(), chunk_.begin() + long(*n));
      if (auto st = codec_->Decode(decoded_, under_); !st.ok()) co_return st.error();
    }
    size_t n = std::min(b.size(), decoded_.size() - off_);
    if (n) std::memcpy(b.data(), decoded_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // The buffer is reused between calls, so writes must not overlap.
    out_.clear();
    if (auto st = codec_->Encode(out_, b); !st.ok()) co_return st.error();
    if (!out_.empty()) {
      auto w = co_await c_->Write(out_);
      if (!w.ok()) co_return w.error();
    }
    // Reports the plaintext length, not the longer framed one.
    co_return b.size();
  }

  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }

 private:
  StreamConnPtr c_;
  std::unique_ptr<Codec> codec_;
  Bytes decoded_, under_, chunk_, out_;
  size_t off_ = 0;
};

class protocolPacketConn final : public DatagramConn {
 public:
  protocolPacketConn(DatagramConnPtr pc, std::unique_ptr<PacketCodec> codec)
      : pc_(std::move(pc)), codec_(std::move(codec)) {}

  // The caller's buffer first receives the wrapped datagram, so it needs room for the wrapping as
  // well as the payload.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await pc_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    auto payload = codec_->DecodePacket(b.first(r->first));
    if (!payload.ok()) co_return payload.error();
    // The payload is a part of b itself, so source and destination may overlap; memcpy would not
    // do.
    std::memmove(b.data(), payload->data(), payload->size());
    co_return std::pair<size_t, AddrPtr>{payload->size(), r->second};
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    // Each datagram is wrapped in a buffer of its own, which lives in this coroutine until the
    // write below ends.
    Bytes out;
    if (auto st = codec_->EncodePacket(out, b); !st.ok()) co_return st.error();
    auto w = co_await pc_->WriteTo(out, std::move(to));
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  Error Close() override { return pc_->Close(); }
  DatagramConnPtr Upstream() const override { return pc_; }

 private:
  DatagramConnPtr pc_;
  std::unique_ptr<PacketCodec> codec_;
};

}  // namespace

StreamConnPtr Protocol::StreamConn(StreamConnPtr c, Bytes iv) const {
  auto codec = NewCodec(std::move(iv));
  // No codec means no framing, so the connection goes back as it came, without a wrapper.
  if (!codec) return c;
  return std::make_shared<protocolConn>(std::move(c), std::move(codec));
}

DatagramConnPtr Protocol::PacketConn(DatagramConnPtr pc) const {
  auto codec = NewPacketCodec();
  if (!codec) return pc;
  return std::make_shared<protocolPacketConn>(std::move(pc), std::move(codec));
}

}  // namespace krav::transport::ssr::protocol
