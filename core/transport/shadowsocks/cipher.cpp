/*
 * Turns a cipher or method name and a password into objects that encrypt streams and datagrams.
 * PickCipher upper-cases the name, maps aliases and walks two constant tables to build a Cipher,
 * while Method::New matches exact names, sends 2022 names to shadowaead2022 and passes its table
 * names on to PickCipher. A Method then wraps connections: the cipher layer goes around the raw
 * stream first and the target address is written through it as the first plaintext, while each
 * datagram carries its address ahead of the payload. The 2022 branch bypasses the classic
 * wrappers. What changes per connection lives in the wrapper objects, not in the tables or the
 * Cipher.
 */
#include "transport/shadowsocks/cipher.hpp"

#include "component/ntp/ntp.hpp"
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/socks5/socks5.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>

namespace krav::transport::shadowsocks {

namespace {

class aeadCipher final : public Cipher {
 public:
  explicit aeadCipher(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  StreamConnPtr StreamConn(StreamConnPtr c) const override {
    return std::make_shared<shadowaead::Conn>(std::move(c), c_);
  }
  Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p) const override {
    return shadowaead::Pack(dst, p, *c_);
  }
  Result<std::span<uint8_t>> Unpack(std::span<uint8_t> packet) const override {
    // The salt stands in the clear at the front of the packet. The length check has to come before
    // subspan(salt), which is undefined for a shorter packet.
    size_t salt = c_->SaltSize();
    if (packet.size() < salt) return shadowaead::ErrShortPacket();
    // The destination begins where the ciphertext does, so the packet is opened in place and the
    // plaintext lies behind the salt, not at the start of the buffer.
    return shadowaead::Unpack(packet.subspan(salt), packet, *c_);
  }
  // Callers size the Pack buffer with this: a 16-byte salt and the 16-byte tag turn 100 bytes of
  // plaintext into a 132-byte packet.
  size_t Overhead() const override { return c_->SaltSize() + AEAD::kOverhead; }

 private:
  shadowaead::CipherPtr c_;
};

class streamCipher final : public Cipher {
 public:
  explicit streamCipher(shadowstream::CipherPtr c) : c_(std::move(c)) {}
  StreamConnPtr StreamConn(StreamConnPtr c) const override {
    return std::make_shared<shadowstream::Conn>(std::move(c), c_);
  }
  Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p) const override {
    return shadowstream::Pack(dst, p, *c_);
  }
  Result<std::span<uint8_t>> Unpack(std::span<uint8_t> packet) const override {
    return shadowstream::UnpackInplace(packet, *c_);
  }
  // The IV is the whole cost, as this format carries no tag.
  size_t Overhead() const override { return c_->IVSize(); }
  shadowstream::CipherPtr StreamCipher() const override { return c_; }

 private:
  shadowstream::CipherPtr c_;
};

class dummyCipher final : public Cipher {
 public:
  StreamConnPtr StreamConn(StreamConnPtr c) const override { return c; }
  Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p) const override {
    if (dst.size() < p.size()) return shadowaead::ErrShortBuffer();
    // memmove lets the plaintext overlap dst, so a caller may pack within one buffer.
    std::memmove(dst.data(), p.data(), p.size());
    return dst.first(p.size());
  }
  Result<std::span<uint8_t>> Unpack(std::span<uint8_t> packet) const override { return packet; }
  size_t Overhead() const override { return 0; }
  // Cipher::PacketConn asks this and hands back the socket unwrapped, which spares a pointless
  // copy per datagram.
  bool IsDummy() const override { return true; }
};

