// The 2022 edition's keys, replay memory and datagrams: no stream I/O.
#include "transport/shadowsocks/shadowaead_2022.hpp"
#include "transport/shadowsocks/shadowaead_2022_bytes.hpp"

#include "common/structure/text.hpp"
#include "component/blake3/blake3.hpp"
#include "transport/shadowsocks/cipher.hpp"
#include "transport/socks5/socks5.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace krav::transport::shadowsocks::shadowaead2022 {

namespace blake3 = component::blake3;

namespace {

// Turns a method name and base64 keys into a cipher, and seals and opens datagrams for both ends
// of a session. The client connection and Service mirror each other: what the client's seal lays
// out, OpenPacket takes apart, and SealPacket's replies go through the client's open. AES methods
// encrypt a 16-byte id header apart from the body and use a subkey per session; the others seal
// the ids inside the body under the user key with a random nonce. Both receiving paths
// authenticate first, then check type and time, then the replay window, and parse the address
// last. SealPacket answers only sessions that OpenPacket has stored, and one lock covers both.
const Error& sentinel(const char* text) { return *new Error(Error::New(text)); }

struct methodRow {
  std::string_view name;
  AeadKind kind;
  size_t keySize;
  // Selects the datagram layout (separate AES header or XChaCha20 with the ids inside) and whether
  // identity keys are allowed.
  bool aes;
};
constexpr methodRow kMethods[] = {
    {"2022-blake3-aes-128-gcm", AeadKind::AesGcm, 16, true},
    {"2022-blake3-aes-256-gcm", AeadKind::AesGcm, 32, true},
    {"2022-blake3-aes-128-ccm", AeadKind::AesCcm, 16, true},
    {"2022-blake3-aes-256-ccm", AeadKind::AesCcm, 32, true},
    {"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32, false},
    {"2022-blake3-chacha8-poly1305", AeadKind::ChaCha8Poly1305, 32, false},
};

// The match is exact, case included; the pointer goes into the constant table, so it stays valid.
const methodRow* findMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// BLAKE3 in key derivation mode over key followed by salt; both ends must join them in that order.
// The output is as long as the key, so a 16-byte key gives a 16-byte subkey.
Bytes derive(std::string_view context, std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  Bytes out(key.size());
  blake3::Hasher h = blake3::Hasher::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
  // The joined buffer holds a copy of the key, so it is wiped before its memory is released.
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

// The decoded size must match the method exactly: a key is neither cut nor stretched, so a 32-byte
// key given to an aes-128 method is an error.
Result<Bytes> decodeKey(std::string_view text, size_t keySize) {
  auto k = structure::text::DecodeBase64(text);
  if (!k.ok()) return wrapf(k.error(), "decode key: {}", k.error());
  if (k->size() != keySize) return errorf("bad key length, required {}, got {}", keySize, k->size());
  return Bytes(k->begin(), k->end());
}

uint64_t randomId() {
  uint8_t b[8];
  RandomFill(b);
  return Get64(b);
}

// The plaintext of a datagram body after its type and timestamp: padding
// length, padding, address; then the payload.
struct bodyTail {
  std::span<uint8_t> address;
  std::span<uint8_t> payload;
};
// Returns views into b, not copies, so they live only as long as the packet buffer. For 00 03,
// three padding bytes, then an address, pad is 3 and the address starts at byte 5. An empty
// payload is allowed.
Result<bodyTail> parseTail(std::span<uint8_t> b) {
  if (b.size() < 2) return ErrBadPadding();
  size_t pad = size_t(b[0]) << 8 | b[1];
  // The size test must come before subspan, which has undefined behaviour when the offset is past
  // the end.
  if (pad > kMaxPadding || b.size() < 2 + pad) return ErrBadPadding();
  b = b.subspan(2 + pad);
  size_t al = SocksAddrLen(b);
  if (al == 0) return Error::New("parse udp addr error");
  return bodyTail{b.first(al), b.subspan(al)};
}

}  // namespace

// Each of these accessors creates its error on the first call and returns the same object
// afterwards. The object is never deleted, so the reference stays valid even while the program
// shuts down.
const Error& ErrBadTimestamp() {
  static const Error& e = sentinel("bad timestamp");
  return e;
}
const Error& ErrBadHeaderType() {
  static const Error& e = sentinel("bad header type");
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error& e = sentinel("bad request salt");
  return e;
}
const Error& ErrSaltNotUnique() {
  static const Error& e = sentinel("salt not unique");
  return e;
}
const Error& ErrPacketReplayed() {
  static const Error& e = sentinel("packet id not unique");
  return e;
}
const Error& ErrSessionMismatch() {
  static const Error& e = sentinel("bad client session id");
  return e;
}
const Error& ErrUnknownUser() {
  static const Error& e = sentinel("invalid request: unknown user");
  return e;
}
const Error& ErrBadPadding() {
  static const Error& e = sentinel("bad padding");
  return e;
}

bool IsMethodName(std::string_view name) { return findMethod(name) != nullptr; }

// True when the salt was not seen within kSaltLifetime, and it is remembered from then on. A
// refused salt keeps its first time: a repeat does not extend its stay.
bool SaltPool::Check(std::span<const uint8_t> salt, TimePoint now) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  // The oldest entry is at the front, so the loop stops at the first one still alive. Each expired
  // salt has to leave both containers, or seen_ would go on refusing it.
  while (!byTime_.empty() && byTime_.begin()->first + kSaltLifetime < now) {
    seen_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  if (seen_.contains(key)) return false;
  seen_.emplace(key, now);
  byTime_.emplace(now, std::move(key));
  return true;
}

// A ring of kSize bits, one per packet id, ending at the highest id accepted. Id 130 uses bit 2 of
// word 2 % words. Call it only for authenticated packets: a high id moves the window forward and
// makes older ids too old.
bool ReplayWindow::Check(uint64_t id) {
  constexpr uint64_t words = kSize / 64;
  if (!any_ || id > last_) {
    // Clear the bits between the old and the new front.
    uint64_t from = any_ ? last_ + 1 : id;
    // On the first id, or a jump of a whole window or more, no old bit is still of use, so
    // everything is cleared at once. This also bounds the loop below to fewer than kSize steps.
    if (!any_ || id - last_ >= kSize) {
      std::memset(words_, 0, sizeof words_);
    } else {
      // The ring reuses these bits from ids one window back; left set, they would make new ids
      // look like repeats. Going from 5 to 9 clears 6 to 9, and 6, 7 and 8 can still arrive late.
      for (uint64_t i = from; i <= id; ++i) words_[(i / 64) % words] &= ~(uint64_t(1) << (i % 64));
    }
    any_ = true;
    last_ = id;
  } else if (last_ - id >= kSize) {
    // Too old to have a bit of its own: its place in the ring now belongs to a newer id, so it is
    // refused whether or not it was seen.
    return false;
  }
  uint64_t& w = words_[(id / 64) % words];
  uint64_t bit = uint64_t(1) << (id % 64);
  if (w & bit) return false;
  w |= bit;
  return true;
}

// The context string separates this from IdentitySubkey: the same key and salt give unrelated
// subkeys.
Bytes SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  return derive("shadowsocks 2022 session subkey", key, salt);
}
Bytes IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  return derive("shadowsocks 2022 identity subkey", key, salt);
}
// The first 16 bytes of the BLAKE3 hash, exactly one AES block, so that an identity header can
// carry it.
std::array<uint8_t, 16> KeyHash16(std::span<const uint8_t> key) {
  auto d = blake3::Hash(key);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

// The password is one or more base64 keys joined by colons, a character base64 does not use. For
// two 16-byte keys, each 24 characters, the colon is at 24 and the second key starts at 25. An
// empty part, as after a trailing colon, fails the length check in decodeKey.
Result<std::shared_ptr<const Cipher>> Cipher::New(std::string_view name, std::string_view password, Clock clock) {
  const methodRow* m = findMethod(name);
  if (!m) return errorf("unknown method: {}", name);
  if (password.empty()) return Error::New("missing password");
  auto c = std::make_shared<Cipher>();
  c->kind_ = m->kind;
  c->keySize_ = m->keySize;
  c->aes_ = m->aes;
  // The default has to be a wall clock, because timestamps are sent as Unix seconds and compared
  // with the peer's.
  c->clock_ = clock ? std::move(clock) : Clock(&std::chrono::system_clock::now);
  c->salts_ = std::make_shared<SaltPool>();
  for (size_t at = 0;;) {
    size_t end = password.find(':', at);
    auto key = decodeKey(password.substr(at, end == std::string_view::npos ? end : end - at), m->keySize);
    if (!key.ok()) return key.error();
    c->keys_.push_back(std::move(*key));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (c->keys_.size() > 1 && !m->aes) return Error::New("Shadowsocks 2022 EIH support only available in AES ciphers");
  return std::shared_ptr<const Cipher>(std::move(c));
}

// The salt is whatever names the session; the datagram code here passes the 8-byte session id. The
// subkey is wiped whether or not the AEAD could be made.
Result<std::unique_ptr<AEAD>> Cipher::SessionAEAD(std::span<const uint8_t> key, std::span<const uint8_t> salt) const {
  Bytes sub = SessionSubkey(key, salt);
  auto a = NewAEAD(kind_, sub);
  OPENSSL_cleanse(sub.data(), sub.size());
  return a;
}

// Uses the user key itself, with no subkey, and ignores kind_. Packets are kept apart by the
// 24-byte nonce, which the senders draw at random each time.
Result<std::unique_ptr<AEAD>> Cipher::PacketAEAD() const {
  // The classic table's xchacha8 is XChaCha20 as well; the 8-round method
  // seals its datagrams the same way.
  return NewAEAD(AeadKind::XChaCha20Poly1305, UserKey());
}

// ---- client datagrams ----

namespace {

// The XChaCha20-Poly1305 nonce, sent in the clear at the front of the packet.
constexpr size_t kXNonce = 24;

// The client's side of one datagram session.
class clientPacketConn final : public DatagramConn {
 public:
  clientPacketConn(DatagramConnPtr pc, AddrPtr server, CipherPtr cipher)
      : pc_(std::move(pc)), server_(std::move(server)), c_(std::move(cipher)), session_(randomId()) {}

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override {
    // Larger than any UDP payload, so a datagram is not cut on arrival.
    if (rbuf_.empty()) rbuf_.resize(65536);
    for (;;) {
      auto r = co_await pc_->ReadFrom(rbuf_);
      if (!r.ok()) co_return r.error();
      auto tail = open(std::span<uint8_t>(rbuf_.data(), r->first));
      if (!tail.ok()) co_return tail.error();
      // The address reported is the one sealed in the body, not that of the server that delivered
      // the packet.
      AddrPtr from = SocksAddrToUDP(tail->address);
      if (!from) co_return Error::New("parse udp addr error");
      // A payload longer than b is cut and the rest is lost, as with a plain UDP receive.
      size_t n = std::min(b.size(), tail->payload.size());
      std::memcpy(b.data(), tail->payload.data(), n);
      co_return std::pair<size_t, AddrPtr>{n, std::move(from)};
    }
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override {
    auto target = socks5::ParseAddrToSocksAddr(to);
    if (!target) co_return errorf("invalid target address: {}", to ? to->String() : "<nil>");
    // The packet is a view of wbuf_, so the next seal must wait until this write is done.
    auto packet = seal(target->Bytes(), b);
    if (!packet.ok()) co_return packet.error();
    auto w = co_await pc_->WriteTo(*packet, server_);
    if (!w.ok()) co_return w.error();
    // Callers count payload bytes, so the framing is left out.
    co_return b.size();
  }

  Error Close() override { return pc_->Close(); }
  DatagramConnPtr Upstream() const override { return pc_; }

 private:
  struct serverSession {
    // Needed because an empty slot has id 0, which would otherwise match a session with that id.
    bool used = false;
    uint64_t id = 0;
    std::unique_ptr<AEAD> aead;  // AES: the server session's
    // One window per server session, since each session counts its packets from its own start.
    ReplayWindow window;
  };

  // Both seal and open call this first, so a key that cannot be set up shows as the error of that
  // call; the constructor has no way to return one.
  Status init() {
    if (ready_) return Status();
    if (c_->IsAes()) {
      auto ids = c_->IdentityKeys();
      // With identity keys, the first of them encrypts the id header, since the first server on
      // the path holds that key and not the user's.
      auto h = NewAesBlock(ids.empty() ? c_->UserKey() : ids[0]);
      if (!h.ok()) return h.error();
      header_ = std::move(*h);
      for (size_t i = 0; i < ids.size(); ++i) {
        auto e = NewAesBlock(ids[i]);
        if (!e.ok()) return e.error();
        identity_.push_back(std::move(*e));
        // Block i names the next key in the chain. With identity keys A and B and user key U, A
        // encrypts the hash of B, and B encrypts the hash of U.
        identityHash_.push_back(KeyHash16(i + 1 < ids.size() ? std::span<const uint8_t>(ids[i + 1]) : c_->UserKey()));
      }
      // Replies differ from requests here: SealPacket encrypts their header with the user's key,
      // even when identity keys are in use.
      auto r = NewAesBlock(c_->UserKey());
      if (!r.ok()) return r.error();
      replyHeader_ = std::move(*r);
      uint8_t sid[8];
      Put64(sid, session_);
      // The 8 id bytes are the salt; OpenPacket takes the same bytes from the decrypted header and
      // reaches the same subkey.
      auto a = c_->SessionAEAD(c_->UserKey(), sid);
      if (!a.ok()) return a.error();
      aead_ = std::move(*a);
    } else {
      auto a = c_->PacketAEAD();
      if (!a.ok()) return a.error();
      aead_ = std::move(*a);
    }
    ready_ = true;
    return Status();
  }

  // Builds the packet in wbuf_ and seals it in place. An AES packet is the encrypted ids, identity
  // blocks and sealed body; the others are nonce and sealed ids with body. The result is valid
  // until the next call.
  Result<std::span<const uint8_t>> seal(std::span<const uint8_t> target, std::span<const uint8_t> payload) {
    if (auto st = init(); !st.ok()) return st.error();
    // Type, timestamp, padding length, address, payload. A 7-byte IPv4 target with 100 payload
    // bytes gives 118, so the packet is 16 + 118 + 16 = 150 bytes with AES and no identity keys,
    // or 24 + 16 + 118 + 16 = 174 otherwise.
    size_t body = 1 + 8 + 2 + target.size() + payload.size();
    size_t eih = identity_.size() * kIdentityHeader;
    // Sized for the longer layout; an AES packet leaves the 24 nonce bytes unused at the end.
    wbuf_.resize(kXNonce + 16 + eih + body + kTag);
    uint8_t head[16];
    Put64(head, session_);
    // The id is used up even if a later step fails, so no two packets share one. With AES it is
    // part of the nonce, which must not repeat under the session's subkey.
    Put64(head + 8, packetId_++);
    uint8_t* p;
    if (c_->IsAes()) {
      header_->Encrypt(head, wbuf_.data());
      for (size_t i = 0; i < identity_.size(); ++i) {
        uint8_t x[16];
        // The key hash is constant; mixing in the header, which holds the packet id, makes the
        // encrypted block differ from packet to packet.
        for (int j = 0; j < 16; ++j) x[j] = identityHash_[i][j] ^ head[j];
        identity_[i]->Encrypt(x, wbuf_.data() + 16 + i * kIdentityHeader);
      }
      p = wbuf_.data() + 16 + eih;
    } else {
      if (!RandomFill(std::span<uint8_t>(wbuf_.data(), kXNonce))) return Error::New("random source failed");
      std::memcpy(wbuf_.data() + kXNonce, head, 16);
      p = wbuf_.data() + kXNonce + 16;
    }
    // Where sealing starts: after the separate header with AES, at the ids otherwise. In the
    // 118-byte example, plain is 118 or 134.
    uint8_t* start = c_->IsAes() ? p : wbuf_.data() + kXNonce;
    p[0] = kClientType;
    Put64(p + 1, UnixSeconds(c_->Now()));
    p[9] = 0;  // no padding
    p[10] = 0;
    std::memcpy(p + 11, target.data(), target.size());
    std::memcpy(p + 11 + target.size(), payload.data(), payload.size());
    size_t plain = size_t(p + body - start);
    // The AES nonce is the last 12 of the 16 header bytes: the low half of the session id and the
    // whole packet id. The receiver rebuilds it from the header.
    const uint8_t* nonce = c_->IsAes() ? head + 4 : wbuf_.data();
    if (!aead_->Seal(nonce, std::span<const uint8_t>(start, plain), start)) return Error::New("seal failed");
    return std::span<const uint8_t>(wbuf_.data(), size_t(start - wbuf_.data()) + plain + kTag);
  }

  serverSession* sessionFor(uint64_t id) {
    for (auto& s : servers_)
      if (s.used && s.id == id) return &s;
    return nullptr;
  }

  // Decrypts in place and returns views into the packet. The kept sessions change only after the
  // tag, type, time and session id have all passed.
  Result<bodyTail> open(std::span<uint8_t> packet) {
    if (auto st = init(); !st.ok()) return st.error();
    std::span<uint8_t> plain;
    uint64_t serverId = 0, packetId = 0;
    serverSession* s = nullptr;
    std::unique_ptr<AEAD> fresh;
    if (c_->IsAes()) {
      if (packet.size() < 16 + kTag) return shadowaead::ErrShortPacket();
      uint8_t head[16];
      replyHeader_->Decrypt(packet.data(), head);
      serverId = Get64(head);
      packetId = Get64(head + 8);
      s = sessionFor(serverId);
      AEAD* a = s ? s->aead.get() : nullptr;
      if (!a) {
        uint8_t sid[8];
        Put64(sid, serverId);
        auto made = c_->SessionAEAD(c_->UserKey(), sid);
        if (!made.ok()) return made.error();
        // Held aside until the packet proves good, so that a bad one does not push out a kept
        // session.
        fresh = std::move(*made);
        a = fresh.get();
      }
      auto body = packet.subspan(16);
      if (!a->Open(head + 4, body, body.data())) return shadowaead::ErrOpen();
      plain = body.first(body.size() - kTag);
    } else {
      if (packet.size() < kXNonce + 16 + kTag) return shadowaead::ErrShortPacket();
      auto body = packet.subspan(kXNonce);
      if (!aead_->Open(packet.data(), body, body.data())) return shadowaead::ErrOpen();
      plain = body.first(body.size() - kTag);
      // The size test above leaves at least 16 bytes of plaintext, enough for both ids.
      serverId = Get64(plain.data());
      packetId = Get64(plain.data() + 8);
      plain = plain.subspan(16);
      s = sessionFor(serverId);
    }
    // Type, timestamp and the echoed client session id, 17 bytes that are read just below.
    if (plain.size() < 1 + 8 + 8) return shadowaead::ErrShortPacket();
    if (plain[0] != kServerType) return ErrBadHeaderType();
    if (!InWindow(Get64(plain.data() + 1), c_->Now())) return ErrBadTimestamp();
    // The server echoes the id this client chose; a reply meant for another session stops here.
    if (Get64(plain.data() + 9) != session_) return ErrSessionMismatch();
    if (!s) {
      // A new server session replaces the older of the two kept.
      serverSession& slot = !servers_[0].used ? servers_[0] : !servers_[1].used ? servers_[1] : servers_[older_];
      // Points at the slot not just filled. The first session takes slot 0, the second slot 1, and
      // the third replaces slot 0 again.
      older_ = &slot == &servers_[0] ? 1 : 0;
      // The reset also empties the window, so the old session's packet ids do not count against
      // the new one.
      slot = serverSession{};
      slot.used = true;
      slot.id = serverId;
      slot.aead = std::move(fresh);
      s = &slot;
    }
    if (!s->window.Check(packetId)) return ErrPacketReplayed();
    return parseTail(plain.subspan(17));
  }

  DatagramConnPtr pc_;
  AddrPtr server_;
  CipherPtr c_;
  // Chosen once per connection and then fixed, because the AES subkey is derived from it.
  uint64_t session_;
  uint64_t packetId_ = 0;
  bool ready_ = false;
  std::unique_ptr<AesBlock> header_, replyHeader_;
  std::vector<std::unique_ptr<AesBlock>> identity_;
  std::vector<std::array<uint8_t, 16>> identityHash_;
  std::unique_ptr<AEAD> aead_;
  serverSession servers_[2];
  // The slot to replace next, used once both are taken.
  int older_ = 0;
  Bytes rbuf_, wbuf_;
};

}  // namespace

DatagramConnPtr NewClientPacketConn(DatagramConnPtr pc, AddrPtr server, CipherPtr cipher) {
  return std::make_shared<clientPacketConn>(std::move(pc), std::move(server), std::move(cipher));
}

// ---- server side ----

struct Service::Session {
  // Moved only by packets that OpenPacket accepts; sending replies does not keep a session alive.
  TimePoint lastSeen;
  std::string user;
  // The matched user's key, or the server's own when there are no users. Set only for AES methods,
  // as are open and seal.
  Bytes key;
  std::unique_ptr<AEAD> open;  // the client session's (AES)
  ReplayWindow window;
  uint64_t serverId = 0;
  // Part of the AES reply nonce, so it only goes up.
  uint64_t nextPacket = 0;
  std::unique_ptr<AEAD> seal;  // the server session's (AES)
};

Result<std::shared_ptr<Service>> Service::New(std::string_view name, std::string_view serverKey, Clock clock) {
  auto c = Cipher::New(name, serverKey, std::move(clock));
  if (!c.ok()) return c.error();
  // A chain of identity keys is for clients; a server has its own key and gets its users' keys
  // through AddUser.
  if ((*c)->keys_.size() != 1) return Error::New("the server takes one key");
  auto s = std::make_shared<Service>();
  s->cipher_ = *c;
  return s;
}

// The first user changes the expected layout: from then on, each AES packet must carry an identity
// header.
Status Service::AddUser(std::string name, std::string_view key) {
  if (!cipher_->IsAes()) return Error::New("Shadowsocks 2022 EIH support only available in AES ciphers");
  auto k = decodeKey(key, cipher_->KeySize());
  if (!k.ok()) return k.error();
  users_.push_back(User{std::move(name), std::move(*k)});
  return Status();
}

// hash must hold at least 16 bytes. If two users have the same key, the one added first is found.
const Service::User* Service::findUser(std::span<const uint8_t> hash) const {
  for (const auto& u : users_) {
    auto h = KeyHash16(u.key);
    if (CRYPTO_memcmp(h.data(), hash.data(), 16) == 0) return &u;
  }
  return nullptr;
}

// Decrypts in place, so the caller's packet is overwritten. A new session is stored only once its
// first packet has passed authentication, type and time.
Result<Service::Packet> Service::OpenPacket(std::span<uint8_t> packet) {
  // One lock for the whole packet: the sessions' AEADs are not shareable.
  std::lock_guard lock(mu_);
  const Cipher& c = *cipher_;
  TimePoint now = c.Now();
  sweep(now);
  std::span<uint8_t> plain;
  uint64_t sessionId = 0, packetId = 0;
  std::shared_ptr<Session> s;
  if (c.IsAes()) {
    // One identity header is expected as soon as there are users, and none before.
    size_t eih = users_.empty() ? 0 : kIdentityHeader;
    if (packet.size() < 16 + eih + kTag) return shadowaead::ErrShortPacket();
    auto block = NewAesBlock(c.UserKey());
    if (!block.ok()) return block.error();
    uint8_t head[16];
    (*block)->Decrypt(packet.data(), head);
    sessionId = Get64(head);
    packetId = Get64(head + 8);
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) s = it->second;
    bool isNew = !s;
    // The identity header is read only for a new session. Later packets keep the user found then,
    // and must open under that user's session key.
    if (isNew) {
      s = std::make_shared<Session>();
      s->key = c.UserKey();
      if (eih) {
        uint8_t x[16];
        (*block)->Decrypt(packet.data() + 16, x);
        // Undoes the client's XOR with the header, which leaves the hash of the user's key.
        for (int j = 0; j < 16; ++j) x[j] ^= head[j];
        const User* u = findUser(x);
        if (!u) return ErrUnknownUser();
        s->user = u->name;
        s->key = u->key;
      }
      auto a = c.SessionAEAD(s->key, std::span<const uint8_t>(head, 8));
      if (!a.ok()) return a.error();
      s->open = std::move(*a);
      // Replies get an id of their own, and with it their own subkey, so the two directions do not
      // share nonces under one key.
      s->serverId = randomId();
      uint8_t sid[8];
      Put64(sid, s->serverId);
      auto w = c.SessionAEAD(s->key, sid);
      if (!w.ok()) return w.error();
      s->seal = std::move(*w);
    }
    auto body = packet.subspan(16 + eih);
    if (!s->open->Open(head + 4, body, body.data())) return shadowaead::ErrOpen();
    plain = body.first(body.size() - kTag);
    if (plain.size() < 1 + 8) return shadowaead::ErrShortPacket();
    if (plain[0] != kClientType) return ErrBadHeaderType();
    if (!InWindow(Get64(plain.data() + 1), now)) return ErrBadTimestamp();
    // Stored before the window check, because the tag has proved the session real by now.
    if (isNew) sessions_.emplace(sessionId, s);
    if (!s->window.Check(packetId)) return ErrPacketReplayed();
    plain = plain.subspan(9);
  } else {
    if (packet.size() < kXNonce + 16 + kTag) return shadowaead::ErrShortPacket();
    auto a = c.PacketAEAD();
    if (!a.ok()) return a.error();
    auto body = packet.subspan(kXNonce);
    if (!(*a)->Open(packet.data(), body, body.data())) return shadowaead::ErrOpen();
    plain = body.first(body.size() - kTag);
    if (plain.size() < 16 + 1 + 8) return shadowaead::ErrShortPacket();
    sessionId = Get64(plain.data());
    packetId = Get64(plain.data() + 8);
    if (plain[16] != kClientType) return ErrBadHeaderType();
    if (!InWindow(Get64(plain.data() + 17), now)) return ErrBadTimestamp();
    // The lookup creates a missing entry, so it has to wait until the packet has been
    // authenticated and its time checked.
    auto& slot = sessions_[sessionId];
    if (!slot) {
      slot = std::make_shared<Session>();
      slot->serverId = randomId();
    }
    if (!slot->window.Check(packetId)) return ErrPacketReplayed();
    s = slot;
    // Skips two 8-byte ids, the type and the timestamp: 16 + 1 + 8.
    plain = plain.subspan(25);
  }
  s->lastSeen = now;
  auto tail = parseTail(plain);
  if (!tail.ok()) return tail.error();
  return Packet{sessionId, tail->address, tail->payload, s->user};
}

// The caller holds mu_. The map is scanned at most once a minute and only when a packet arrives,
// so an idle session may outlive kSessionIdle for a while.
void Service::sweep(TimePoint now) {
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  std::erase_if(sessions_, [now](const auto& kv) { return now - kv.second->lastSeen > kSessionIdle; });
}

// session is the client's id as OpenPacket returned it. source and payload must not overlap dst,
// which is written before they are copied.
Result<std::span<uint8_t>> Service::SealPacket(std::span<uint8_t> dst, uint64_t session,
                                               std::span<const uint8_t> source, std::span<const uint8_t> payload) {
  std::lock_guard lock(mu_);
  const Cipher& c = *cipher_;
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return errorf("unknown session {}", session);
  std::shared_ptr<Session> s = it->second;
  // Taken before the size check: a call that fails leaves a gap in the ids, never a repeat.
  uint64_t packetId = s->nextPacket++;
  // Eight bytes more than a request, for the echoed client id. A 7-byte source and 100 payload
  // bytes give 126, so dst needs 158 bytes with AES and 182 otherwise.
  size_t body = 1 + 8 + 8 + 2 + source.size() + payload.size();
  size_t front = c.IsAes() ? 16 : kXNonce + 16;
  if (dst.size() < front + body + kTag) return shadowaead::ErrShortBuffer();
  uint8_t head[16];
  Put64(head, s->serverId);
  Put64(head + 8, packetId);
  uint8_t* start;
  uint8_t* p;
  if (c.IsAes()) {
    // The user's key, not the server's, because the client decrypts reply headers with its user
    // key.
    auto block = NewAesBlock(s->key);
    if (!block.ok()) return block.error();
    (*block)->Encrypt(head, dst.data());
    start = p = dst.data() + 16;
  } else {
    if (!RandomFill(dst.first(kXNonce))) return Error::New("random source failed");
    start = dst.data() + kXNonce;
    std::memcpy(start, head, 16);
    p = start + 16;
  }
  p[0] = kServerType;
  Put64(p + 1, UnixSeconds(c.Now()));
  // The client compares this with its own session id and drops a reply that does not match.
  Put64(p + 9, session);
  p[17] = 0;
  p[18] = 0;
  std::memcpy(p + 19, source.data(), source.size());
  std::memcpy(p + 19 + source.size(), payload.data(), payload.size());
  size_t plain = size_t(p + body - start);
  bool sealed;
  if (c.IsAes()) {
    sealed = s->seal->Seal(head + 4, std::span<const uint8_t>(start, plain), start);
  } else {
    auto a = c.PacketAEAD();
    if (!a.ok()) return a.error();
    sealed = (*a)->Seal(dst.data(), std::span<const uint8_t>(start, plain), start);
  }
  if (!sealed) return Error::New("seal failed");
  // The front part, the sealed bytes and the tag, always a prefix of dst.
  return dst.first(size_t(start - dst.data()) + plain + kTag);
}

}  // namespace krav::transport::shadowsocks::shadowaead2022
