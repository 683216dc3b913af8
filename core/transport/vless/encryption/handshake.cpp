// The VLESS encryption handshakes: the client's 1-RTT hello (relay block,
// ephemeral ML-KEM-768 and X25519 keys, padding in pieces with pauses) and
// its 0-RTT hello with a ticket; the server's side of both with tickets,
// replay checks and the junk answer to a ticket it no longer knows.
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "net/conn/io.hpp"
#include "transport/vless/encryption/common_conn.hpp"
#include "transport/vless/encryption/server_front.hpp"
#include "transport/vless/encryption/settings.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace krav::transport::vless::encryption {

namespace mlkem = component::tls::mlkem768;
namespace tls = component::tls;

namespace {

using Bytes = std::vector<uint8_t>;

// Draws from the lower bound up to but not including the upper one, in whichever order they come:
// (0, 100) gives 0 to 99. Equal bounds return that value, which also keeps the modulo from
// dividing by zero.
int64_t randBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t lo = std::min(a, b), span = std::max(a, b) - lo;
  return lo + int64_t(rng() % uint64_t(span));
}

struct Drawn {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<Clock::duration> gaps;  // zero: none
};

// Without configured lengths the defaults replace the gaps too. An item counts when its p is at
// least a draw from 0 to 99, so 99 or more always passes. An item that fails still adds a zero,
// which keeps lens and gaps aligned by index for writePieces.
Drawn createPadding(const Padding& configured) {
  static const Padding defaults = DefaultPadding();
  const Padding& use = configured.lens.empty() ? defaults : configured;
  Drawn d;
  for (const auto& item : use.lens) {
    size_t n = item.p >= randBetween(0, 100) ? size_t(std::max<int64_t>(0, randBetween(item.a, item.b))) : 0;
    d.lens.push_back(n);
    d.total += n;
  }
  for (const auto& item : use.gaps)
    d.gaps.push_back(item.p >= randBetween(0, 100) ? std::chrono::milliseconds(randBetween(item.a, item.b))
                                                   : Clock::duration::zero());
  return d;
}

// The hello in pieces: the padding lengths, the first one enlarged by the
// fixed part; a pause after piece k when gap k says so.
awaitable<Status> writePieces(StreamConn& c, const Bytes& hello, const Drawn& d, size_t fixed) {
  size_t at = 0;
  for (size_t k = 0; k < d.lens.size(); ++k) {
    size_t n = d.lens[k] + (k == 0 ? fixed : 0);
    // The clamp keeps a piece within the hello. The opposite case, bytes left over after the last
    // piece, arises when the caller raised total to 35 without changing lens; the write after the
    // loop sends them.
    n = std::min(n, hello.size() - at);
    if (n > 0) {
      auto w = co_await c.Write(std::span<const uint8_t>(hello).subspan(at, n));
      if (!w.ok()) co_return w.error();
      at += n;
    }
    if (k < d.gaps.size() && d.gaps[k] > Clock::duration::zero()) co_await Sleep(d.gaps[k]);
  }
  if (at < hello.size()) {
    auto w = co_await c.Write(std::span<const uint8_t>(hello).subspan(at));
    if (!w.ok()) co_return w.error();
  }
  co_return Status();
}

void randomFill(std::span<uint8_t> b) { RAND_bytes(b.data(), int(b.size())); }

// Seals plain behind out with a (counter nonce).
void sealTo(Bytes& out, AEAD& a, std::span<const uint8_t> plain, const Nonce* nonce = nullptr) {
  // plain must not point into out, because the resize may move its storage.
  size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  a.Seal(out.data() + at, nonce, plain, {});
}

void u16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// AES-GCM needs fast carry-less multiplication for its tag as well as AES rounds, so both features
// must be there. On other architectures the answer is false, which makes the client use
// ChaCha20-Poly1305 unless its HasAESGCM hook says otherwise.
bool hardwareAESGCM() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}

