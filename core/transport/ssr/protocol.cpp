/*
 * Implements the auth_sha1_v4 framing and the helpers for client identity, user keys and
 * first-packet sizing, and picks a plug-in by name. Each auth_sha1_v4 codec takes a fresh AuthID
 * from its plug-in's shared AuthData, then turns plaintext into one authentication packet followed
 * by data packets, and checks and strips data packets on the way back. PickProtocol fills in the
 * random source before building a plug-in, and the code here dereferences it without a check.
 */
#include "transport/ssr/protocol.hpp"

#include "common/log/log.hpp"
#include "transport/shadowsocks/crypto.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <cstring>

namespace krav::transport::ssr::protocol {

namespace {

class origin final : public Protocol {
 public:
  // The null codec makes Protocol::StreamConn hand back the connection unwrapped.
  std::unique_ptr<Codec> NewCodec(Bytes) const override { return nullptr; }
};

// auth_sha1_v4: CRC-32 over the length, Adler-32 over every packet, a
// SHA-1 tag on the first.
class authSHA1V4Codec final : public Codec {
 public:
  authSHA1V4Codec(std::shared_ptr<const Base> base, AuthID id, Bytes iv)
      : base_(std::move(base)), id_(id), iv_(std::move(iv)) {}

  // Appends to out. The first call sends the authentication packet even for empty data, carrying
  // the leading GetDataLength bytes; the rest follows as data packets.
  Status Encode(Bytes& out, std::span<const uint8_t> data) override {
    auto& rnd = *base_->Rand;
    if (!headerSent_) {
      size_t n = GetDataLength(data, rnd);
      authPacket(out, data.first(n));
      data = data.subspan(n);
      headerSent_ = true;
    }
    while (!data.empty()) {
      // A full chunk of 8100 gets no padding, so its packet is 8109 bytes long, under the 8191
      // limit that Decode applies to lengths.
      size_t n = std::min<size_t>(8100, data.size());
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
    // Walks whole packets by offset and erases them together at the end, so an incomplete last
    // packet stays in in for the next call.
    size_t off = 0;
    while (in.size() - off >= 5) {
      const uint8_t* p = in.data() + off;
      // The low 16 bits of the CRC over the two length bytes vouch for the length before it is
      // used.
      uint32_t crc = crc32(0, p, 2) & 0xffff;
      if (crc != (uint32_t(p[2]) | uint32_t(p[3]) << 8)) {
        in.clear();
        return Error::New("auth_sha1_v4 decode data wrong crc32");
      }
      size_t L = size_t(p[0]) << 8 | p[1];
      // At least 7 bytes also keeps the reads of p[4] to p[6] below inside the packet.
      if (L < 7 || L > 8191) {
        raw_ = true;
        in.clear();
        return Error::New("auth_sha1_v4 decode data wrong length");
      }
      if (in.size() - off < L) break;
      // The checksum covers everything before its own four bytes, padding included.
      uint32_t adler = adler32(1, p, uInt(L - 4));
      uint32_t got = uint32_t(p[L - 4]) | uint32_t(p[L - 3]) << 8 | uint32_t(p[L - 2]) << 16 | uint32_t(p[L - 1]) << 24;
      if (adler != got) {
        raw_ = true;
        in.clear();
        return Error::New("auth_sha1_v4 decode data wrong adler32");
      }
      // The padding field counts its own length bytes, so adding it to the 4-byte header lands on
      // the payload. A first byte of 255 marks the three-byte form.
      size_t start = 4 + (p[4] < 255 ? p[4] : (size_t(p[5]) << 8 | p[6]));
      // A padding field past the checksum: never read outside the packet.
      if (start > L - 4) {
        raw_ = true;
        in.clear();
        return Error::New("auth_sha1_v4 decode data wrong length");
      }
      out.insert(out.end(), p + start, p + L - 4);
      off += L;
    }
    in.erase(in.begin(), in.begin() + long(off));
    return Status();
  }

 private:
  // Smaller packets draw from a wider range of padding, and those above 1200 bytes get none.
  size_t padLen(size_t s) {
    auto& rnd = *base_->Rand;
    if (s > 1200) return 0;
    if (s <= 400) return rnd.Intn(512);
    return rnd.Intn(256);
  }
  // Writes the padding length, then p random bytes. The stored length includes the field itself: p
  // = 5 gives 06, while p = 200 gives ff 00 cb, that is 203. The short form ends at 128, so it
  // can't be mistaken for the ff marker.
  void padBlock(Bytes& out, size_t p) {
    if (p < 128) {
      out.push_back(uint8_t(p + 1));
    } else {
      out.push_back(0xff);
      out.push_back(uint8_t((p + 3) >> 8));
      out.push_back(uint8_t(p + 3));
    }
    size_t at = out.size();
    out.resize(at + p);
    base_->Rand->Fill(std::span<uint8_t>(out.data() + at, p));
  }

  void authPacket(Bytes& out, std::span<const uint8_t> head) {
    size_t start = out.size();
    size_t n = head.size();
    // The 12 bytes of PutAuthData count towards the size that picks the padding.
    size_t p = padLen(n + 12);
    // The fixed 29 bytes are length 2, CRC 4, padding length 1, auth data 12 and tag 10; the long
    // padding form adds two. This must stay in step with what is appended below.
    size_t L = p < 128 ? n + p + 29 : n + p + 31;
    out.push_back(uint8_t(L >> 8));
    out.push_back(uint8_t(L));
    // The CRC input is the two length bytes, the salt and the key; only the length bytes are also
    // sent in the packet.
    Bytes check(out.end() - 2, out.end());
    static constexpr std::string_view salt = "auth_sha1_v4";
    check.insert(check.end(), salt.begin(), salt.end());
    check.insert(check.end(), base_->Key.begin(), base_->Key.end());
    tools::PutLE32(out, uint32_t(crc32(0, check.data(), uInt(check.size()))));
    padBlock(out, p);
    PutAuthData(out, id_, *base_->Rand);
    out.insert(out.end(), head.begin(), head.end());
    // The tag is keyed with the write IV followed by the key, which ties it to this connection's
    // cipher stream. It covers the packet from its length bytes on.
    Bytes key = iv_;
    key.insert(key.end(), base_->Key.begin(), base_->Key.end());
    auto tag = tools::HmacSHA1(key, std::span<const uint8_t>(out.data() + start, out.size() - start));
    out.insert(out.end(), tag.begin(), tag.begin() + 10);
  }

  void dataPacket(Bytes& out, std::span<const uint8_t> chunk) {
    size_t start = out.size();
    size_t n = chunk.size();
    size_t p = padLen(n);
    // Nine fixed bytes: length 2, CRC 2, padding length 1 and Adler-32 4. A chunk of 1300 has no
    // padding and gives 1309, sent as 05 1d.
    size_t L = p < 128 ? n + p + 9 : n + p + 11;
    out.push_back(uint8_t(L >> 8));
    out.push_back(uint8_t(L));
    uint32_t crc = crc32(0, out.data() + start, 2);
    out.push_back(uint8_t(crc));
    out.push_back(uint8_t(crc >> 8));
    padBlock(out, p);
    out.insert(out.end(), chunk.begin(), chunk.end());
    tools::PutLE32(out, uint32_t(adler32(1, out.data() + start, uInt(out.size() - start))));
  }

  std::shared_ptr<const Base> base_;
  AuthID id_;
  Bytes iv_;
  bool headerSent_ = false, raw_ = false;
};

class authSHA1V4 final : public Protocol {
 public:
  explicit authSHA1V4(Base b) : base_(std::make_shared<const Base>(std::move(b))) {}
  std::unique_ptr<Codec> NewCodec(Bytes iv) const override {
    return std::make_unique<authSHA1V4Codec>(base_, auth_.Next(*base_->Rand), std::move(iv));
  }

