// auth_aes128_md5 / auth_aes128_sha1: a user id and key, an AES-sealed
// identity block in the first packet, and every later packet tagged under
// the user key and a packet counter.
#include "transport/ssr/protocol.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace krav::transport::ssr::protocol {

namespace {

// The salt doubles as the protocol's name and feeds both the user-data parsing and the sealed
// block, so it has to match the hash chosen by sha1.
struct variant {
  std::string_view salt;
  bool sha1 = false;
};

// The variant's HMAC, cut to n bytes.
void mac(const variant& v, std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* out, size_t n) {
  // n must not exceed the digest, which is 20 bytes for SHA-1 and 16 for MD5; the callers here ask
  // for 2, 4 or 6.
  if (v.sha1) {
    auto h = tools::HmacSHA1(key, data);
    std::memcpy(out, h.data(), n);
  } else {
    auto h = tools::HmacMD5(key, data);
    std::memcpy(out, h.data(), n);
  }
}

Bytes md5Of(std::string_view s) {
  auto d = tools::MD5Sum(tools::AsBytes(s));
  return Bytes(d.begin(), d.end());
}
Bytes sha1Of(std::string_view s) {
  auto d = tools::SHA1Sum(tools::AsBytes(s));
  return Bytes(d.begin(), d.end());
}

// One instance serves every connection of a protocol object, so the ids from auth are drawn from
// one common source.
struct shared {
  Base base;
  variant v;
  UserData user;
  AuthData auth;
};

// The stream codec of one connection. The two directions are independent: Encode counts packets in
// packID_ and Decode in recvID_, both from 1. Since the counter is part of the MAC key, packets
// have to be handled in order and exactly once, or every later tag fails.
class aesCodec final : public Codec {
 public:
  aesCodec(std::shared_ptr<shared> s, AuthID id, Bytes iv) : s_(std::move(s)), id_(id), iv_(std::move(iv)) {}

