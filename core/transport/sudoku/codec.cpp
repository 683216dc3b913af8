#include "transport/sudoku/codec.hpp"

#include "net/deadline/pipe.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace krav::transport::sudoku {

const Error& ErrMapMiss() {
  static const Error* e = new Error(Error::New("INVALID_SUDOKU_MAP_MISS"));
  return *e;
}

const Error& ErrShortWrite() {
  static const Error* e = new Error(Error::New("short write"));
  return *e;
}

sudokuRand::sudokuRand(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ULL) {}

sudokuRand newSeededRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t c : b) seed = seed << 8 | c;
  } else {
    seed = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  }
  return sudokuRand(seed);
}

uint64_t pickPaddingThreshold(sudokuRand& rng, int minPercent, int maxPercent) {
  int lo = std::max(minPercent, 0);
  int hi = std::max(maxPercent, lo);
  lo = std::min(lo, 100);
  hi = std::min(hi, 100);
  uint64_t tlo = uint64_t(lo) * kAlwaysPad / 100, thi = uint64_t(hi) * kAlwaysPad / 100;
  if (thi <= tlo) return tlo;
  return tlo + (((thi - tlo) * rng.Uint32()) >> 32);
}

size_t pendingBuffer::take(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size() - off_);
  std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) {
    data_.clear();
    off_ = 0;
  }
  return n;
}

namespace {

// The 24 orders of an entry's four hints; the reader ignores the order.
constexpr std::array<std::array<uint8_t, 4>, 24> kOrders = [] {
  std::array<std::array<uint8_t, 4>, 24> o{};
  std::array<uint8_t, 4> p = {0, 1, 2, 3};
  size_t n = 0;
  do o[n++] = p;
  while (std::next_permutation(p.begin(), p.end()));
  return o;
}();

}  // namespace

padDecider::padDecider(uint64_t threshold, std::span<const uint8_t> pool) {
  if (threshold == 0 || pool.empty()) return;
  t8_ = threshold >= kAlwaysPad ? 256u : unsigned((threshold + (uint64_t(1) << 23)) >> 24);
  if (t8_ == 0) t8_ = 1;
  // A taken lane is uniform below t8: it picks the pool byte as well.
  for (unsigned lane = 0; lane < 256; ++lane)
    padFor_[lane] = pool[lane < t8_ ? lane * pool.size() / t8_ : 0];
}

namespace {

// One entry of b's list and one of the 24 orders, from 24 random bits.
inline void putHints(uint8_t*& o, const Table& table, uint8_t b, uint64_t bits24) {
  const auto& list = table.EncodeTable[b];
  uint64_t pick = (bits24 * (list.size() * 24)) >> 24;
  const Entry& e = list[pick / 24];
  const auto& order = kOrders[pick % 24];
  o[0] = e[order[0]], o[1] = e[order[1]], o[2] = e[order[2]], o[3] = e[order[3]];
  o += 4;
}

}  // namespace

std::span<const uint8_t> encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, sudokuRand& source,
                                             const padDecider& pad, std::span<const uint8_t> input) {
  // A copy in registers: the byte stores below could alias the source.
  sudokuRand rng = source;
  const unsigned t8 = pad.threshold8();
  const uint8_t* padFor = pad.table();
  size_t used = 0;
  // Block by block, the buffer grown to the block's worst case (9 bytes
  // per byte, one more for the last opportunity) only where needed: it
  // ends near the output's size rather than nine times the input.
  constexpr size_t kBlock = 4096;
  for (size_t off = 0; off < input.size() || off == 0; off += kBlock) {
    const auto block = input.subspan(off, std::min(kBlock, input.size() - off));
    if (out.size() - used < block.size() * 9 + 1) out.resize(used + block.size() * 9 + 1);
    uint8_t* o = out.data() + used;
    if (!pad.enabled()) {
      size_t i = 0;
      for (; i + 2 <= block.size(); i += 2) {
        uint64_t r = rng.Uint64();
        putHints(o, table, block[i], r & 0xFFFFFF);
        putHints(o, table, block[i + 1], (r >> 32) & 0xFFFFFF);
      }
      if (i < block.size()) putHints(o, table, block[i], rng.Uint64() & 0xFFFFFF);
    } else {
      // Per byte one draw: five padding lanes (before the byte and before
      // each hint) and 24 bits for the encoding.
      for (uint8_t b : block) {
        uint64_t r = rng.Uint64();
        const auto& list = table.EncodeTable[b];
        uint64_t pick = ((r >> 40) * (list.size() * 24)) >> 24;
        const Entry& e = list[pick / 24];
        const auto& order = kOrders[pick % 24];
        unsigned l0 = unsigned(r), l1 = unsigned(r >> 8), l2 = unsigned(r >> 16), l3 = unsigned(r >> 24),
                 l4 = unsigned(r >> 32);
        *o = padFor[l0 & 255], o += (l0 & 255) < t8;
        *o = padFor[l1 & 255], o += (l1 & 255) < t8;
        *o++ = e[order[0]];
        *o = padFor[l2 & 255], o += (l2 & 255) < t8;
        *o++ = e[order[1]];
        *o = padFor[l3 & 255], o += (l3 & 255) < t8;
        *o++ = e[order[2]];
        *o = padFor[l4 & 255], o += (l4 & 255) < t8;
        *o++ = e[order[3]];
      }
    }
    used = size_t(o - out.data());
    if (off + kBlock >= input.size()) break;
  }
  if (pad.enabled()) {
    unsigned last = unsigned(rng.Uint64()) & 255;
    out[used] = padFor[last];
    used += last < t8;
  }
  source = rng;
  return std::span<const uint8_t>(out.data(), used);
}

