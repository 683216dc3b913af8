/*
 * Adds parity packets to groups of data packets and rebuilds lost data packets from what arrived.
 * GF(2^8) table arithmetic carries the matrix work in ReedSolomon, which FecEncoder and FecDecoder
 * each hold. The encoder numbers and caches packets until a group is full, then returns its
 * parity; the decoder finds a packet's group from its sequence number and solves for missing data
 * once enough shards are in. Both ends need the same shard counts, since group boundaries come
 * from sequence number modulo group size.
 */
#include "transport/kcptun/fec.hpp"
#include "transport/kcptun/bytes.hpp"

#include "transport/kcptun/kcp.hpp"

#include <array>
#include <cstring>

namespace krav::transport::kcptun {

namespace kcptun_fec {

// Powers of 2 and their logarithms. exp repeats after 255 entries, so the sum of two logs, at most
// 254 + 254 = 508, indexes it without a modulo. Zero has no logarithm: log[0] is just the initial
// 0, and callers must handle zero first.
struct Tables {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = uint8_t(x);
      log[x] = uint8_t(i);
      x <<= 1;
      // Brings x back to 8 bits: 0x80 doubles to 0x100, which becomes 0x1d.
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; i++) exp[i] = exp[i - 255];
  }
};
const Tables& T() {
  static const Tables t;
  return t;
}

// b must not be zero; invert divides only by a pivot it has checked.
uint8_t gfDiv(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  int l = int(T().log[a]) - int(T().log[b]);
  if (l < 0) l += 255;
  return T().exp[l];
}

uint8_t gfExp(uint8_t a, int n) {
  // This test comes first so that 0 to the power 0 is 1, which makes row 0 of the Vandermonde
  // matrix 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(int(T().log[a]) * n) % 255];
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan over GF(2^8); false when singular.
bool invert(Matrix& m) {
  // Works on w, which is m with the identity to its right. Row steps that turn the left half into
  // the identity turn the right half into the inverse, copied back at the end. When it returns
  // false, m is unchanged.
  size_t n = m.size();
  Matrix w(n, std::vector<uint8_t>(2 * n, 0));
  for (size_t r = 0; r < n; r++) {
    std::copy(m[r].begin(), m[r].end(), w[r].begin());
    w[r][n + r] = 1;
  }
  for (size_t r = 0; r < n; r++) {
    if (w[r][r] == 0) {
      // A zero pivot can't be scaled to 1, so a lower row with a nonzero entry in this column is
      // swapped in.
      for (size_t b = r + 1; b < n; b++)
        if (w[b][r] != 0) {
          std::swap(w[r], w[b]);
          break;
        }
    }
    if (w[r][r] == 0) return false;
    if (w[r][r] != 1) {
      uint8_t s = gfDiv(1, w[r][r]);
      for (auto& v : w[r]) v = GfMul(v, s);
    }
    for (size_t b = 0; b < n; b++) {
      if (b == r || w[b][r] == 0) continue;
      uint8_t s = w[b][r];
      for (size_t c = 0; c < 2 * n; c++) w[b][c] ^= GfMul(s, w[r][c]);
    }
  }
  for (size_t r = 0; r < n; r++) std::copy(w[r].begin() + long(n), w[r].end(), m[r].begin());
  return true;
}

// Adds c times in to out; addition in this field is XOR. in must be at least as long as out, whose
// size drives the loop.
void mulAdd(uint8_t c, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (c == 0) return;
  const auto& t = T();
  int lc = t.log[c];
  for (size_t i = 0; i < out.size(); i++)
    if (in[i]) out[i] ^= t.exp[lc + t.log[in[i]]];
}


}  // namespace kcptun_fec
using namespace kcptun_fec;

uint8_t GfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return T().exp[T().log[a] + T().log[b]];
}

