#include "transport/hysteria/obfs.hpp"


#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>
#include <vector>

namespace krav::transport::hysteria {

namespace {

// XOR undoes itself, so sending and receiving share this one routine. Both sides of each word are
// loaded by memcpy, which permits unaligned buffers and makes the result independent of byte
// order.
void XPlusXor(const uint8_t* in, uint8_t* out, size_t n, const uint8_t key[32]) {
  uint64_t k[4];
  std::memcpy(k, key, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, in + i, 32);
    w[0] ^= k[0];
    w[1] ^= k[1];
    w[2] ^= k[2];
    w[3] ^= k[3];
    std::memcpy(out + i, w, 32);
  }
  // The blocks leave i at a multiple of 32, so the key restarts at its first byte: for n = 70 the
  // loop above covers 0..63 and bytes 64..69 use key[0..5].
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 31];
}

}  // namespace

void XPlusObfuscator::Digest(const uint8_t* salt, uint8_t out[32]) const {
  // key || salt assembled per call: the obfuscator is shared by readers
  // and writers of several sockets.
  constexpr size_t kStack = 256;
  // Keys of up to 240 bytes avoid a heap allocation on this per-datagram path; longer ones take
  // the vector below and hash the same byte sequence.
  if (key_.size() + kSaltSize <= kStack) {
    uint8_t buf[kStack];
    std::memcpy(buf, key_.data(), key_.size());
    std::memcpy(buf + key_.size(), salt, kSaltSize);
    SHA256(buf, key_.size() + kSaltSize, out);
    return;
  }
  std::vector<uint8_t> buf(key_.begin(), key_.end());
  buf.insert(buf.end(), salt, salt + kSaltSize);
  SHA256(buf.data(), buf.size(), out);
}

size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltSize> salt,
                                          std::span<uint8_t> out) const {
  // A short buffer is refused before anything is written: 100 input bytes need 116.
  if (out.size() < in.size() + kSaltSize) return 0;
  uint8_t d[32];
  Digest(salt.data(), d);
  std::memmove(out.data(), salt.data(), kSaltSize);
  XPlusXor(in.data(), out.data() + kSaltSize, in.size(), d);
  return in.size() + kSaltSize;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  uint8_t salt[kSaltSize];
  hysteria2::RandomBytes(salt);
  return ObfuscateWithSalt(in, std::span<const uint8_t, kSaltSize>(salt, kSaltSize), out);
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  // Keeps the subtraction from wrapping and drops a datagram that carries a salt but no payload;
  // 17 bytes is the shortest accepted, giving n = 1.
  if (in.size() <= kSaltSize) return 0;
  size_t n = in.size() - kSaltSize;
  if (out.size() < n) return 0;
  uint8_t d[32];
  Digest(in.data(), d);
  XPlusXor(in.data() + kSaltSize, out.data(), n, d);
  return n;
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  size_t n = std::min(in.size(), out.size());
  // An empty span may hold a null pointer, which memmove must not be given even for zero bytes.
  if (n) std::memmove(out.data(), in.data(), n);
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

// Only bytes 2..5 vary, with sn big-endian: 0x01020304 gives 01 02 03 04. The two bytes before and
// seven after are constant, 13 in total.
void PutWeChatHeader(uint32_t sn, std::span<uint8_t, kWeChatHeaderSize> out) {
  out[0] = 0xA1;
  out[1] = 0x08;
  out[2] = uint8_t(sn >> 24);
  out[3] = uint8_t(sn >> 16);
  out[4] = uint8_t(sn >> 8);
  out[5] = uint8_t(sn);
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  std::memcpy(out.data() + 6, kTail, sizeof kTail);
}

namespace {

// Room for the largest wire datagram of any disguise.
constexpr size_t kHyMaxOverhead = kWeChatHeaderSize + XPlusObfuscator::kSaltSize;

class XPlusPacketObfs final : public hysteria2::PacketObfs {
 public:
  explicit XPlusPacketObfs(ObfuscatorPtr o) : o_(std::move(o)) {}
  void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    // Sized for the worst case, then cut to what was written: a 1200-byte packet gets 1229 bytes,
    // of which XPlus keeps 1216.
    buf.resize(packet.size() + kHyMaxOverhead);
    lens.assign(1, o_->Obfuscate(packet, buf));
    buf.resize(lens[0]);
  }
  // Appends behind datagrams already in buf, while lens gains this datagram's own length, so a
  // reader finds the boundaries by summing. packet must not point into buf, because the resize may
  // move the storage.
  void EncodeAppend(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    size_t at = buf.size();
    buf.resize(at + packet.size() + kHyMaxOverhead);
    size_t m = o_->Obfuscate(packet, std::span(buf).subspan(at));
    buf.resize(at + m);
    lens.push_back(m);
  }
  size_t Decode(std::span<const uint8_t> datagram, const AddrPort&, std::span<uint8_t> out) override {
    return o_->Deobfuscate(datagram, out);
  }

 private:
  ObfuscatorPtr o_;
};

class WeChatPacketObfs final : public hysteria2::PacketObfs {
 public:
  WeChatPacketObfs(ObfuscatorPtr o, uint32_t sn) : o_(std::move(o)), sn_(sn) {}
  void Encode(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    buf.clear();
    lens.clear();
    EncodeAppend(packet, buf, lens);
  }
  void EncodeAppend(std::span<const uint8_t> packet, std::vector<uint8_t>& buf, std::vector<size_t>& lens) override {
    size_t at = buf.size();
    buf.resize(at + packet.size() + kHyMaxOverhead);
    // Relaxed order is enough: concurrent senders need distinct numbers, and no other data is
    // published through the counter. After 2^32 - 1 it wraps to 0.
    PutWeChatHeader(sn_.fetch_add(1, std::memory_order_relaxed),
                    std::span<uint8_t, kWeChatHeaderSize>(buf.data() + at, kWeChatHeaderSize));
    size_t m = o_->Obfuscate(packet, std::span(buf).subspan(at + kWeChatHeaderSize));
    buf.resize(at + kWeChatHeaderSize + m);
    lens.push_back(kWeChatHeaderSize + m);
  }
  size_t Decode(std::span<const uint8_t> datagram, const AddrPort&, std::span<uint8_t> out) override {
    // Without this check subspan would be given an offset past the end of a short datagram.
    if (datagram.size() <= kWeChatHeaderSize) return 0;
    return o_->Deobfuscate(datagram.subspan(kWeChatHeaderSize), out);
  }

 private:
  ObfuscatorPtr o_;
  std::atomic<uint32_t> sn_;
};

}  // namespace

// obfs must not be null: it is dereferenced for each packet, with no copying fallback here.
hysteria2::PacketObfsPtr NewXPlusPacketObfs(ObfuscatorPtr obfs) {
  return std::make_shared<XPlusPacketObfs>(std::move(obfs));
}

hysteria2::PacketObfsPtr NewWeChatPacketObfs(ObfuscatorPtr obfs, int64_t firstSn) {
  if (!obfs) obfs = std::make_shared<DummyObfuscator>();
  // The signed 64-bit parameter leaves room for every 32-bit start value, 0 included, while
  // negatives mean "pick one".
  uint32_t sn = firstSn >= 0 ? uint32_t(firstSn) : randombytes_uniform(65536);
  return std::make_shared<WeChatPacketObfs>(std::move(obfs), sn);
}

}  // namespace krav::transport::hysteria