 private:
  std::shared_ptr<const Base> base_;
  // Mutable because NewCodec is const yet moves the shared counter on; AuthData locks itself.
  mutable AuthData auth_;
};

}  // namespace

AuthID AuthData::Next(tools::Random& rnd) {
  std::lock_guard g(mu_);
  // Client id and counter are renewed together under the lock. The new counter starts within 24
  // bits and is then incremented, so a returned connection id is never 0, which marks the unset
  // state.
  if (id_.connectionID == 0 || id_.connectionID > 0xFF000000u) {
    rnd.Fill(id_.clientID);
    id_.connectionID = uint32_t((rnd.Uint64() >> 32) & 0xFFFFFF);
  }
  ++id_.connectionID;
  return id_;
}

// Appends exactly 12 bytes; authPacket's length sum and the 16-byte block of PutEncryptedData
// depend on it.
void PutAuthData(Bytes& out, const AuthID& id, tools::Random& rnd) {
  tools::PutLE32(out, uint32_t(rnd.Now()));
  out.insert(out.end(), id.clientID.begin(), id.clientID.end());
  tools::PutLE32(out, id.connectionID);
}

std::string Base64(std::span<const uint8_t> b) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops: 16
  // input bytes need 25 and return 24.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
  out.resize(size_t(n));
  return out;
}

std::array<uint8_t, 16> EncryptedDataKey(std::span<const uint8_t> userKey, std::string_view salt) {
  auto k = shadowsocks::Kdf(Base64(userKey) + std::string(salt), 16);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), k.data(), 16);
  return out;
}