  Status Encode(Bytes& out, std::span<const uint8_t> data) override {
    // Taken before the head is cut off, because padLen decides by the size of the whole write and
    // not by that of a chunk.
    size_t full = data.size();
    if (!headerSent_) {
      size_t n = GetDataLength(data, *s_->base.Rand);
      if (n > 0) authPacket(out, data.first(n));
      data = data.subspan(n);
      headerSent_ = true;
    }
    while (!data.empty()) {
      // Keeps a packet within the 8191 bytes Decode accepts: 8100 of data get at most 31 of
      // padding, and with 9 fixed bytes that makes 8140.
      size_t n = std::min<size_t>(8100, data.size());
      dataPacket(out, data.first(n), full);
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
    size_t off = 0;
    // Four bytes or fewer stay in the buffer until more arrive.
    while (in.size() - off > 4) {
      const uint8_t* p = in.data() + off;
      // The counter moves on only after a packet has passed its checks, so one that is still
      // incomplete is tried again under the same key on the next call.
      Bytes key = tools::WithCounter(s_->user.key, recvID_);
      uint8_t tag[4];
      mac(s_->v, key, std::span<const uint8_t>(p, 2), tag, 2);
      if (CRYPTO_memcmp(tag, p + 2, 2) != 0) {
        in.clear();
        return Error::New("auth_aes128 decode data wrong mac");
      }
      size_t L = size_t(p[0]) | size_t(p[1]) << 8;
      // The lower bound keeps p[5] and p[6], read further down for the long padding field, inside
      // the packet.
      if (L < 7 || L > 8191) {
        raw_ = true;
        in.clear();
        return Error::New("auth_aes128 decode data wrong length");
      }
      if (in.size() - off < L) break;
      mac(s_->v, key, std::span<const uint8_t>(p, L - 4), tag, 4);
      if (CRYPTO_memcmp(tag, p + L - 4, 4) != 0) {
        raw_ = true;
        in.clear();
        return Error::New("auth_aes128 decode data wrong checksum");
      }
      ++recvID_;
      // The padding field counts itself. A value of 1 means no padding and data at offset 5; 255
      // says that the next two bytes hold the count, so ff cb 00 is 203 and the data starts at
      // 207, after 3 field bytes and 200 of padding.
      size_t start = 4 + (p[4] < 255 ? p[4] : (size_t(p[5]) | size_t(p[6]) << 8));
      // A padding field past the tag: never read outside the packet.
      if (start > L - 4) {
        raw_ = true;
        in.clear();
        return Error::New("auth_aes128 decode data wrong length");
      }
      out.insert(out.end(), p + start, p + L - 4);
      off += L;
    }
    // Only whole packets are counted in off, so a partial one moves to the front and waits.
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }

 private:
  // Builds the opening packet: a random byte with a 6-byte tag, the user id and sealed block with
  // a 4-byte tag, random padding, the first data, and a 4-byte tag over it all. The first two tags
  // use the IV plus the server key, which ties them to this connection; the last uses the user
  // key.
  void authPacket(Bytes& out, std::span<const uint8_t> head) {
    auto& rnd = *s_->base.Rand;
    size_t start = out.size();
    size_t n = head.size();
    size_t p = n <= 400 ? rnd.Intn(1024) : rnd.Intn(512);
    Bytes macKey = iv_;
    macKey.insert(macKey.end(), s_->base.Key.begin(), s_->base.Key.end());
    uint8_t check[7];
    check[0] = uint8_t(rnd.Intn(256));
    mac(s_->v, macKey, std::span<const uint8_t>(check, 1), check + 1, 6);
    out.insert(out.end(), check, check + 7);
    size_t uidAt = out.size();
    out.insert(out.end(), s_->user.id.begin(), s_->user.id.end());
    // 35 is the fixed part: 7 check bytes, 20 for the id and sealed block, and two 4-byte tags.
    // With 100 bytes of data and 50 of padding the announced length is 185.
    PutEncryptedData(out, s_->user.key, s_->v.salt, uint16_t(n + p + 35), uint16_t(p), id_, rnd);
    uint8_t tag[4];
    mac(s_->v, macKey, std::span<const uint8_t>(out.data() + uidAt, 20), tag, 4);
    out.insert(out.end(), tag, tag + 4);
    size_t at = out.size();
    out.resize(at + p);
    rnd.Fill(std::span<uint8_t>(out.data() + at, p));
    out.insert(out.end(), head.begin(), head.end());
    // Counted from start because out may already hold earlier output, which must not enter the
    // tag.
    mac(s_->v, s_->user.key, std::span<const uint8_t>(out.data() + start, out.size() - start), tag, 4);
    out.insert(out.end(), tag, tag + 4);
  }

  size_t padLen(size_t n, size_t full) {
    auto& rnd = *s_->base.Rand;
    // The clamp to zero keeps a large overhead from turning into a huge unsigned limit. Returning
    // at 1451 also means the last draw below never gets a range of zero.
    if (full >= size_t(std::max(0, 32768 - s_->base.Overhead)) || n == 1451) return 0;
    // The trapezoid draw with its shape of -0.3 is a uniform one.
    auto trapezoid = [&](size_t m) { return size_t(double(m) * rnd.Float64()); };
    // Padding fills towards a size without reaching it: 2000 bytes draw from below 911, and 1000
    // bytes from below 451. From 2911 bytes on it is at most 31.
    if (n > 1451) return n < 2911 ? trapezoid(2911 - n) : size_t(rnd.Intn(32));
    size_t c = 1451 - n;
    if (n <= 900) return trapezoid(c);
    return size_t(rnd.Intn(c));
  }

  void dataPacket(Bytes& out, std::span<const uint8_t> chunk, size_t full) {
    auto& rnd = *s_->base.Rand;
    size_t start = out.size();
    size_t n = chunk.size();
    size_t p = padLen(n, full);
    // Both tags of the packet use this one key; the increment afterwards prepares the next packet,
    // so the first is sent under 1.
    Bytes key = tools::WithCounter(s_->user.key, packID_++);
    // The fixed bytes are length 2, its tag 2, padding field 1 and final tag 4, with 2 more for
    // the long field. 1000 bytes with 200 of padding make 1211, written low byte first as bb 04.
    size_t L = p < 128 ? n + p + 9 : n + p + 11;
    out.push_back(uint8_t(L));
    out.push_back(uint8_t(L >> 8));
    uint8_t tag[4];
    mac(s_->v, key, std::span<const uint8_t>(out.data() + start, 2), tag, 2);
    out.insert(out.end(), tag, tag + 2);
    if (p < 128) {
      out.push_back(uint8_t(p + 1));
    } else {
      // The short field goes up to 128 only, so 255 can mark the long form without doubt.
      out.push_back(0xff);
      out.push_back(uint8_t(p + 3));
      out.push_back(uint8_t((p + 3) >> 8));
    }
    size_t at = out.size();
    out.resize(at + p);
    rnd.Fill(std::span<uint8_t>(out.data() + at, p));
    out.insert(out.end(), chunk.begin(), chunk.end());
    mac(s_->v, key, std::span<const uint8_t>(out.data() + start, out.size() - start), tag, 4);
    out.insert(out.end(), tag, tag + 4);
  }

  std::shared_ptr<shared> s_;
  AuthID id_;
  Bytes iv_;
  bool headerSent_ = false, raw_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

class aesPacketCodec final : public PacketCodec {
 public:
  explicit aesPacketCodec(std::shared_ptr<shared> s) : s_(std::move(s)) {}

  // Appends the data, the user id and a 4-byte tag over both. There is no counter, so datagrams
  // may be lost or reordered.
  Status EncodePacket(Bytes& out, std::span<const uint8_t> d) override {
    size_t start = out.size();
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), s_->user.id.begin(), s_->user.id.end());
    uint8_t tag[4];
    mac(s_->v, s_->user.key, std::span<const uint8_t>(out.data() + start, out.size() - start), tag, 4);
    out.insert(out.end(), tag, tag + 4);
    return Status();
  }