awaitable<Status> writeFull(StreamConn& w, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = co_await w.Write(b);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return ErrShortWrite();
    b = b.subspan(std::min(*n, b.size()));
  }
  co_return Status();
}

Conn::Conn(StreamConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record)
    : conn_(std::move(conn)), table_(std::move(table)), rawBuf_(kRawHead + kRawSize), rng_(newSeededRand()) {
  writeBuf_.resize(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
  if (table_) pad_ = padDecider(paddingThreshold_, table_->PaddingPool);
  if (record) recording_ = true;
}

Error Conn::Close() { return conn_ ? conn_->Close() : net::deadline::ErrClosedPipe(); }

void Conn::StopRecording() {
  std::lock_guard lk(recordLock_);
  recording_ = false;
  recorder_.clear();
  recorder_.shrink_to_fit();
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() const {
  std::lock_guard lk(recordLock_);
  return recorder_;
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  auto lock = co_await writeMu_.Lock();
  auto wire = encodeSudokuPayload(writeBuf_, *table_, rng_, pad_, b);
  auto st = co_await writeFull(*conn_, wire);
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

bool Conn::decodeRaw(size_t len, std::span<uint8_t> b, size_t& n) {
  const bool* isHint = table_->layout().hintTable.data();
  const uint64_t* cellKey = table_->layout().cellKey.data();
  const uint64_t* keys = table_->DecodeMap.keys();
  const uint8_t* values = table_->DecodeMap.values();
  // The hints of this read behind those held from the last one, gathered
  // in place (the read went in behind kRawHead bytes of room, so the
  // gathered bytes never overtake the unread ones), the padding dropped
  // without a branch; then every four make a byte.
  uint8_t* const h = rawBuf_.data();
  uint8_t* q = h;
  for (int k = 0; k < hintCount_; ++k) *q++ = hintBuf_[size_t(k)];
  const uint8_t* raw = h + kRawHead;
  const uint8_t* const end = raw + len;
  for (; end - raw >= 4; raw += 4) {
    const uint8_t c0 = raw[0], c1 = raw[1], c2 = raw[2], c3 = raw[3];
    *q = c0, q += isHint[c0];
    *q = c1, q += isHint[c1];
    *q = c2, q += isHint[c2];
    *q = c3, q += isHint[c3];
  }
  for (; raw < end; ++raw) *q = *raw, q += isHint[*raw];
  const size_t held = size_t(q - h), whole = held / 4;
  uint8_t* out = b.data();
  size_t at = n;
  const size_t cap = b.size();
  // Keys a block at a time, then their lookups, whose loads then overlap.
  uint64_t* block = keyBlock_.data();
  for (size_t first = 0; first < whole; first += kKeyBlock) {
    const size_t count = std::min(kKeyBlock, whole - first);
    const uint8_t* quad = h + first * 4;
    for (size_t j = 0; j < count; ++j, quad += 4) block[j] = hintKey(cellKey, quad[0], quad[1], quad[2], quad[3]);
    for (size_t j = 0; j < count; ++j) {
      int v = DecodeMap::Find(keys, values, block[j]);
      if (v < 0) {
        hintCount_ = 0;
        return false;
      }
      if (at < cap) {
        out[at++] = uint8_t(v);
      } else {
        pending_.push(uint8_t(v));
      }
    }
  }
  n = at;
  hintCount_ = int(held - whole * 4);
  for (int k = 0; k < hintCount_; ++k) hintBuf_[size_t(k)] = h[whole * 4 + size_t(k)];
  return true;
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.empty()) co_return pending_.take(b);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  size_t n = 0;
  Error err;
  for (;;) {
    // A small read takes few bytes off the connection: about five raw
    // bytes per byte of room, so the surplus that waits stays small.
    const size_t room = b.size() - n;
    size_t want = kRawSize;
    if ((kRawSize - 64) / 5 >= room) want = 5 * room + 64;
    auto got = co_await conn_->Read(std::span<uint8_t>(rawBuf_.data() + kRawHead, want));
    size_t len = 0;
    if (got.ok()) {
      len = *got;
    } else {
      err = got.error();
    }
    if (len > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lk(recordLock_);
      if (recording_) {
        const auto from = rawBuf_.begin() + long(kRawHead);
        recorder_.insert(recorder_.end(), from, from + long(len));
      }
    }
    if (!decodeRaw(len, b, n)) co_return ErrMapMiss();
    if (err) break;
    if (n > 0) co_return n;
  }
  // The error comes again from the connection on a later read.
  if (n > 0) co_return n;
  if (!pending_.empty()) co_return pending_.take(b);
  co_return err;
}

}  // namespace krav::transport::sudoku