void PutEncryptedData(Bytes& out, std::span<const uint8_t> userKey, std::string_view salt, uint16_t a, uint16_t b,
                      const AuthID& id, tools::Random& rnd) {
  Bytes block;
  PutAuthData(block, id, rnd);
  // Twelve bytes of auth data and these four, low byte first, fill one AES block exactly.
  block.insert(block.end(), {uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)});
  // CBC with a zero IV over one block is the block cipher itself.
  auto aes = shadowsocks::NewAesBlock(EncryptedDataKey(userKey, salt));
  if (!aes.ok()) {
    // Not with a 16-byte key; the block is left out rather than sent unsealed.
    log::Warnln("New cipher error: {}", aes.error().Message());
    return;
  }
  uint8_t enc[16];
  (*aes)->Encrypt(block.data(), enc);
  out.insert(out.end(), enc, enc + 16);
}

// Aims to put the whole destination, plus a random few bytes, into the first packet. By address
// type: IPv4 is 1+4+2 = 7, a name is its length plus 4, IPv6 is 1+16+2 = 19; others count as 30.
// An 11-letter name gives 15 before the random part. The result never exceeds the data.
size_t GetDataLength(std::span<const uint8_t> data, tools::Random& rnd) {
  size_t base = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1: base = 7; break;
      case 3: base = size_t(data[1]) + 4; break;
      case 4: base = 19; break;
      default: break;
    }
  }
  return std::min(data.size(), base + size_t(rnd.Intn(32)));
}

UserData ParseUserData(const Base& base, std::string_view salt, Bytes (*digest)(std::string_view)) {
  UserData u;
  std::string_view param = base.Param;
  size_t colon = param.find(':');
  if (colon != std::string_view::npos) {
    std::string_view idText = param.substr(0, colon);
    std::string_view rest = param.substr(colon + 1);
    // Anything after a second colon is ignored: 1234:pw:x yields the password pw.
    std::string_view password = rest.substr(0, rest.find(':'));
    uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The whole text must be a number that fits 32 bits; 12a stops early and a larger number sets
    // ec.
    if (idText.empty() || ec != std::errc() || ptr != idText.data() + idText.size()) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", salt);
    } else {
      // Stored low byte first: 1234 becomes d2 04 00 00.
      for (int i = 0; i < 4; ++i) u.id[size_t(i)] = uint8_t(id >> (8 * i));
      if (digest)
        u.key = digest(password);
      else
        u.key.assign(password.begin(), password.end());
    }
  }
  // Tests the key, not whether parsing worked: without a digest, an empty password also lands
  // here, and its parsed id is replaced by a random one.
  if (u.key.empty()) {
    u.key = base.Key;
    base.Rand->Fill(u.id);
  }
  return u;
}

Result<ProtocolPtr> PickProtocol(const std::string& name, Base base) {
  // Done before any plug-in is built, since NewAuthSHA1V4 sets no default of its own.
  if (!base.Rand) base.Rand = tools::SystemRandom();
  if (name == "origin") return ProtocolPtr(std::make_shared<origin>());
  if (name == "auth_sha1_v4") {
    base.Overhead += 7;
    return NewAuthSHA1V4(std::move(base));
  }
  if (name == "auth_aes128_md5" || name == "auth_aes128_sha1") {
    base.Overhead += 9;
    return NewAuthAES128(std::move(base), name == "auth_aes128_sha1");
  }
  if (name == "auth_chain_a" || name == "auth_chain_b") {
    base.Overhead += 4;
    return NewAuthChain(std::move(base), name == "auth_chain_b");
  }
  return errorf("protocol {} not supported", name);
}

ProtocolPtr NewAuthSHA1V4(Base base) { return std::make_shared<authSHA1V4>(std::move(base)); }

}  // namespace krav::transport::ssr::protocol