// Seals every datagram on its own.
class cipherPacketConn final : public DatagramConn {
 public:
  cipherPacketConn(DatagramConnPtr pc, const Cipher& c) : pc_(std::move(pc)), c_(c) {}
  // b first receives the sealed packet, so it must have room for the overhead as well as the
  // plaintext.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await pc_->ReadFrom(b);
    if (!r.ok()) co_return r.error();
    auto plain = c_.Unpack(b.first(r->first));
    if (!plain.ok()) co_return plain.error();
    // Unpack returns a part of b, but the caller expects data from b[0]. With a 16-byte salt, 100
    // bytes at b[16] move to b[0]; the ranges overlap, hence memmove.
    std::memmove(b.data(), plain->data(), plain->size());
    co_return std::pair<size_t, AddrPtr>{plain->size(), r->second};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    Bytes packet(b.size() + c_.Overhead());
    auto p = c_.Pack(packet, b);
    if (!p.ok()) co_return p.error();
    auto w = co_await pc_->WriteTo(*p, std::move(to));
    if (!w.ok()) co_return w.error();
    // Reports the caller's plaintext count, not the larger sealed size that went out.
    co_return b.size();
  }
  Error Close() override { return pc_->Close(); }
  DatagramConnPtr Upstream() const override { return pc_; }

 private:
  DatagramConnPtr pc_;
  const Cipher& c_;
};

// The request goes out with the first write, or alone before the first
// read when nothing was written yet.
class earlyConn final : public StreamConn {
 public:
  earlyConn(StreamConnPtr c, std::vector<uint8_t> target) : c_(std::move(c)), target_(std::move(target)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The server learns the target only from the request, so a read before any write sends the
    // target alone; otherwise both ends could wait for each other.
    if (!sent_)
      if (auto st = co_await sendRequest({}); !st.ok()) co_return st.error();
    co_return co_await c_->Read(b);
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sent_) co_return co_await c_->Write(b);
    if (auto st = co_await sendRequest(b); !st.ok()) co_return st.error();
    // The count leaves out the target bytes that sendRequest put in front, since the caller knows
    // only of b.
    co_return b.size();
  }
  // Stays true until the request has been started, so a caller can tell that the first write still
  // carries the target.
  std::optional<bool> NeedHandshake() const override { return !sent_; }
  Error Close() override { return c_->Close(); }
  StreamConnPtr Upstream() const override { return c_; }
  // Once the request went, a copy may use the cipher layer itself.
  bool ReaderReplaceable() const override { return sent_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !sent_; }
  bool WriterPossiblyReplaceable() const override { return !sent_; }

 private:
  awaitable<Status> sendRequest(std::span<const uint8_t> payload) {
    // The flag goes up before the co_await: a Read that begins while this write is suspended sees
    // it and does not send the target again. It stays up if the write fails, so the request is not
    // retried on this connection.
    sent_ = true;
    // Target and payload are joined so that they pass through the cipher layer in one Write: a
    // 7-byte IPv4 target and 100 bytes of payload make one 107-byte write.
    Bytes first = target_;
    first.insert(first.end(), payload.begin(), payload.end());
    auto w = co_await c_->Write(first);
    if (!w.ok()) co_return w.error();
    co_return Status();
  }
  StreamConnPtr c_;
  std::vector<uint8_t> target_;
  std::atomic<bool> sent_{false};  // a copy each way may ask
};

// Datagrams carry their peer in SOCKS5 form and all go to the server.
class methodPacketConn final : public DatagramConn {
 public:
  methodPacketConn(DatagramConnPtr pc, AddrPtr server, CipherPtr c)
      : pc_(std::move(pc)), server_(std::move(server)), c_(std::move(c)) {}

