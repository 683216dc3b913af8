// auth_chain_a / auth_chain_b: every packet's HMAC-MD5 masks the next
// packet's length and seeds the generator that picks its padding and where
// the data sits in it; the payload is RC4 under a key bound to the
// connection. The two differ only in the padding rule.
#include "transport/ssr/protocol.hpp"

#include "transport/shadowsocks/crypto.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace krav::transport::ssr::protocol {

namespace {

using Hash = std::array<uint8_t, 16>;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Longer data gets less padding: 1000 bytes get at most 126, 100 bytes at most 1020. Exactly one
// number is drawn whichever band applies, which keeps the generator in step with the peer's.
uint64_t bandPadding(size_t n, tools::XorShift128Plus& g) {
  uint64_t v = g.Next();
  if (n > 1300) return v % 31;
  if (n > 900) return v % 127;
  if (n > 400) return v % 521;
  return v % 1021;
}

// The hash m differs per connection or datagram, so each gets its own key stream although the user
// key stays the same.
std::unique_ptr<shadowsocks::Rc4> rc4For(std::span<const uint8_t> userKey, std::span<const uint8_t> m) {
  auto k = shadowsocks::Kdf(Base64(userKey) + Base64(m), 16);
  return std::make_unique<shadowsocks::Rc4>(k);
}

struct chainShared {
  Base base;
  bool b = false;
  std::string_view salt;
  UserData user;
  AuthData auth;
  ChainBLists lists;  // auth_chain_b: the same on every connection
};

// The stream codec of one connection. Each direction has its own hash, generator, counter and RC4
// stream, and each packet's hash is needed to read the next one. Packets must therefore pass
// through in order, once each, and the sequence of draws from a generator has to mirror the
// peer's.
class chainCodec final : public Codec {
 public:
  chainCodec(std::shared_ptr<chainShared> s, AuthID id, Bytes iv) : s_(std::move(s)), id_(id), iv_(std::move(iv)) {
    // The counter value does not matter here: this only lays out the four trailing bytes that
    // setCounter overwrites before each use.
    packKey_ = tools::WithCounter(s_->user.key, 0);
    recvKey_ = packKey_;
  }

