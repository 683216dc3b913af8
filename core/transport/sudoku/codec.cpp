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

std::span<const uint8_t> encodeSudokuPayload(std::vector<uint8_t>& out, const Table& table, sudokuRand& rng,
                                             uint64_t threshold, std::span<const uint8_t> input) {
  const size_t worst = input.size() * 9 + 1;
  if (out.size() < worst) out.resize(worst);
  uint8_t* o = out.data();
  const auto& pool = table.PaddingPool;
  const uint32_t poolSize = uint32_t(pool.size());
  if (threshold == 0) {
    for (uint8_t b : input) {
      const auto& list = table.EncodeTable[b];
      const Entry& e = list[rng.Intn(uint32_t(list.size()))];
      const auto& order = kOrders[rng.Intn(24)];
      o[0] = e[order[0]], o[1] = e[order[1]], o[2] = e[order[2]], o[3] = e[order[3]];
      o += 4;
    }
  } else {
    const bool always = threshold >= kAlwaysPad;
    auto pad = [&] {
      if (always || rng.Uint32() < threshold) *o++ = pool[rng.Intn(poolSize)];
    };
    for (uint8_t b : input) {
      pad();
      const auto& list = table.EncodeTable[b];
      const Entry& e = list[rng.Intn(uint32_t(list.size()))];
      const auto& order = kOrders[rng.Intn(24)];
      for (uint8_t k : order) {
        pad();
        *o++ = e[k];
      }
    }
    pad();
  }
  return std::span<const uint8_t>(out.data(), size_t(o - out.data()));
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
    : conn_(std::move(conn)), table_(std::move(table)), rawBuf_(32768), rng_(newSeededRand()) {
  writeBuf_.resize(4096);
  paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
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
  auto wire = encodeSudokuPayload(writeBuf_, *table_, rng_, paddingThreshold_, b);
  auto st = co_await writeFull(*conn_, wire);
  if (!st.ok()) co_return st.error();
  co_return b.size();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.empty()) co_return pending_.take(b);
  if (!conn_ || !table_) co_return net::deadline::ErrClosedPipe();
  const auto& isHint = table_->layout().hintTable;
  const auto& decode = table_->DecodeMap;
  size_t n = 0;
  Error err;
  for (;;) {
    // A small read takes few bytes off the connection: about five raw
    // bytes per byte of room, so the surplus that waits stays small.
    const size_t room = b.size() - n;
    size_t want = rawBuf_.size();
    if (rawBuf_.size() > 64 && (rawBuf_.size() - 64) / 5 >= room) want = 5 * room + 64;
    auto got = co_await conn_->Read(std::span<uint8_t>(rawBuf_.data(), want));
    size_t len = 0;
    if (got.ok()) {
      len = *got;
    } else {
      err = got.error();
    }
    if (len > 0 && recording_.load(std::memory_order_acquire)) {
      std::lock_guard lk(recordLock_);
      if (recording_) recorder_.insert(recorder_.end(), rawBuf_.begin(), rawBuf_.begin() + long(len));
    }
    const uint8_t* raw = rawBuf_.data();
    size_t i = 0;
    while (i < len) {
      if (hintCount_ == 0 && n < b.size() && i + 4 <= len && isHint[raw[i]] && isHint[raw[i + 1]] &&
          isHint[raw[i + 2]] && isHint[raw[i + 3]]) {
        int v = decode.Find(sortedKey(raw[i], raw[i + 1], raw[i + 2], raw[i + 3]));
        if (v < 0) co_return ErrMapMiss();
        b[n++] = uint8_t(v);
        i += 4;
        continue;
      }
      uint8_t c = raw[i++];
      if (!isHint[c]) continue;  // padding
      hintBuf_[size_t(hintCount_++)] = c;
      if (hintCount_ < 4) continue;
      hintCount_ = 0;
      int v = decode.Find(sortedKey(hintBuf_[0], hintBuf_[1], hintBuf_[2], hintBuf_[3]));
      if (v < 0) co_return ErrMapMiss();
      if (n < b.size()) {
        b[n++] = uint8_t(v);
      } else {
        pending_.push(uint8_t(v));
      }
    }
    if (err) break;
    if (n > 0) co_return n;
  }
  // The error comes again from the connection on a later read.
  if (n > 0) co_return n;
  if (!pending_.empty()) co_return pending_.take(b);
  co_return err;
}

}  // namespace krav::transport::sudoku
