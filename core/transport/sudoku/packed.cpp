#include "transport/sudoku/packed.hpp"

#include "net/deadline/pipe.hpp"

#include <algorithm>

namespace krav::transport::sudoku {

namespace {
// What a byte is to the packed reader, with its group: a symbol is its
// group itself (below 64), the rest are marked in the top bits.
enum : uint8_t { kPadding = 0x40, kMarker = 0x80, kInvalid = 0xC0 };
}  // namespace

PackedConn::PackedConn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : conn_(std::move(conn)), table_(std::move(table)), rawBuf_(98304), rng_(newSeededRand()) {
  writeBuf_.resize(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
  if (table_) {
    padMarker_ = table_->layout().padMarker;
    encodeGroup_ = table_->layout().encodeGroup;
    for (uint8_t b : table_->PaddingPool)
      if (b != padMarker_) padPool_.push_back(b);
    pad_ = padDecider(paddingThreshold_, padPool_);
    const auto& l = table_->layout();
    for (size_t c = 0; c < 256; ++c) {
      if (l.hintTable[c])
        kind_[c] = l.groupValid[c] ? l.decodeGroup[c] : uint8_t(kInvalid);
      else
        kind_[c] = c == padMarker_ ? uint8_t(kMarker) : uint8_t(kPadding);
    }
  }
}

// Room for n input bytes at worst: every group with a padding byte, the
// forced padding of the prefix, the marker and the last opportunity.
void PackedConn::reserve(size_t n) {
  const size_t worst = (n + 2) / 3 * 8 + 40;
  if (writeBuf_.size() < worst) writeBuf_.resize(worst);
  o_ = writeBuf_.data();
}

Error PackedConn::Close() { return conn_ ? conn_->Close() : net::deadline::ErrClosedPipe(); }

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
  *o_++ = padMarker_;
  bitBuf_ = 0;
  bitCount_ = 0;
}

size_t PackedConn::encode(std::span<const uint8_t> p) {
  const size_t n = p.size();
  reserve(n);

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

  // Bulk: three bytes as four symbols, the accumulator untouched; the
  // symbols two at a time from the layout's pair table.
  const uint16_t* pair = table_->layout().encodePair.data();
  uint8_t* o = o_;
  if (!pad_.enabled()) {
    for (; n - i >= 3; i += 3, o += 4) {
      uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
      unsigned hi = pair[x >> 12], lo = pair[x & 0xFFF];
      o[0] = uint8_t(hi), o[1] = uint8_t(hi >> 8), o[2] = uint8_t(lo), o[3] = uint8_t(lo >> 8);
    }
  } else {
    // Two triples per draw: a padding lane in front of each group.
    const unsigned t8 = pad_.threshold8();
    const uint8_t* padFor = pad_.table();
    sudokuRand rng = rng_;  // in registers: the byte stores could alias it
    uint64_t r = 0;
    for (unsigned t = 0; n - i >= 3; i += 3, ++t) {
      if ((t & 1) == 0) r = rng.Uint64();
      uint32_t x = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
      unsigned hi = pair[x >> 12], lo = pair[x & 0xFFF];
      unsigned l0 = unsigned(r) & 255, l1 = unsigned(r >> 8) & 255, l2 = unsigned(r >> 16) & 255,
               l3 = unsigned(r >> 24) & 255;
      r >>= 32;
      *o = padFor[l0], o += l0 < t8;
      *o++ = uint8_t(hi);
      *o = padFor[l1], o += l1 < t8;
      *o++ = uint8_t(hi >> 8);
      *o = padFor[l2], o += l2 < t8;
      *o++ = uint8_t(lo);
      *o = padFor[l3], o += l3 < t8;
      *o++ = uint8_t(lo >> 8);
    }
    rng_ = rng;
  }
  o_ = o;
  for (; i < n; ++i) feed(p[i]);
  closeGroup();
  pad();
  return size_t(o_ - writeBuf_.data());
}

awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t(0);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto lock = co_await writeMu_.Lock();
  const size_t out = encode(p);
  auto st = co_await writeFull(*conn_, std::span<const uint8_t>(writeBuf_.data(), out));
  if (!st.ok()) co_return st.error();
  co_return p.size();
}