awaitable<Status> readFull(StreamConn& c, std::span<uint8_t> b) { co_return co_await net::ReadFull(c, b); }

// outSkip and inSkip are the bytes that pass unmasked before the first record header in each
// direction. An empty recvIV leaves the receiving CTR unset until CommonConn::Read learns the
// server's random.
StreamConnPtr wrapXor(StreamConnPtr conn, XorMode mode, const Bytes& united, std::span<const uint8_t, 16> sendIV,
                      const std::optional<std::array<uint8_t, 16>>& recvIV, size_t outSkip, size_t inSkip) {
  if (mode != XorMode::Random) return conn;
  std::unique_ptr<CTR> recv;
  if (recvIV) recv = std::make_unique<CTR>(united, *recvIV);
  return std::make_shared<XorConn>(std::move(conn), std::make_unique<CTR>(united, sendIV), std::move(recv), outSkip,
                                   inSkip);
}

}  // namespace

// Builds the IV and relay block first, since both kinds of hello start with them. With a live
// ticket it returns without any I/O: the hello waits in preWrite for the first Write, and a
// refusal shows up at the first Read. Otherwise it runs the full exchange and may store a new
// ticket for later calls.
awaitable<Result<StreamConnPtr>> ClientInstance::Handshake(StreamConnPtr conn) {
  if (NfsPKeysBytes.empty()) co_return Error::New("uninitialized");
  bool useAES = HasAESGCM ? HasAESGCM() : hardwareAESGCM();
  std::array<uint8_t, 16> iv;
  randomFill(iv);
  Bytes hello(iv.begin(), iv.end());
  // The relay block.
  std::unique_ptr<CTR> prev;
  Bytes ss;
  // Each round overwrites ss, so the secret shared with the last key is the one that feeds nfs and
  // the united key. A 32-byte key means X25519; other sizes are taken as ML-KEM-768.
  for (size_t i = 0; i < NfsPKeysBytes.size(); ++i) {
    const Bytes& key = NfsPKeysBytes[i];
    Bytes p;
    if (key.size() == 32) {
      auto priv = tls::NewX25519PrivateKey();
      if (!priv.ok()) co_return priv.error();
      auto pub = tls::X25519PublicKey(*priv);
      if (!pub.ok()) co_return pub.error();
      auto shared = tls::X25519SharedSecret(*priv, key);
      if (!shared.ok()) co_return shared.error();
      p.assign(pub->begin(), pub->end());
      ss.assign(shared->begin(), shared->end());
    } else {
      auto enc = mlkem::Encaps(key);
      if (!enc.ok()) co_return enc.error();
      p.assign(enc->ct.begin(), enc->ct.end());
      ss.assign(enc->ss.begin(), enc->ss.end());
    }
    if (Mode != XorMode::Native) CTR(key, iv).XOR(p);
    // prev is one running keystream: its first 32 bytes covered the hash appended in the round
    // before, and the next 32 cover the start of this share. Swapping the two uses would change
    // both results.
    if (prev) prev->XOR(std::span<uint8_t>(p).first(32));
    hello.insert(hello.end(), p.begin(), p.end());
    if (i + 1 < NfsPKeysBytes.size()) {
      prev = std::make_unique<CTR>(ss, iv);
      // A copy, since XOR works in place and Hash32s is needed unchanged by later handshakes.
      std::array<uint8_t, 32> h = Hash32s[i + 1];
      prev->XOR(h);
      hello.insert(hello.end(), h.begin(), h.end());
    }
  }
  auto nfs = AEAD::New(iv, ss, useAES);

  if (Seconds == 1) {
    // Expire, PfsKey and Ticket belong together and another handshake may replace them, so the
    // lock is held until all three have been used.
    std::shared_lock lock(TicketMu);
    auto now = Now ? Now() : std::chrono::system_clock::now();
    if (now < Expire) {
      Bytes united(PfsKey.begin(), PfsKey.end());
      united.insert(united.end(), ss.begin(), ss.end());
      uint8_t len[2];
      // 32 is the sealed ticket's size (16 bytes and a 16-byte tag) and also how the server tells
      // this hello from a 1-RTT one, whose length is at least 1232.
      u16(len, 32);
      sealTo(hello, *nfs, len);
      size_t ticketAt = hello.size();
      sealTo(hello, *nfs, Ticket);
      CommonConn::Setup s;
      s.useAES = useAES;
      s.unitedKey = united;
      // The sealed ticket is the context of the sending key; the server derives its receiving key
      // from the same 32 bytes.
      s.aead = AEAD::New(std::span<const uint8_t>(hello).subspan(ticketAt, 32), united, useAES);
      s.preWrite = hello;
      s.client = shared_from_this();
      // The whole hello leaves through this XorConn ahead of the first record, hence outSkip is
      // its size. The 16 bytes skipped on the way in are the server's random.
      s.conn = wrapXor(conn, Mode, united, iv, std::nullopt, hello.size(), 16);
      lock.unlock();
      co_return StreamConnPtr(std::make_shared<CommonConn>(std::move(s)));
    }
  }

  // 1-RTT.
  Drawn pad = createPadding(padding);
  // The total covers the sealed length (18 bytes) and the sealed zeros, which take at least 17:
  // one zero and the tag. At 35 the length field says 17 and there is a single zero.
  if (pad.total < 35) pad.total = 35;
  uint8_t len[2];
  // 1184 bytes of ML-KEM key, 32 of X25519 key and the 16-byte tag.
  u16(len, 1232);
  sealTo(hello, *nfs, len);
  auto dk = mlkem::GenerateKey();
  if (!dk.ok()) co_return dk.error();
  auto xPriv = tls::NewX25519PrivateKey();
  if (!xPriv.ok()) co_return xPriv.error();
  auto xPub = tls::X25519PublicKey(*xPriv);
  if (!xPub.ok()) co_return xPub.error();
  Bytes clientPfs(dk->ek.begin(), dk->ek.end());
  clientPfs.insert(clientPfs.end(), xPub->begin(), xPub->end());
  sealTo(hello, *nfs, clientPfs);
  u16(len, pad.total - 18);
  sealTo(hello, *nfs, len);
  Bytes zeros(pad.total - 34, 0);
  sealTo(hello, *nfs, zeros);
  // 1250 is the sealed length (18) plus the sealed keys (1232), so the first piece holds
  // everything before the padding, and the lens divide just the padding.
  if (auto st = co_await writePieces(*conn, hello, pad, 16 + RelaysLength + 1250); !st.ok()) co_return st.error();

  std::array<uint8_t, 1136> answer;
  if (auto st = co_await readFull(*conn, answer); !st.ok()) co_return st.error();
  Bytes serverPfs(1120);
  // The server seals this with the client's own nfs key, so it uses a fixed nonce outside the
  // counter. The server's counter thus stays in step with the messages it still has to open from
  // this side.
  if (auto st = nfs->Open(serverPfs.data(), &kAllOnesNonce, answer, {}); !st.ok()) co_return st.error();
  auto kem = mlkem::Decaps(dk->dk, std::span<const uint8_t>(serverPfs).first(mlkem::kCiphertextSize));
  if (!kem.ok()) co_return kem.error();
  auto xs = tls::X25519SharedSecret(*xPriv, std::span<const uint8_t>(serverPfs).subspan(mlkem::kCiphertextSize));
  if (!xs.ok()) co_return xs.error();
  std::array<uint8_t, 64> pfs;
  std::memcpy(pfs.data(), kem->data(), 32);
  std::memcpy(pfs.data() + 32, xs->data(), 32);
  Bytes united(pfs.begin(), pfs.end());
  united.insert(united.end(), ss.begin(), ss.end());
  // The two contexts give each direction its own key from the same united key. The server builds
  // the same pair with the roles swapped, so the order of the parts in pfs, united and both key
  // messages must agree on both sides.
  auto send = AEAD::New(clientPfs, united, useAES);
  auto recv = AEAD::New(serverPfs, united, useAES);

  std::array<uint8_t, 32> sealedTicket;
  if (auto st = co_await readFull(*conn, sealedTicket); !st.ok()) co_return st.error();
  std::array<uint8_t, 16> ticket;
  if (auto st = recv->Open(ticket.data(), nullptr, sealedTicket, {}); !st.ok()) co_return st.error();
  // The ticket's first two bytes carry its lifetime in seconds, high byte first: 0x02 0x58 is 600.
  // Zero means the server kept no session.
  size_t lifetime = size_t(ticket[0]) << 8 | ticket[1];
  if (Seconds == 1 && lifetime != 0) {
    std::unique_lock lock(TicketMu);
    Expire = (Now ? Now() : std::chrono::system_clock::now()) + std::chrono::seconds(lifetime);
    PfsKey = pfs;
    Ticket = ticket;
  }
  std::array<uint8_t, 18> sealedLen;
  if (auto st = co_await readFull(*conn, sealedLen); !st.ok()) co_return st.error();
  uint8_t peerLen[2];
  if (auto st = recv->Open(peerLen, nullptr, sealedLen, {}); !st.ok()) co_return st.error();
  size_t l = size_t(peerLen[0]) << 8 | peerLen[1];

  CommonConn::Setup s;
  s.useAES = useAES;
  s.unitedKey = united;
  s.aead = std::move(send);
  s.peerAead = std::move(recv);
  // The padding is still unread; CommonConn takes these l bytes at its first Read, so the caller
  // can write without waiting for them. XorConn skips the same l bytes.
  s.peerPadding = Bytes(l);
  s.conn = wrapXor(conn, Mode, united, iv, ticket, 0, l);
  co_return StreamConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

// lasts_ maps a minute to the last ticket due in it. tickets_ is in order of issue, so popping up
// to that ticket also drops older ones. When a minute has no entry nothing is dropped, and what is
// left waits for a later sweep.
void ServerInstance::Cleanup(std::chrono::system_clock::time_point now) {
  int64_t m = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 60;
  std::unique_lock lock(sessionsMu_);
  if (closed_) return;
  auto last = lasts_.find(m);
  bool found = last != lasts_.end();
  std::array<uint8_t, 16> upTo{};
  if (found) upTo = last->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (!found) return;
  while (!tickets_.empty()) {
    auto t = tickets_.front();
    tickets_.pop_front();
    sessions_.erase(t);
    if (t == upTo) break;
  }
}

Status ServerInstance::Close() {
  std::unique_lock lock(sessionsMu_);
  closed_ = true;
  return Status();
}

bool ServerInstance::Closed() const {
  std::shared_lock lock(sessionsMu_);
  return closed_;
}

// Until the length opens, fallback collects what was read, so that on failure the caller still has
// those bytes. The length then selects the path: 32 is a ticket, 1232 or more a key exchange. The
// cipher found by OpenLength is used for every key after that.
awaitable<Result<StreamConnPtr>> ServerInstance::Handshake(StreamConnPtr conn, std::vector<uint8_t>* fallback) {
  if (NfsSKeys.empty()) co_return Error::New("uninitialized");
  Bytes front(16 + RelaysLength);
  if (auto st = co_await readFull(*conn, front); !st.ok()) co_return st.error();
  if (fallback) fallback->insert(fallback->end(), front.begin(), front.end());
  auto relays = OpenRelays(FrontKeys{NfsSKeys, NfsPKeysBytes, Hash32s, Mode != XorMode::Native}, front);
  if (!relays.ok()) co_return relays.error();
  const auto& iv = relays->iv;
  const Bytes& ss = relays->ss;
  std::array<uint8_t, 18> sealedLen;
  if (auto st = co_await readFull(*conn, sealedLen); !st.ok()) co_return st.error();
  if (fallback) fallback->insert(fallback->end(), sealedLen.begin(), sealedLen.end());
  auto opened = OpenLength(*relays, sealedLen);
  if (!opened.ok()) co_return opened.error();
  // The client is known from here on: nothing is left to fall back with.
  if (fallback) fallback->clear();
  bool useAES = opened->useAES;
  auto nfs = std::move(opened->nfs);
  size_t n = opened->length;
  uint8_t len[2];

  if (n == 32) {
    if (SecondsFrom == 0 && SecondsTo == 0) co_return Error::New("0-RTT is not allowed");
    std::array<uint8_t, 32> sealedTicket;
    if (auto st = co_await readFull(*conn, sealedTicket); !st.ok()) co_return st.error();
    std::array<uint8_t, 16> ticket;
    if (auto st = nfs->Open(ticket.data(), nullptr, sealedTicket, {}); !st.ok()) co_return st.error();
    std::shared_ptr<ServerSession> session;
    {
      // The shared pointer keeps the session alive after the lock is gone, even if Cleanup erases
      // it meanwhile.
      std::shared_lock lock(sessionsMu_);
      auto it = sessions_.find(ticket);
      if (it != sessions_.end()) session = it->second;
    }
    if (!session) {
      // Bytes that are no record, so the client learns to start over.
      Bytes junk(size_t(randBetween(1279, 2279)));
      do {
        randomFill(junk);
      } while (!DecodeHeader(std::span<const uint8_t, kRecordHeader>(junk.data(), kRecordHeader)).err);
      (void)co_await conn->Write(junk);
      co_return Error::New("expired ticket");
    }
    std::array<uint8_t, 32> nfsKey;
    std::memcpy(nfsKey.data(), ss.data(), 32);
    {
      std::unique_lock lock(sessionsMu_);
      // The client makes a new shared secret for each hello, so the same one twice under one
      // ticket is a repeated hello. Lookup and insertion are one step under the lock, so of two
      // equal hellos arriving together only one gets through.
      if (!session->NfsKeys.insert(nfsKey).second) co_return Error::New("replay detected");
    }
    Bytes united(session->PfsKey.begin(), session->PfsKey.end());
    united.insert(united.end(), ss.begin(), ss.end());
    // This random serves three ends: context of the sending key, IV of the header mask, and the 16
    // bytes in front of the first record from which the client derives both.
    std::array<uint8_t, 16> random;
    randomFill(random);
    CommonConn::Setup s;
    s.useAES = useAES;
    s.unitedKey = united;
    s.preWrite.assign(random.begin(), random.end());
    s.aead = AEAD::New(random, united, useAES);
    s.peerAead = AEAD::New(sealedTicket, united, useAES);
    s.conn = wrapXor(conn, Mode, united, random, iv, 16, 0);
    co_return StreamConnPtr(std::make_shared<CommonConn>(std::move(s)));
  }
  if (n < 1232) co_return Error::New("too short length");

  Bytes sealedPfs(n);
  if (auto st = co_await readFull(*conn, sealedPfs); !st.ok()) co_return st.error();
  Bytes clientPfs(n - kTagSize);
  if (auto st = nfs->Open(clientPfs.data(), nullptr, sealedPfs, {}); !st.ok()) co_return st.error();
  auto ekSpan = std::span<const uint8_t>(clientPfs).first(mlkem::kEncapsulationKeySize);
  if (!mlkem::CheckEncapsulationKey(ekSpan)) co_return Error::New("invalid ML-KEM-768 encapsulation key");
  auto enc = mlkem::Encaps(ekSpan);
  if (!enc.ok()) co_return enc.error();
  auto xPriv = tls::NewX25519PrivateKey();
  if (!xPriv.ok()) co_return xPriv.error();
  auto xPub = tls::X25519PublicKey(*xPriv);
  if (!xPub.ok()) co_return xPub.error();
  // The X25519 key lies behind the 1184 bytes of ML-KEM key. A longer message is accepted, but
  // only its first 1216 bytes count, here and in the receiving key.
  auto xs = tls::X25519SharedSecret(*xPriv, std::span<const uint8_t>(clientPfs).subspan(1184, 32));
  if (!xs.ok()) co_return xs.error();
  std::array<uint8_t, 64> pfs;
  std::memcpy(pfs.data(), enc->ss.data(), 32);
  std::memcpy(pfs.data() + 32, xs->data(), 32);
  Bytes serverPfs(enc->ct.begin(), enc->ct.end());
  serverPfs.insert(serverPfs.end(), xPub->begin(), xPub->end());
  Bytes united(pfs.begin(), pfs.end());
  united.insert(united.end(), ss.begin(), ss.end());
  auto send = AEAD::New(serverPfs, united, useAES);
  auto recv = AEAD::New(std::span<const uint8_t>(clientPfs).first(1216), united, useAES);

  std::array<uint8_t, 16> ticket;
  randomFill(ticket);
  // Without SecondsTo the lifetime is 50 to 99 percent of SecondsFrom: 600 gives 300 to 594
  // seconds.
  int64_t lifetime = SecondsTo != 0 ? randBetween(SecondsFrom, SecondsTo) : randBetween(50, 100) * SecondsFrom / 100;
  u16(ticket.data(), size_t(lifetime) & 0xffff);
  if (lifetime > 0) {
    auto session = std::make_shared<ServerSession>();
    session->PfsKey = pfs;
    auto now = Now ? Now() : std::chrono::system_clock::now();
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::unique_lock lock(sessionsMu_);
    // Rounded down to minutes with two added, so a ticket is not swept before its longest lifetime
    // ends: issued at second 1200 with 600 allowed, it is filed under minute 32. A later ticket
    // for the same minute replaces the entry, which keeps it the last one.
    lasts_[(secs + std::max(SecondsFrom, SecondsTo)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = session;
  }
  Drawn pad = createPadding(padding);
  if (pad.total < 35) pad.total = 35;
  Bytes hello;
  // The client opens these parts in this order, and all but the first use send's counter, which
  // the records then continue.
  sealTo(hello, *nfs, serverPfs, &kAllOnesNonce);
  sealTo(hello, *send, ticket);
  u16(len, pad.total - 18);
  sealTo(hello, *send, len);
  Bytes zeros(pad.total - 34, 0);
  sealTo(hello, *send, zeros);
  if (auto st = co_await writePieces(*conn, hello, pad, 1168); !st.ok()) co_return st.error();

  // Read only after the answer is out, as the client may still be pausing between padding pieces.
  // It must be consumed here so that the next byte is the first record's header.
  if (auto st = co_await readFull(*conn, sealedLen); !st.ok()) co_return st.error();
  if (auto st = nfs->Open(len, nullptr, sealedLen, {}); !st.ok()) co_return st.error();
  Bytes clientPad(size_t(len[0]) << 8 | len[1]);
  if (auto st = co_await readFull(*conn, clientPad); !st.ok()) co_return st.error();
  if (auto st = nfs->Open(clientPad.data(), nullptr, clientPad, {}); !st.ok()) co_return st.error();

  CommonConn::Setup s;
  s.useAES = useAES;
  s.unitedKey = united;
  s.aead = std::move(send);
  s.peerAead = std::move(recv);
  s.conn = wrapXor(conn, Mode, united, ticket, iv, 0, 0);
  co_return StreamConnPtr(std::make_shared<CommonConn>(std::move(s)));
}

}  // namespace krav::transport::vless::encryption