Result<ReedSolomon> ReedSolomon::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0) return Error::New("fec: shard counts must be positive");
  // Row r is built from the field element r, and the field has only 256: one more row would repeat
  // an earlier one.
  if (dataShards + parityShards > 256) return Error::New("fec: more than 256 shards");
  int total = dataShards + parityShards;
  // Vandermonde rows r^c, made systematic by the inverse of its top square.
  Matrix vm(total, std::vector<uint8_t>(dataShards));
  for (int r = 0; r < total; r++)
    for (int c = 0; c < dataShards; c++) vm[r][c] = gfExp(uint8_t(r), c);
  // Multiplying by the inverse of the top square turns the first dataShards rows into the
  // identity, so data shards travel unchanged, while any dataShards rows still form an invertible
  // matrix.
  Matrix top(vm.begin(), vm.begin() + dataShards);
  if (!invert(top)) return Error::New("fec: singular matrix");
  ReedSolomon rs;
  rs.data_ = dataShards;
  rs.parity_ = parityShards;
  rs.m_.assign(size_t(total) * dataShards, 0);
  for (int r = 0; r < total; r++)
    for (int c = 0; c < dataShards; c++) {
      uint8_t v = 0;
      for (int k = 0; k < dataShards; k++) v ^= GfMul(vm[r][k], top[k][c]);
      rs.m_[size_t(r) * dataShards + c] = v;
    }
  return rs;
}

void ReedSolomon::Encode(std::span<const std::span<const uint8_t>> data, std::span<std::span<uint8_t>> parity) const {
  for (int p = 0; p < parity_; p++) {
    auto out = parity[p];
    // mulAdd accumulates into out, so old contents must be cleared first.
    std::memset(out.data(), 0, out.size());
    auto row = Row(data_ + p);
    for (int d = 0; d < data_; d++) mulAdd(row[d], data[d], out);
  }
}

bool ReedSolomon::ReconstructData(std::span<std::span<uint8_t>> shards, std::span<const bool> present) const {
  // The first data_ shards present are enough. With 2 data and 1 parity shard and data shard 1
  // lost, rows is {0, 2}; inverting those two matrix rows gives the factors that rebuild shard 1.
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && int(rows.size()) < data_; i++)
    if (present[i]) rows.push_back(i);
  if (int(rows.size()) < data_) return false;
  Matrix sub(data_, std::vector<uint8_t>(data_));
  for (int i = 0; i < data_; i++) {
    auto row = Row(rows[i]);
    std::copy(row.begin(), row.end(), sub[i].begin());
  }
  if (!invert(sub)) return false;
  for (int d = 0; d < data_; d++) {
    if (present[d]) continue;
    auto out = shards[d];
    std::memset(out.data(), 0, out.size());
    for (int j = 0; j < data_; j++) mulAdd(sub[d][j], shards[rows[j]], out);
  }
  return true;
}

Result<FecEncoder> FecEncoder::New(int dataShards, int parityShards, size_t headerOffset) {
  auto rs = ReedSolomon::New(dataShards, parityShards);
  if (!rs.ok()) return rs.error();
  FecEncoder e;
  e.rs_ = std::move(*rs);
  e.data_ = dataShards;
  e.parity_ = parityShards;
  uint32_t total = uint32_t(dataShards + parityShards);
  // The largest multiple of the group size that fits in 32 bits: for 13 shards, 4294967287.
  // Wrapping there keeps every group starting at a multiple of 13, as the decoder expects.
  e.paws_ = 0xffffffffu / total * total;
  e.headerOffset_ = headerOffset;
  e.payloadOffset_ = headerOffset + kFecHeaderSize;
  e.cache_.resize(size_t(total));
  return e;
}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> b) {
  uint8_t* h = b.data() + headerOffset_;
  h[0] = uint8_t(next_);
  h[1] = uint8_t(next_ >> 8);
  h[2] = uint8_t(next_ >> 16);
  h[3] = uint8_t(next_ >> 24);
  h[4] = uint8_t(kFecTypeData);
  h[5] = 0;
  next_++;
  // The size counts its own 2 bytes: a 120-byte packet with its payload at offset 26 gets 94. It
  // is written before the packet is cached because parity covers it, so a rebuilt shard carries
  // its true length despite the padding.
  size_t sz = b.size() - payloadOffset_;
  b[payloadOffset_] = uint8_t(sz);
  b[payloadOffset_ + 1] = uint8_t(sz >> 8);

  auto& slot = cache_[size_t(count_)];
  slot.assign(b.begin(), b.end());
  count_++;
  maxSize_ = std::max(maxSize_, b.size());

  std::vector<std::vector<uint8_t>> out;
  if (count_ < data_) return out;
  std::vector<std::span<const uint8_t>> in;
  for (int i = 0; i < data_; i++) {
    // Shards must be equally long to be coded, so shorter cached copies get zeros; the caller's
    // packets keep their length.
    cache_[i].resize(maxSize_, 0);
    in.emplace_back(cache_[i].data() + payloadOffset_, maxSize_ - payloadOffset_);
  }
  out.resize(size_t(parity_));
  std::vector<std::span<uint8_t>> ps;
  for (auto& p : out) {
    p.assign(maxSize_, 0);
    ps.emplace_back(p.data() + payloadOffset_, maxSize_ - payloadOffset_);
  }
  rs_->Encode(in, ps);
  for (auto& p : out) {
    uint8_t* q = p.data() + headerOffset_;
    q[0] = uint8_t(next_);
    q[1] = uint8_t(next_ >> 8);
    q[2] = uint8_t(next_ >> 16);
    q[3] = uint8_t(next_ >> 24);
    q[4] = uint8_t(kFecTypeParity);
    q[5] = 0;
    // Sequence numbers wrap only after a parity shard.
    next_ = (next_ + 1) % paws_;
  }
  count_ = 0;
  maxSize_ = 0;
  return out;
}