  Status Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!headerSent_) {
      size_t n = GetDataLength(data, *s_->base.Rand);
      // Must come before the first data packet, which needs the hash and cipher set up here. Both
      // go out even when there is no data yet.
      authPacket(out);
      dataPacket(out, data.first(n));
      data = data.subspan(n);
      headerSent_ = true;
    }
    while (!data.empty()) {
      // Chunks of this size get no padding under either rule, so a full one is 2804 bytes on the
      // wire, well below Decode's limit.
      size_t n = std::min<size_t>(2800, data.size());
      dataPacket(out, data.first(n));
      data = data.subspan(n);
    }
    return Status();
  }

  Status Decode(Bytes& out, Bytes& in) override {
    if (raw_) {
      out.insert(out.end(), in.begin(), in.end());
      in.clear();
      return Status();
    }
    // The hashes and the RC4 streams come with the first Encode.
    if (!headerSent_) {
      in.clear();
      return Error::New("auth_chain decode data wrong length");
    }
    size_t off = 0;
    while (in.size() - off > 4) {
      const uint8_t* p = in.data() + off;
      size_t d = le16(p) ^ le16(serverHash_.data() + 14);
      // Padding reseeds the generator from the hash and length whenever it draws. A packet that is
      // still incomplete can thus be measured again on the next call with the same result.
      uint64_t r = padding(d, serverHash_, serverGen_);
      uint64_t L = d + r;
      // Checked before waiting for the body, so a garbled length fails at once instead of stalling
      // for bytes that may not come.
      if (L >= 4096) {
        raw_ = true;
        in.clear();
        return Error::New("auth_chain decode data wrong length");
      }
      // The 4 are two length bytes in front and two hash bytes behind.
      if (in.size() - off < L + 4) break;
      setCounter(recvKey_, recvID_);
      auto h = tools::HmacMD5(recvKey_, std::span<const uint8_t>(p, L + 2));
      if (CRYPTO_memcmp(h.data(), p + L + 2, 2) != 0) {
        raw_ = true;
        in.clear();
        return Error::New("auth_chain decode data wrong checksum");
      }
      // The whole hash is kept although only two bytes of it travel; its last two unmask the next
      // length. It may change only now, after the check, as an incomplete packet still needs the
      // old one.
      serverHash_ = h;
      size_t start = 2;
      // Draws the next number after the padding's, in the same order as dataPacket, and like there
      // only when both data and padding exist.
      if (d > 0 && r > 0) start += ChainStart(r, serverGen_);
      size_t drop = recvID_ == 1 ? 2 : 0;
      // The first packet opens with two bytes to drop: fewer is no packet.
      if (d < drop) {
        raw_ = true;
        in.clear();
        return Error::New("auth_chain decode data wrong length");
      }
      size_t at = out.size();
      out.insert(out.end(), p + start, p + start + d);
      // The two leading bytes of the first packet are decrypted as well, since they take up key
      // stream, and only then erased.
      decrypter_->XOR(out.data() + at, d);
      out.erase(out.begin() + long(at), out.begin() + long(at + drop));
      ++recvID_;
      off += L + 4;
    }
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }

 private:
  uint64_t padding(size_t n, const Hash& h, tools::XorShift128Plus& g) const {
    if (s_->b) return ChainBPadding(n, h, g, s_->lists, s_->base.Overhead);
    return ChainAPadding(n, h, g);
  }

  // Sends 4 random bytes, 8 bytes of their hash, the masked user id, the sealed block and 4 bytes
  // of a second hash. The first hash starts the sending chain and the second the receiving one.
  void authPacket(Bytes& out) {
    auto& rnd = *s_->base.Rand;
    Bytes macKey = iv_;
    macKey.insert(macKey.end(), s_->base.Key.begin(), s_->base.Key.end());
    uint8_t head[4];
    rnd.Fill(head);
    out.insert(out.end(), head, head + 4);
    clientHash_ = tools::HmacMD5(macKey, head);
    // Both directions start from the same key but need separate objects, as each advances its own
    // stream position.
    encrypter_ = rc4For(s_->user.key, clientHash_);
    decrypter_ = rc4For(s_->user.key, clientHash_);
    out.insert(out.end(), clientHash_.begin(), clientHash_.begin() + 8);
    size_t at = out.size();
    // Hash bytes 8 to 11 mask the id. They are not among the eight sent in the clear; the peer has
    // to compute them.
    tools::PutLE32(out, le32(s_->user.id.data()) ^ le32(clientHash_.data() + 8));
    PutEncryptedData(out, s_->user.key, s_->salt, uint16_t(s_->base.Overhead), 0, id_, rnd);
    serverHash_ = tools::HmacMD5(s_->user.key, std::span<const uint8_t>(out.data() + at, 20));
    out.insert(out.end(), serverHash_.begin(), serverHash_.begin() + 4);
  }

  void dataPacket(Bytes& out, std::span<const uint8_t> chunk) {
    auto& rnd = *s_->base.Rand;
    size_t start = out.size();
    size_t n = chunk.size();
    // The key must carry this packet's number before the closing hash is taken.
    setCounter(packKey_, packID_++);
    // XOR with the last two hash bytes hides the length: 300 is 0x012c, and under a mask of 0x5a3c
    // it goes out as 0x5b10. The same XOR on the other side restores 300.
    uint16_t len = uint16_t(n) ^ le16(clientHash_.data() + 14);
    out.push_back(uint8_t(len));
    out.push_back(uint8_t(len >> 8));
    // Has to run before clientHash_ is replaced at the end, as the receiver derives the padding
    // from the previous hash too.
    uint64_t r = padding(n, clientHash_, clientGen_);
    auto random = [&](size_t k) {
      size_t at = out.size();
      out.resize(at + k);
      rnd.Fill(std::span<uint8_t>(out.data() + at, k));
    };
    auto data = [&] {
      size_t at = out.size();
      out.insert(out.end(), chunk.begin(), chunk.end());
      encrypter_->XOR(out.data() + at, n);
    };
    if (n == 0) {
      random(r);
    } else if (r == 0) {
      data();
    } else {
      // With 100 of padding and a start of 30, the packet holds 30 random bytes, the data, then 70
      // more. The start is below r, so the remainder cannot go negative.
      uint64_t s = ChainStart(r, clientGen_);
      random(s);
      data();
      random(r - s);
    }
    clientHash_ = tools::HmacMD5(packKey_, std::span<const uint8_t>(out.data() + start, out.size() - start));
    out.insert(out.end(), clientHash_.begin(), clientHash_.begin() + 2);
  }

  // The user key followed by a packet counter, the counter rewritten in place.
  void setCounter(Bytes& key, uint32_t n) const {
    // Little-endian in the last four bytes: 258 becomes 02 01 00 00.
    uint8_t* p = key.data() + key.size() - 4;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(n >> (8 * i));
  }

  std::shared_ptr<chainShared> s_;
  AuthID id_;
  Bytes iv_, packKey_, recvKey_;
  bool headerSent_ = false, raw_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
  Hash clientHash_{}, serverHash_{};
  std::unique_ptr<shadowsocks::Rc4> encrypter_, decrypter_;
  tools::XorShift128Plus clientGen_, serverGen_;
};

