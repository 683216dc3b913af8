// Reed-Solomon forward error correction over GF(2^8) (polynomial 0x11d) with
// the systematic Vandermonde matrix kcptun builds, and the FEC packet header
// around KCP packets:
//
//   seqid(4, LE) type(2, LE: 0xf1 data, 0xf2 parity) then, for data, size(2,
//   LE: the payload length plus these 2 bytes) and the KCP packet.
//
// Every dataShards + parityShards consecutive seqids form a group; the
// parity shards code the data shards' bytes from the size field on, padded
// with zeros to the longest.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace krav::transport::kcptun {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr uint16_t kFecTypeData = 0xf1, kFecTypeParity = 0xf2;

class ReedSolomon {
 public:
  static Result<ReedSolomon> New(int dataShards, int parityShards);
  // shards: dataShards inputs then parityShards outputs, all the same size.
  void Encode(std::span<const std::span<const uint8_t>> data, std::span<std::span<uint8_t>> parity) const;
  // present[i] says whether shards[i] holds a received shard; the missing
  // data shards are written (each shards[i] must have room). False when too
  // few shards are present.
  bool ReconstructData(std::span<std::span<uint8_t>> shards, std::span<const bool> present) const;
  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  // Row r of the encoding matrix (r < data + parity).
  std::span<const uint8_t> Row(int r) const { return {m_.data() + size_t(r) * data_, size_t(data_)}; }

 private:
  int data_ = 0, parity_ = 0;
  std::vector<uint8_t> m_;  // (data + parity) x data
};

uint8_t GfMul(uint8_t a, uint8_t b);

class FecEncoder {
 public:
  // headerOffset: bytes in front of the FEC header (the cipher's header).
  static Result<FecEncoder> New(int dataShards, int parityShards, size_t headerOffset);
  // packet has room for the FEC header at headerOffset and the size at
  // headerOffset + 6; fills both. Returns the parity packets once a group is
  // complete (each with headerOffset bytes in front left for the caller).
  std::vector<std::vector<uint8_t>> Encode(std::span<uint8_t> packet);

 private:
  std::optional<ReedSolomon> rs_;
  int data_ = 0, parity_ = 0;
  uint32_t paws_ = 0, next_ = 0;
  size_t headerOffset_ = 0, payloadOffset_ = 0;
  std::vector<std::vector<uint8_t>> cache_;
  int count_ = 0;
  size_t maxSize_ = 0;
};

class FecDecoder {
 public:
  static Result<FecDecoder> New(int dataShards, int parityShards);
  // pkt starts at the FEC header. Returns the data shards recovered by this
  // packet (each starting at the size field, zero padded).
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> pkt);
  uint64_t Recovered() const { return recovered_; }

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> present;
    int count = 0, dataCount = 0;
    bool done = false;
  };
  std::optional<ReedSolomon> rs_;
  int data_ = 0, parity_ = 0;
  std::map<uint32_t, Group> groups_;  // by first seqid
  uint32_t newest_ = 0;
  bool any_ = false;
  uint64_t recovered_ = 0;
};

}  // namespace krav::transport::kcptun
