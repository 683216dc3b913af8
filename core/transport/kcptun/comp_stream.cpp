/*
 * Wraps a stream so that bytes written leave as Snappy frames and bytes read come back
 * decompressed. Read pulls raw bytes into in_, lets dec_ append its output to out_ and serves
 * callers from there, with pos_ marking how much has been handed over. Write encodes its argument
 * into a local buffer and passes that to the wrapped stream. Closing, addresses and deadlines go
 * straight through.
 */
#include "transport/kcptun/comp_stream.hpp"

#include "transport/kcptun/snappy_frame.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace krav::transport::kcptun {

namespace kcptun_comp_stream {

class CompStream final : public StreamConn {
 public:
  explicit CompStream(StreamConnPtr conn) : conn_(std::move(conn)), in_(kSnappyMaxChunk + 4) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    // A raw read can leave out_ empty, for instance when it ends inside a chunk, so the loop reads
    // on until there is a byte to return or an error.
    while (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
      auto n = co_await conn_->Read(in_);
      if (!n.ok()) co_return n.error();
      if (auto st = dec_.Feed(std::span<const uint8_t>(in_.data(), *n), out_); !st.ok()) co_return st.error();
    }
    size_t n = std::min(b.size(), out_.size() - pos_);
    std::memcpy(b.data(), out_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (b.empty()) co_return size_t(0);
    std::vector<uint8_t> frame;
    SnappyFrameEncode(b, !sentHeader_, frame);
    sentHeader_ = true;
    auto r = co_await conn_->Write(frame);
    if (!r.ok()) co_return r.error();
    // Success reports the caller's own byte count: the frame's length differs from it.
    co_return b.size();
  }

  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  StreamConnPtr conn_;
  std::vector<uint8_t> in_;
  std::string out_;
  size_t pos_ = 0;
  SnappyFrameDecoder dec_;
  bool sentHeader_ = false;
};

}  // namespace kcptun_comp_stream
using namespace kcptun_comp_stream;

StreamConnPtr NewCompStream(StreamConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

}  // namespace krav::transport::kcptun
