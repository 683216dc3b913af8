// The two mux framings inside the plug-ins' WebSocket: mux.cool (one
// session) and smux version 1 (one stream). No WebSocket or TLS here, so
// the fuzz build takes this file alone.
#include "net/conn/io.hpp"
#include "transport/v2rayobfs/v2rayobfs.hpp"

#include <algorithm>
#include <array>

namespace krav::transport::v2rayobfs {

namespace {

// Bounds the metadata of a received frame and sizes the stack buffer it is read into.
constexpr size_t kMaxMeta = 512;
// The most a 2-byte length can express.
constexpr size_t kMaxData = 65535;

// Discards exactly n bytes through a small buffer: 5000 bytes go as 2048, 2048 and 904. With n at
// 0 it reads nothing.
awaitable<Status> skip(StreamConn& c, size_t n) {
  uint8_t scratch[2048];
  while (n > 0) {
    size_t step = std::min(n, sizeof scratch);
    if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(scratch, step)); !st.ok()) co_return st.error();
    n -= step;
  }
  co_return Status();
}

enum : uint8_t { cmdSYN = 0, cmdFIN = 1, cmdPSH = 2, cmdNOP = 3 };

// Length and stream id are little-endian, unlike the mux.cool fields. A cmdPSH of 300 bytes on
// stream 3 gives 01 02 2C 01 03 00 00 00.
std::array<uint8_t, 8> smuxHeader(uint8_t cmd, size_t len, uint32_t sid) {
  return {1, cmd, uint8_t(len), uint8_t(len >> 8), uint8_t(sid), uint8_t(sid >> 8), uint8_t(sid >> 16),
          uint8_t(sid >> 24)};
}

}  // namespace

// The error is allocated once and never freed, so the reference stays valid even during static
// destruction.
const Error& ErrInvalidMetaLen() {
  static const Error& e = *new Error(Error::New("invalid metalen"));
  return e;
}

// The opening frame waits in out_ and travels with the first Write.
Mux::Mux(StreamConnPtr c) : c_(std::move(c)), out_(std::begin(kMuxNewFrame), std::end(kMuxNewFrame)) {}

awaitable<Result<size_t>> Mux::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  // The loop body runs at least once, so an empty b still sends a frame of length 0 and, if
  // pending, the opening frame. 70000 bytes become frames of 65535 and 4465.
  do {
    size_t n = std::min(kMaxData, b.size() - done);
    out_.insert(out_.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, uint8_t(n >> 8), uint8_t(n)});
    out_.insert(out_.end(), b.begin() + long(done), b.begin() + long(done + n));
    auto w = co_await c_->Write(out_);
    // Cleared before the result is checked, so a failed write never causes the opening frame to be
    // sent again.
    out_.clear();
    if (!w.ok()) co_return w.error();
    done += n;
  } while (done < b.size());
  co_return b.size();
}

awaitable<Result<size_t>> Mux::Read(std::span<uint8_t> b) {
  for (;;) {
    // remain_ is what is left of the current frame's data and lasts across calls, so a small b
    // drains a frame over several reads.
    if (remain_ > 0) {
      size_t n = std::min(remain_, b.size());
      auto r = co_await c_->Read(b.first(n));
      if (!r.ok()) co_return r.error();
      remain_ -= *r;
      co_return *r;
    }
    uint8_t len[2];
    if (auto st = co_await net::ReadFull(*c_, len); !st.ok()) co_return st.error();
    size_t metaLen = size_t(len[0] << 8 | len[1]);
    // Status and option are bytes 2 and 3 of the metadata, hence the minimum of 4.
    if (metaLen > kMaxMeta || metaLen < 4) co_return ErrInvalidMetaLen();
    uint8_t meta[kMaxMeta];
    if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(meta, metaLen)); !st.ok()) co_return st.error();
    uint8_t status = meta[2], option = meta[3];
    size_t dataLen = 0;
    if (option & 1) {
      if (auto st = co_await net::ReadFull(*c_, len); !st.ok()) co_return st.error();
      dataLen = size_t(len[0] << 8 | len[1]);
    }
    if ((status == 1 || status == 2) && dataLen > 0) {
      remain_ = dataLen;
      continue;
    }
    // Data of other frames is consumed first, also for status 3, whose data is dropped before the
    // end is reported.
    if (auto st = co_await skip(*c_, dataLen); !st.ok()) co_return st.error();
    if (status == 3) co_return ErrEof();
  }
}

// Must succeed before the first Write, because the peer learns of the stream from this frame.
awaitable<Status> SmuxStream::Open() {
  auto h = smuxHeader(cmdSYN, 0, kStreamID);
  auto w = co_await c_->Write(h);
  if (!w.ok()) co_return w.error();
  co_return Status();
}

awaitable<Result<size_t>> SmuxStream::Write(std::span<const uint8_t> b) {
  std::vector<uint8_t> out;
  size_t done = 0;
  // An empty b sends nothing here. 70000 bytes go as frames of 32768, 32768 and 4464.
  while (done < b.size()) {
    size_t n = std::min(kMaxFrame, b.size() - done);
    auto h = smuxHeader(cmdPSH, n, kStreamID);
    out.assign(h.begin(), h.end());
    out.insert(out.end(), b.begin() + long(done), b.begin() + long(done + n));
    auto w = co_await c_->Write(out);
    if (!w.ok()) co_return w.error();
    done += n;
  }
  co_return b.size();
}

awaitable<Result<size_t>> SmuxStream::Read(std::span<uint8_t> b) {
  for (;;) {
    if (remain_ > 0) {
      auto r = co_await c_->Read(b.first(std::min(remain_, b.size())));
      if (!r.ok()) co_return r.error();
      remain_ -= *r;
      co_return *r;
    }
    // fin_ is never reset, so later reads report the end again without touching the connection.
    if (fin_) co_return ErrEof();
    uint8_t h[8];
    if (auto st = co_await net::ReadFull(*c_, h); !st.ok()) co_return st.error();
    if (h[0] != 1) co_return errorf("smux: invalid protocol version {}", h[0]);
    size_t len = size_t(h[2]) | size_t(h[3]) << 8;
    uint32_t sid = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    if (h[1] == cmdPSH && sid == kStreamID) {
      remain_ = len;
      continue;
    }
    // Frames of other streams or commands carry nothing for this stream;
    // their bodies are consumed so the reader stays in step.
    if (auto st = co_await skip(*c_, len); !st.ok()) co_return st.error();
    // Takes effect at the top of the next round, after the frame's body has been skipped.
    if (h[1] == cmdFIN && sid == kStreamID) fin_ = true;
    if (h[1] > cmdNOP) co_return errorf("smux: invalid command {}", h[1]);
  }
}

}  // namespace krav::transport::v2rayobfs