awaitable<Status> PackedConn::Flush() {
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto lock = co_await writeMu_.Lock();
  reserve(0);
  closeGroup();
  pad();
  const size_t out = size_t(o_ - writeBuf_.data());
  if (out == 0) co_return Status();
  co_return co_await writeFull(*conn_, std::span<const uint8_t>(writeBuf_.data(), out));
}

namespace {

// The read side's bit accumulator and output, in locals of the functions
// that run over a read (never behind a reference in the loops).
struct readState {
  uint64_t acc;
  int bits;
  uint8_t* out;
  size_t at, cap;
};

inline void putByte(readState& st, pendingBuffer& pending, uint8_t v) {
  if (st.at < st.cap) {
    st.out[st.at++] = v;
  } else {
    pending.push(v);
  }
}

// Groups into bytes: through the accumulator until it is empty, then four
// groups to three bytes while the caller's buffer has room.
void drainGroups(readState& state, pendingBuffer& pending, const uint8_t* groups, size_t count) {
  readState st = state;
  size_t k = 0;
  auto one = [&st, &pending](uint8_t grp) {
    st.acc = st.acc << 6 | grp;
    st.bits += 6;
    if (st.bits >= 8) {
      st.bits -= 8;
      putByte(st, pending, uint8_t(st.acc >> st.bits));
      st.acc &= (uint64_t(1) << st.bits) - 1;
    }
  };
  while (st.bits != 0 && k < count) one(groups[k++]);
  uint8_t* out = st.out;
  size_t at = st.at;
  for (const size_t cap = st.cap; count - k >= 4 && cap - at >= 3; k += 4) {
    uint32_t x = uint32_t(groups[k]) << 18 | uint32_t(groups[k + 1]) << 12 | uint32_t(groups[k + 2]) << 6 |
                 groups[k + 3];
    out[at] = uint8_t(x >> 16), out[at + 1] = uint8_t(x >> 8), out[at + 2] = uint8_t(x);
    at += 3;
  }
  st.at = at;
  while (k < count) one(groups[k++]);
  state = st;
}

}  // namespace

bool PackedConn::decodeRaw(size_t len, std::span<uint8_t> b, size_t& n) {
  const uint8_t* kind = kind_.data();
  // Groups are gathered in place: never more of them than raw bytes read.
  uint8_t* const groups = rawBuf_.data();
  readState st{readBitBuf_, readBits_, b.data(), n, b.size()};
  const uint8_t* raw = rawBuf_.data();
  const uint8_t* const end = raw + len;
  for (;;) {
    // Groups gathered up to the next marker without a branch for padding.
    size_t count = 0;
    uint8_t k = kPadding;
    // Four at a time while none of them is a marker (or invalid).
    for (; end - raw >= 4; raw += 4) {
      const uint8_t k0 = kind[raw[0]], k1 = kind[raw[1]], k2 = kind[raw[2]], k3 = kind[raw[3]];
      if ((k0 | k1 | k2 | k3) >= kMarker) [[unlikely]]
        break;
      groups[count] = k0;
      count += k0 < kPadding;
      groups[count] = k1;
      count += k1 < kPadding;
      groups[count] = k2;
      count += k2 < kPadding;
      groups[count] = k3;
      count += k3 < kPadding;
    }
    for (; raw < end; ++raw) {
      k = kind[*raw];
      groups[count] = k;
      count += k < kPadding;
      if (k >= kMarker) [[unlikely]]
        break;
    }
    if (k == kInvalid) return false;
    drainGroups(st, pending_, groups, count);
    if (raw == end) break;
    ++raw;
    st.acc = 0;  // a marker: the zero fill of a closed group
    st.bits = 0;
  }
  readBitBuf_ = st.acc;
  readBits_ = st.bits;
  n = st.at;
  return true;
}

awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.empty()) co_return pending_.take(b);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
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
    if (!decodeRaw(len, b, n)) co_return ErrMapMiss();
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
  if (table_) pad_ = padDecider(paddingThreshold_, table_->PaddingPool);
}

awaitable<Result<size_t>> sudokuDataWriter::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!writer_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto wire = encodeSudokuPayload(writeBuf_, *table_, rng_, pad_, b);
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