class chainPacketCodec final : public PacketCodec {
 public:
  explicit chainPacketCodec(std::shared_ptr<chainShared> s) : s_(std::move(s)) {}

  // Appends the encrypted data, up to 126 bytes of padding, 3 random bytes, the masked id and one
  // check byte. The hash of the 3 random bytes picks the padding, the RC4 key and the mask, so
  // each datagram can be read alone. 100 bytes with 20 of padding make 128.
  Status EncodePacket(Bytes& out, std::span<const uint8_t> d) override {
    auto& rnd = *s_->base.Rand;
    uint8_t a[3];
    rnd.Fill(a);
    auto m = tools::HmacMD5(s_->base.Key, a);
    clientGen_.InitFromBin(m);
    size_t r = size_t(clientGen_.Next() % 127);
    size_t start = out.size();
    out.insert(out.end(), d.begin(), d.end());
    rc4For(s_->user.key, m)->XOR(out.data() + start, d.size());
    size_t at = out.size();
    out.resize(at + r);
    rnd.Fill(std::span<uint8_t>(out.data() + at, r));
    out.insert(out.end(), a, a + 3);
    tools::PutLE32(out, le32(s_->user.id.data()) ^ le32(m.data()));
    auto check = tools::HmacMD5(s_->user.key, std::span<const uint8_t>(out.data() + start, out.size() - start));
    out.push_back(check[0]);
    return Status();
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> d) override {
    if (d.size() < 9) return Error::New("auth_chain decode data wrong length");
    auto check = tools::HmacMD5(s_->user.key, d.first(d.size() - 1));
    if (check[0] != d.back()) return Error::New("auth_chain decode data wrong checksum");
    // The seven bytes before the check byte seed the padding length and the RC4 key, so both are
    // known before the payload is touched.
    auto m = tools::HmacMD5(s_->base.Key, d.subspan(d.size() - 8, 7));
    serverGen_.InitFromBin(m);
    size_t r = size_t(serverGen_.Next() % 127);
    // Shorter than its padding: never read outside the datagram.
    if (d.size() < 8 + r) return Error::New("auth_chain decode data wrong length");
    auto payload = d.first(d.size() - 8 - r);
    // Decrypts in place; the returned view points into the caller's datagram.
    rc4For(s_->user.key, m)->XOR(payload.data(), payload.size());
    return payload;
  }

 private:
  std::shared_ptr<chainShared> s_;
  tools::XorShift128Plus clientGen_, serverGen_;
};

