#include "transport/sudoku/packed.hpp"

#include "net/deadline/pipe.hpp"

#include <algorithm>

namespace krav::transport::sudoku {

PackedConn::PackedConn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : conn_(std::move(conn)), table_(std::move(table)), rawBuf_(98304), rng_(newSeededRand()) {
  writeBuf_.reserve(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
  if (table_) {
    padMarker_ = table_->layout().padMarker;
    encodeGroup_ = table_->layout().encodeGroup;
    for (uint8_t b : table_->PaddingPool)
      if (b != padMarker_) padPool_.push_back(b);
  }
}

Error PackedConn::Close() { return conn_ ? conn_->Close() : net::deadline::ErrClosedPipe(); }

void PackedConn::pad() {
  if (paddingThreshold_ > 0 && rng_.Uint32() < paddingThreshold_)
    writeBuf_.push_back(padPool_[rng_.Intn(uint32_t(padPool_.size()))]);
}

void PackedConn::feed(uint8_t b) {
  bitBuf_ = bitBuf_ << 8 | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    bitCount_ -= 6;
    group(unsigned(bitBuf_ >> bitCount_));
  }
  bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
}

// The held 2 or 4 bits filled up with zero bits below, then the marker.
void PackedConn::closeGroup() {
  if (bitCount_ == 0) return;
  group(unsigned(bitBuf_ << (6 - bitCount_)));
  writeBuf_.push_back(padMarker_);
  bitBuf_ = 0;
  bitCount_ = 0;
}

awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t(0);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto lock = co_await writeMu_.Lock();
  const size_t n = p.size();
  // Each group may carry one padding byte in front of it.
  writeBuf_.clear();
  writeBuf_.reserve(paddingThreshold_ > 0 ? (n + 2) / 3 * 8 + 40 : (n + 2) / 3 * 4 + 32);

  // A protected prefix starts every write: forced padding in front and
  // after every one or two of the first 14 bytes.
  forcedPad();
  if (rng_.Intn(2) == 1) forcedPad();
  uint32_t gap = 1 + rng_.Intn(2), since = 0;
  size_t i = 0;
  for (const size_t head = std::min<size_t>(n, 14); i < head; ++i) {
    feed(p[i]);
    if (++since == gap) {
      forcedPad();
      gap = 1 + rng_.Intn(2);
      since = 0;
    }
  }
  while (bitCount_ > 0 && i < n) feed(p[i++]);

  // Bulk: three bytes as four symbols, the accumulator untouched.
  if (paddingThreshold_ == 0) {
    size_t at = writeBuf_.size(), triples = (n - i) / 3;
    writeBuf_.resize(at + triples * 4);
    uint8_t* o = writeBuf_.data() + at;
    for (size_t t = 0; t < triples; ++t, i += 3, o += 4) {
      uint8_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
      o[0] = encodeGroup_[b0 >> 2];
      o[1] = encodeGroup_[(b0 & 3) << 4 | b1 >> 4];
      o[2] = encodeGroup_[(b1 & 15) << 2 | b2 >> 6];
      o[3] = encodeGroup_[b2 & 63];
    }
  } else {
    for (; n - i >= 3; i += 3) {
      uint8_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
      group(b0 >> 2);
      group(unsigned((b0 & 3) << 4 | b1 >> 4));
      group(unsigned((b1 & 15) << 2 | b2 >> 6));
      group(b2 & 63u);
    }
  }
  for (; i < n; ++i) feed(p[i]);
  closeGroup();
  pad();
  Status st;
  if (!writeBuf_.empty()) st = co_await writeFull(*conn_, writeBuf_);
  if (!st.ok()) co_return st.error();
  co_return n;
}

awaitable<Status> PackedConn::Flush() {
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto lock = co_await writeMu_.Lock();
  writeBuf_.clear();
  closeGroup();
  pad();
  if (writeBuf_.empty()) co_return Status();
  co_return co_await writeFull(*conn_, writeBuf_);
}

awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.empty()) co_return pending_.take(b);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  const auto& layout = table_->layout();
  const auto& isSymbol = layout.hintTable;
  const auto& valid = layout.groupValid;
  const auto& dec = layout.decodeGroup;
  const uint8_t marker = layout.padMarker;
  size_t n = 0;
  Error err;
  for (;;) {
    const size_t room = b.size() - n;
    size_t want = rawBuf_.size();
    if (rawBuf_.size() > 64 && (rawBuf_.size() - 64) / 2 >= room) want = 2 * room + 64;
    auto got = co_await conn_->Read(std::span<uint8_t>(rawBuf_.data(), want));
    size_t len = 0;
    if (got.ok()) {
      len = *got;
    } else {
      err = got.error();
    }
    const uint8_t* raw = rawBuf_.data();
    uint64_t acc = readBitBuf_;
    int bits = readBits_;
    size_t i = 0;
    while (i < len) {
      if (bits == 0 && b.size() - n >= 3 && len - i >= 4 && isSymbol[raw[i]] && isSymbol[raw[i + 1]] &&
          isSymbol[raw[i + 2]] && isSymbol[raw[i + 3]]) {
        unsigned g0 = dec[raw[i]], g1 = dec[raw[i + 1]], g2 = dec[raw[i + 2]], g3 = dec[raw[i + 3]];
        b[n] = uint8_t(g0 << 2 | g1 >> 4);
        b[n + 1] = uint8_t(g1 << 4 | g2 >> 2);
        b[n + 2] = uint8_t(g2 << 6 | g3);
        n += 3;
        i += 4;
        continue;
      }
      uint8_t c = raw[i++];
      if (isSymbol[c]) {
        if (!valid[c]) co_return ErrMapMiss();
        acc = acc << 6 | dec[c];
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          uint8_t v = uint8_t(acc >> bits);
          acc &= (uint64_t(1) << bits) - 1;
          if (n < b.size()) {
            b[n++] = v;
          } else {
            pending_.push(v);
          }
        }
      } else if (c == marker) {
        acc = 0;  // the zero fill of a closed group
        bits = 0;
      }
    }
    readBitBuf_ = acc;
    readBits_ = bits;
    if (err) {
      if (err.Is(ErrorKind::Eof)) readBitBuf_ = 0, readBits_ = 0;
      break;
    }
    if (n > 0) co_return n;
  }
  if (n > 0) co_return n;
  if (!pending_.empty()) co_return pending_.take(b);
  co_return err;
}

sudokuDataWriter::sudokuDataWriter(StreamConnPtr writer, TablePtr table, int paddingMin, int paddingMax)
    : writer_(std::move(writer)), table_(std::move(table)), rng_(newSeededRand()) {
  writeBuf_.resize(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
}

awaitable<Result<size_t>> sudokuDataWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!writer_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto wire = encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, b);
  auto st = co_await writeFull(*writer_, wire);
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

awaitable<Result<size_t>> DownlinkWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  auto lock = co_await writeMu_.Lock();
  if (packed_) co_return co_await packed_->Write(b);
  if (hints_) co_return co_await hints_->Write(b);
  co_return net::deadline::ErrClosedPipe();
}

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(StreamConnPtr writer, TablePtr table, int paddingMin,
                                                  int paddingMax) {
  return std::make_shared<DownlinkWriter>(
      std::make_unique<sudokuDataWriter>(std::move(writer), std::move(table), paddingMin, paddingMax));
}

namespace {

// A coroutine of its own, holding the connection: a capturing lambda's
// frame would outlive its captures.
awaitable<Status> flushPacked(std::shared_ptr<PackedConn> packed) { co_return co_await packed->Flush(); }

}  // namespace

std::pair<std::shared_ptr<DownlinkWriter>, std::vector<FlushFunc>> NewServerDownlinkWriter(
    StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool pure) {
  if (pure) return {NewDownlinkWriter(std::move(conn), std::move(table), paddingMin, paddingMax), {}};
  auto packed = NewPackedConn(std::move(conn), std::move(table), paddingMin, paddingMax);
  std::vector<FlushFunc> flush{[packed] { return flushPacked(packed); }};
  return {std::make_shared<DownlinkWriter>(packed), std::move(flush)};
}

}  // namespace krav::transport::sudoku
