// The two datagram obfuscations of Hysteria2, below QUIC and above the
// socket. Salamander XORs every datagram with BLAKE2b-256(password ||
// salt) behind an 8-byte random salt. Gecko, over Salamander with the
// same password, cuts QUIC long-header packets (the handshake, the
// recognisable ones) into 2 to 8 padded chunks of random size and puts
// them back on the other side; other packets pass as they are.
#pragma once

#include "common/netip.hpp"
#include "common/result.hpp"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace krav::transport::hysteria2 {

// Bytes from the system's random source, taken in blocks (one system
// call per few hundred datagrams, not one each).
void RandomBytes(std::span<uint8_t> out);

class Salamander {
 public:
  static constexpr size_t kSaltSize = 8;
  explicit Salamander(std::string_view password);

  // in behind a fresh salt into out (which holds in.size() + 8 bytes; in
  // and out may not overlap); gives in.size() + 8.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  size_t ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltSize> salt,
                           std::span<uint8_t> out) const;
  // The payload of a datagram into out (in.size() - 8 bytes; in place is
  // fine); 0 for one too short to carry any.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  void Key(const uint8_t* salt, uint8_t key[32]) const;
  crypto_generichash_state base_;  // the password already absorbed
};

struct GeckoSizes {
  int Min = 0, Max = 0;
};
// 0 takes the default (512 and 1200); 0 < min <= max <= 2048, else
// "gecko: invalid packet size range".
Result<GeckoSizes> CheckGeckoSizes(int min, int max);

class Gecko {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kChunkOverhead = 13;  // salt and header
  static constexpr size_t kMaxPerSource = 8;
  static constexpr size_t kMaxMessages = 4096;
  static constexpr std::chrono::seconds kExpiry{8};
  static constexpr std::chrono::seconds kSweepEvery{4};

  // sizes as CheckGeckoSizes left them; clock for the tests (default: steady).
  Gecko(std::string_view password, GeckoSizes sizes, Clock clock = {});

  // The datagrams of one QUIC packet, back to back in buf with their
  // lengths in lens (both cleared first); none for an empty packet.
  void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens);
  // One datagram from source: the packet it is or completes, in out (cut
  // to out's size; out may be the datagram's own buffer), or 0 when there
  // is nothing to hand up yet (a chunk, or a datagram dropped).
  size_t Decode(std::span<const uint8_t> datagram, std::string_view source, std::span<uint8_t> out);
  // The same from an address, named only for a chunk (the common packet
  // builds no text).
  size_t Decode(std::span<const uint8_t> datagram, const AddrPort& source, std::span<uint8_t> out);

  // Messages being reassembled (tests).
  size_t Pending() const;

 private:
  struct Entry {
    std::vector<std::vector<uint8_t>> slots;
    std::vector<bool> got;
    size_t filled = 0;
    size_t total = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  using Key = std::pair<std::string, uint8_t>;
  std::chrono::steady_clock::time_point Now() const;
  size_t DecodeFrom(std::span<const uint8_t> datagram, const std::function<std::string()>& source,
                    std::span<uint8_t> out);
  // The message a chunk completes, empty otherwise.
  std::vector<uint8_t> Accept(std::string_view source, uint8_t id, size_t index, size_t total,
                              std::span<const uint8_t> data);
  void Remove(std::map<Key, Entry>::iterator it);

  Salamander salamander_;
  GeckoSizes sizes_;
  Clock clock_;
  std::atomic<uint32_t> counter_{0};
  mutable std::mutex mu_;
  std::map<Key, Entry> table_;
  std::unordered_map<std::string, size_t> perSource_;
  std::chrono::steady_clock::time_point lastSweep_;
};

}  // namespace krav::transport::hysteria2