class authChain final : public Protocol {
 public:
  explicit authChain(std::shared_ptr<chainShared> s) : s_(std::move(s)) {}
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<chainCodec>(s_, s_->auth.Next(*s_->base.Rand), std::move(iv));
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<chainPacketCodec>(s_); }

 private:
  std::shared_ptr<chainShared> s_;
};

}  // namespace

// r must not be zero, which callers ensure by skipping the call when there is no padding. The
// result is below r and uses up one number of an already seeded generator.
uint64_t ChainStart(uint64_t r, tools::XorShift128Plus& g) { return (g.Next() % 8589934609ULL) % r; }

uint64_t ChainAPadding(size_t n, std::span<const uint8_t, 16> h, tools::XorShift128Plus& g) {
  // Returns without seeding g, which is harmless because a padding of zero means no start is drawn
  // from it.
  if (n > 1440) return 0;
  Hash seed;
  std::memcpy(seed.data(), h.data(), 16);
  g.InitFromBinAndLength(seed, n);
  return bandPadding(n, g);
}

// Derives both size lists from the key alone, so two ends with the same key get the same lists.
// The order of draws matters: a list's count comes first, then its entries. That gives 4 to 11
// sizes in the first list and 8 to 23 in the second.
ChainBLists ChainBSizeLists(std::span<const uint8_t> key) {
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  ChainBLists out;
  auto fill = [&](std::vector<uint16_t>& list, uint64_t count) {
    // The chained remainders keep sizes below 1440 and favour small ones: 1500 and 2100 both end
    // up as 60.
    for (uint64_t i = 0; i < count; ++i) list.push_back(uint16_t(g.Next() % 2340 % 2040 % 1440));
    std::sort(list.begin(), list.end());
  };
  fill(out.list1, g.Next() % 8 + 4);
  fill(out.list2, g.Next() % 16 + 8);
  return out;
}

uint64_t ChainBPadding(size_t n, std::span<const uint8_t, 16> h, tools::XorShift128Plus& g, const ChainBLists& lists,
                       int overhead) {
  if (n >= 1440) return 0;
  Hash seed;
  std::memcpy(seed.data(), h.data(), 16);
  g.InitFromBinAndLength(seed, n);
  size_t want = n + size_t(overhead);
  const auto& l1 = lists.list1;
  // Finds the first listed size that fits, then moves on by a random step. With sizes 200, 500,
  // 900, 1300 and want 450, p1 is 1; a step of 2 picks 1300 and pads by 850, while a step of 3
  // runs off the end and falls to the second list. The list being sorted, a chosen size is never
  // below want.
  size_t p1 = size_t(std::lower_bound(l1.begin(), l1.end(), want) - l1.begin());
  uint64_t f1 = p1 + g.Next() % l1.size();
  if (f1 < l1.size()) return l1[f1] - want;
  const auto& l2 = lists.list2;
  size_t p2 = size_t(std::lower_bound(l2.begin(), l2.end(), want) - l2.begin());
  uint64_t f2 = p2 + g.Next() % l2.size();
  if (f2 < l2.size()) return l2[f2] - want;
  // f2 is at most p2 plus the list size minus one, so only that single largest draw goes on to the
  // band rule; the others past the end mean no padding.
  if (f2 < p2 + l2.size() - 1) return 0;
  return bandPadding(n, g);
}

ProtocolPtr NewAuthChain(Base base, bool b) {
  auto s = std::make_shared<chainShared>();
  s->base = std::move(base);
  if (!s->base.Rand) s->base.Rand = tools::SystemRandom();
  s->b = b;
  s->salt = b ? "auth_chain_b" : "auth_chain_a";
  s->user = ParseUserData(s->base, s->salt, nullptr);
  // Only the b variant reads the lists, and its padding rule divides by their sizes, so they must
  // be filled before a codec is made.
  if (b) s->lists = ChainBSizeLists(s->base.Key);
  return std::make_shared<authChain>(std::move(s));
}

}  // namespace krav::transport::ssr::protocol