Result<FecDecoder> FecDecoder::New(int dataShards, int parityShards) {
  auto rs = ReedSolomon::New(dataShards, parityShards);
  if (!rs.ok()) return rs.error();
  FecDecoder d;
  d.rs_ = std::move(*rs);
  d.data_ = dataShards;
  d.parity_ = parityShards;
  return d;
}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> pkt) {
  std::vector<std::vector<uint8_t>> recovered;
  if (pkt.size() < kFecHeaderSizePlus2 || pkt.size() > 65535) return recovered;
  uint32_t seq = LoadLE32(pkt.data());
  uint16_t type = uint16_t(pkt[4] | pkt[5] << 8);
  uint32_t total = uint32_t(data_ + parity_);
  // With 10 data and 3 parity shards, sequence number 27 has index 1 in the group that starts at
  // 26.
  uint32_t idx = seq % total;
  // A packet whose type does not fit its place is from other settings.
  if ((idx < uint32_t(data_)) != (type == kFecTypeData)) return recovered;
  uint32_t first = seq - idx;
  if (!any_ || TimeDiff(first, newest_) > 0) {
    newest_ = first;
    any_ = true;
  }
  // Far behind the newest group: long given up on.
  if (TimeDiff(newest_, first) > int32_t(8 * total)) return recovered;
  auto& g = groups_[first];
  if (g.shards.empty()) {
    g.shards.resize(total);
    g.present.assign(total, false);
  }
  // done outlives the shards, so a late packet can't start a finished group again; a duplicate
  // must not be counted twice.
  if (g.done || g.present[idx]) return recovered;
  g.shards[idx].assign(pkt.begin() + kFecHeaderSize, pkt.end());
  g.present[idx] = true;
  g.count++;
  if (type == kFecTypeData) g.dataCount++;

  if (g.dataCount == data_) {
    g.done = true;
  } else if (g.count >= data_) {
    size_t maxlen = 0;
    for (auto& s : g.shards) maxlen = std::max(maxlen, s.size());
    std::vector<std::span<uint8_t>> spans;
    for (uint32_t i = 0; i < total; i++) {
      // Pads to a common length and also gives the missing shards, still empty, the room
      // ReconstructData writes into.
      g.shards[i].resize(maxlen, 0);
      spans.emplace_back(g.shards[i].data(), maxlen);
    }
    std::vector<bool> pres = g.present;
    // std::vector<bool> packs its bits and can't back a span of bool, hence the plain array.
    std::unique_ptr<bool[]> p(new bool[total]);
    for (uint32_t i = 0; i < total; i++) p[i] = pres[i];
    if (rs_->ReconstructData(spans, std::span<const bool>(p.get(), total))) {
      for (int i = 0; i < data_; i++)
        if (!pres[size_t(i)]) recovered.push_back(std::move(g.shards[size_t(i)]));
      recovered_ += recovered.size();
    }
    g.done = true;
  }
  if (g.done) {
    g.shards.clear();
    g.shards.shrink_to_fit();
    g.shards.resize(0);
  }
  // Keep a few groups: the rest are lost causes or finished.
  for (auto it = groups_.begin(); it != groups_.end();) {
    // With 13 shards, a group goes once its first number is more than 104 behind the newest,
    // complete or not, which bounds the map.
    if (TimeDiff(newest_, it->first) > int32_t(8 * total))
      it = groups_.erase(it);
    else
      ++it;
  }
  return recovered;
}

}  // namespace krav::transport::kcptun