  // One reader at a time: the receive buffer is kept for the connection's life.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    // Allocated on the first read, so a connection that only sends never pays for it. 65536 bytes
    // hold the largest UDP datagram, whose length field has 16 bits.
    if (rbuf_.empty()) rbuf_.resize(65536);
    Bytes& packet = rbuf_;
    for (;;) {
      auto r = co_await pc_->ReadFrom(packet);
      if (!r.ok()) co_return r.error();
      auto plain = c_->Unpack(std::span<uint8_t>(packet.data(), r->first));
      if (!plain.ok()) co_return plain.error();
      // The plaintext is address, then payload. A length of 0 means a cut-off or unknown address,
      // and without this check the payload offset would be meaningless.
      size_t al = SocksAddrLen(*plain);
      if (al == 0) co_return Error::New("parse udp addr error");
      // Gives null for a domain name, which cannot serve as a socket address, so such a reply ends
      // in the same error.
      AddrPtr from = SocksAddrToUDP(plain->first(al));
      if (!from) co_return Error::New("parse udp addr error");
      // Payload beyond b is dropped, as with a plain datagram socket. A 107-byte plaintext with a
      // 7-byte IPv4 address holds 100 payload bytes; a 60-byte b gets the first 60.
      size_t n = std::min(b.size(), plain->size() - al);
      std::memcpy(b.data(), plain->data() + al, n);
      co_return std::pair<size_t, AddrPtr>{n, std::move(from)};
    }
  }

  // Builds address plus payload, seals both as one packet and reports only the payload size. The
  // real destination travels inside the encryption.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto target = socks5::ParseAddrToSocksAddr(to);
    if (!target) co_return errorf("invalid target address: {}", to ? to->String() : "<nil>");
    auto a = target->Bytes();
    Bytes plain(a.begin(), a.end());
    plain.insert(plain.end(), b.begin(), b.end());
    Bytes packet(plain.size() + c_->Overhead());
    auto p = c_->Pack(packet, plain);
    if (!p.ok()) co_return p.error();
    // The packet goes to server_, not to the caller's address, which the server reads from the
    // plaintext.
    auto w = co_await pc_->WriteTo(*p, server_);
    if (!w.ok()) co_return w.error();
    co_return b.size();
  }

  Error Close() override { return pc_->Close(); }
  DatagramConnPtr Upstream() const override { return pc_; }

 private:
  DatagramConnPtr pc_;
  AddrPtr server_;
  CipherPtr c_;
  Bytes rbuf_;
};

using AeadMaker = Result<shadowaead::CipherPtr> (*)(Bytes);
using StreamMaker = Result<shadowstream::CipherPtr> (*)(Bytes);

// keyLen is both the length derived from a password and the length demanded of a given key. A
// maker gets nothing but the key, so where one maker fills several rows, as AESGCM does, the key
// length alone tells the variants apart.
struct aeadRow {
  std::string_view name;
  size_t keyLen;
  AeadMaker make;
};
struct streamRow {
  std::string_view name;
  size_t keyLen;
  StreamMaker make;
};