  // The result is a view into d, valid only as long as the caller's buffer; a datagram of just a
  // matching tag gives an empty one.
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> d) override {
    if (d.size() < 4) return Error::New("auth_aes128 decode data wrong length");
    uint8_t tag[4];
    // The server tags its datagrams with the plug-in key, not the user key.
    mac(s_->v, s_->base.Key, d.first(d.size() - 4), tag, 4);
    if (CRYPTO_memcmp(tag, d.data() + d.size() - 4, 4) != 0) return Error::New("auth_aes128 decode data wrong checksum");
    return d.first(d.size() - 4);
  }

 private:
  std::shared_ptr<shared> s_;
};

class authAES128 final : public Protocol {
 public:
  explicit authAES128(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<aesCodec>(s_, s_->auth.Next(*s_->base.Rand), std::move(iv));
  }
  std::unique_ptr<PacketCodec> NewPacketCodec() const override { return std::make_unique<aesPacketCodec>(s_); }

 private:
  std::shared_ptr<shared> s_;
};

}  // namespace

ProtocolPtr NewAuthAES128(Base base, bool sha1) {
  auto s = std::make_shared<shared>();
  s->base = std::move(base);
  if (!s->base.Rand) s->base.Rand = tools::SystemRandom();
  s->v = sha1 ? variant{"auth_aes128_sha1", true} : variant{"auth_aes128_md5", false};
  // Needs base and the salt set above. The hash function handed over is the one that matches the
  // variant.
  s->user = ParseUserData(s->base, s->v.salt, sha1 ? &sha1Of : &md5Of);
  return std::make_shared<authAES128>(std::move(s));
}

}  // namespace krav::transport::ssr::protocol