constexpr aeadRow kAead[] = {
    {"AEAD_AES_128_GCM", 16, &shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, &shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, &shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, &shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, &shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, &shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, &shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", 16, &shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, &shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, &shadowaead::AESCCM},
};

constexpr streamRow kStream[] = {
    {"RC4-MD5", 16, &shadowstream::RC4MD5},          {"AES-128-CTR", 16, &shadowstream::AESCTR},
    {"AES-192-CTR", 24, &shadowstream::AESCTR},      {"AES-256-CTR", 32, &shadowstream::AESCTR},
    {"AES-128-CFB", 16, &shadowstream::AESCFB},      {"AES-192-CFB", 24, &shadowstream::AESCFB},
    {"AES-256-CFB", 32, &shadowstream::AESCFB},      {"CHACHA20", 32, &shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, &shadowstream::Chacha20IETF}, {"XCHACHA20", 32, &shadowstream::Xchacha20},
};

struct alias {
  std::string_view from, to;
};
// Both columns are in upper case because PickCipher compares after upper-casing; a lower-case
// entry would never match.
constexpr alias kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

// The adapter's exact-case names that the table carries.
struct methodRow {
  std::string_view name, table;
};
// The second column must be a canonical name from kAead or kStream. A name found in neither would
// pass Method::New and then fail in PickCipher with "cipher not supported".
constexpr methodRow kMethods[] = {
    {"aes-128-gcm", "AEAD_AES_128_GCM"},
    {"aes-192-gcm", "AEAD_AES_192_GCM"},
    {"aes-256-gcm", "AEAD_AES_256_GCM"},
    {"aes-128-ccm", "AEAD_AES_128_CCM"},
    {"aes-192-ccm", "AEAD_AES_192_CCM"},
    {"aes-256-ccm", "AEAD_AES_256_CCM"},
    {"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305"},
    {"xchacha20-ietf-poly1305", "AEAD_XCHACHA20_POLY1305"},
    {"chacha8-ietf-poly1305", "AEAD_CHACHA8_POLY1305"},
    {"xchacha8-ietf-poly1305", "AEAD_XCHACHA8_POLY1305"},
    {"aes-128-ctr", "AES-128-CTR"},
    {"aes-192-ctr", "AES-192-CTR"},
    {"aes-256-ctr", "AES-256-CTR"},
    {"aes-128-cfb", "AES-128-CFB"},
    {"aes-192-cfb", "AES-192-CFB"},
    {"aes-256-cfb", "AES-256-CFB"},
    {"rc4-md5", "RC4-MD5"},
    {"chacha20-ietf", "CHACHA20-IETF"},
    {"xchacha20", "XCHACHA20"},
    {"chacha20", "CHACHA20"},
};

// AEAD methods of the adapter alone (PickCipher's table has no rows for
// them): the classic format over our own AEADs.
struct aeadMethodRow {
  std::string_view name;
  size_t keyLen;
  AeadKind kind;
};
// keyLen feeds Kdf directly and has to suit the kind: aez-384, for example, takes 48 bytes, the
// length newOurAEAD names in its error for Aez.
constexpr aeadMethodRow kAeadMethods[] = {
    {"aes-128-gcm-siv", 16, AeadKind::AesGcmSiv},
    {"aes-256-gcm-siv", 32, AeadKind::AesGcmSiv},
    {"aegis-128l", 16, AeadKind::Aegis128L},
    {"aegis-256", 32, AeadKind::Aegis256},
    {"aez-384", 48, AeadKind::Aez},
    {"deoxys-ii-256-128", 32, AeadKind::DeoxysII},
    {"lea-128-gcm", 16, AeadKind::LeaGcm},
    {"lea-192-gcm", 24, AeadKind::LeaGcm},
    {"lea-256-gcm", 32, AeadKind::LeaGcm},
};

// Names the adapter accepts that this build leaves out: nothing here can
// check them. Rabbit alone has RFC 4503, but its composition with Poly1305
// has no published definition or vectors; Ascon v1.2 has no implementation
// among our test peers and oracles (the standardised Ascon-AEAD128 is a
// different algorithm).
constexpr std::string_view kNotBuilt[] = {
    "rabbit128-poly1305",
    "ascon128",
    "ascon128a",
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters because std::toupper is undefined for negative values, which a plain char may
  // hold for bytes above 127.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

DatagramConnPtr Cipher::PacketConn(DatagramConnPtr pc) const {
  if (IsDummy()) return pc;
  return std::make_shared<cipherPacketConn>(std::move(pc), *this);
}

CipherPtr NewAeadCipher(shadowaead::CipherPtr c) { return std::make_shared<aeadCipher>(std::move(c)); }
CipherPtr NewStreamCipher(shadowstream::CipherPtr c) { return std::make_shared<streamCipher>(std::move(c)); }
CipherPtr NewDummyCipher() { return std::make_shared<dummyCipher>(); }

Error NotInThisBuild(std::string_view what) { return errorf("{}: not part of this build", what); }

Result<CipherPtr> PickCipher(std::string_view name, Bytes key, std::string_view password) {
  // Names are ASCII; bytes outside it are left as they are and then match
  // nothing.
  std::string n = upper(name);
  if (n == "DUMMY") return NewDummyCipher();
  // No alias target appears again as an alias, so carrying on after a match replaces the name at
  // most once.
  for (const auto& a : kAliases)
    if (n == a.from) n = std::string(a.to);
  for (const auto& row : kAead) {
    if (n != row.name) continue;
    // A key given by the caller is used as it is and the password is then ignored; only an empty
    // key is derived.
    if (key.empty()) key = Kdf(password, row.keyLen);
    // Can only fail for a caller's key, since Kdf returns exactly keyLen bytes. The makers below
    // rely on the length being right.
    if (key.size() != row.keyLen) return KeySizeError(int(row.keyLen));
    auto c = row.make(std::move(key));
    if (!c.ok()) return c.error();
    return NewAeadCipher(*c);
  }
  for (const auto& row : kStream) {
    if (n != row.name) continue;
    if (key.empty()) key = Kdf(password, row.keyLen);
    if (key.size() != row.keyLen) return KeySizeError(int(row.keyLen));
    auto c = row.make(std::move(key));
    if (!c.ok()) return c.error();
    return NewStreamCipher(*c);
  }
  return Error::New("cipher not supported");
}

Result<std::shared_ptr<const Method>> Method::New(const std::string& name, const std::string& password,
                                                  Clock clock) {
  // Comes before the password checks, so "none" works with an empty password.
  if (name == "none") return std::shared_ptr<const Method>(new Method(NewDummyCipher()));
  if (shadowaead2022::IsMethodName(name)) {
    // An empty std::function would throw when called, so the default is put in before the clock is
    // moved into the cipher.
    if (!clock) clock = &component::ntp::Now;
    auto c = shadowaead2022::Cipher::New(name, password, std::move(clock));
    if (!c.ok()) return c.error();
    return std::shared_ptr<const Method>(new Method(*c));
  }
  for (const auto& row : kMethods) {
    if (name != row.name) continue;
    // Kdf would derive a key from an empty password without complaint, so the check has to stand
    // here.
    if (password.empty()) return Error::New("missing password");
    auto c = PickCipher(row.table, {}, password);
    if (!c.ok()) return c.error();
    return std::shared_ptr<const Method>(new Method(*c));
  }
  for (const auto& row : kAeadMethods) {
    if (name != row.name) continue;
    if (password.empty()) return Error::New("missing password");
    auto c = NewAeadCipher(std::make_shared<shadowaead::Cipher>(Kdf(password, row.keyLen), row.kind));
    return std::shared_ptr<const Method>(new Method(std::move(c)));
  }
  // Recognised names that cannot be built get their own message, so a user can tell them from a
  // misspelt method.
  for (auto n : kNotBuilt)
    if (name == n) return NotInThisBuild(name);
  return errorf("unknown method: {}", name);
}

awaitable<Result<StreamConnPtr>> Method::DialConn(StreamConnPtr c, std::vector<uint8_t> target) const {
  if (edition2022_) co_return co_await shadowaead2022::DialConn(std::move(c), edition2022_, std::move(target));
  // The cipher layer goes on first and the target is written through s, so the address leaves
  // encrypted. On a failed write the caller gets the error and no stream.
  StreamConnPtr s = cipher_->StreamConn(std::move(c));
  auto w = co_await s->Write(target);
  if (!w.ok()) co_return w.error();
  co_return s;
}

// Does no I/O itself, which is why it is no coroutine; the request waits in the returned object
// for the first write or read.
StreamConnPtr Method::DialEarlyConn(StreamConnPtr c, std::vector<uint8_t> target) const {
  if (edition2022_) return shadowaead2022::NewClientConn(std::move(c), edition2022_, std::move(target));
  return std::make_shared<earlyConn>(cipher_->StreamConn(std::move(c)), std::move(target));
}

DatagramConnPtr Method::DialPacketConn(DatagramConnPtr pc, AddrPtr server) const {
  if (edition2022_) return shadowaead2022::NewClientPacketConn(std::move(pc), std::move(server), edition2022_);
  return std::make_shared<methodPacketConn>(std::move(pc), std::move(server), cipher_);
}

// Counts type byte, address and two port bytes: 7 for IPv4, 19 for IPv6. A name has a length byte
// too, so "example.com" gives 2 + 11 + 2 = 15. The caller can slice at the result, since it is
// never larger than b.
size_t SocksAddrLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  switch (b[0]) {
    case socks5::AtypIPv4: n = 1 + 4 + 2; break;
    case socks5::AtypIPv6: n = 1 + 16 + 2; break;
    case socks5::AtypDomainName:
      // The length byte must exist before b[1] is read.
      if (b.size() < 2) return 0;
      n = 2 + size_t(b[1]) + 2;
      break;
    default: return 0;
  }
  return b.size() >= n ? n : 0;
}

AddrPtr SocksAddrToUDP(std::span<const uint8_t> a) {
  if (a.empty() || (a[0] != socks5::AtypIPv4 && a[0] != socks5::AtypIPv6)) return nullptr;
  size_t ipLen = a[0] == socks5::AtypIPv4 ? 4 : 16;
  if (a.size() < 1 + ipLen + 2) return nullptr;
  IpAddr ip = IpAddr::FromBytes(a.data() + 1, ipLen);
  // The port is big-endian: bytes 0x01 0xBB give 256 + 187 = 443.
  uint16_t port = uint16_t(a[1 + ipLen] << 8 | a[2 + ipLen]);
  return std::make_shared<UdpAddr>(ip.Unmap(), port);
}

}  // namespace krav::transport::shadowsocks
