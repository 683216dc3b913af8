/*
 * Runs WireGuard tunnels for a set of peers: handshakes as initiator or responder, transport
 * encryption, replay checks and timers. Write picks a peer by destination address and encrypts,
 * Receive dispatches by message type, and Tick drives retries, keep-alives and key expiry. These
 * entry points lock State::mu, collect messages and packets in an Out, and call the hooks through
 * flush after unlocking. Peers are configured by IpcSet, which works before Up, but nothing is
 * sent or received until Up, and Close is final.
 */
#include "transport/wireguard/device.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

namespace krav::transport::wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr size_t kMaxStaged = 128;
// An initiation from one peer is taken at most this often (floods).
constexpr auto kInitiationRate = std::chrono::milliseconds(50);

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Key& initialChain() {
  static const Key ck = Hash(bytes(kConstruction));
  return ck;
}
const Key& initialHash() {
  static const Key h = Hash(initialChain(), bytes(kIdentifier));
  return h;
}

Key labelKey(std::string_view label, const Key& pub) { return Hash(bytes(label), pub); }

// Integers are little-endian on the wire: 0x01020304 is written as 04 03 02 01. Shifts keep this
// independent of the host's byte order.
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The running hash h binds each later encryption to what was sent before it, and the chain key ck
// gathers the DH results. Both sides must mix the same values in the same order, or the next Open
// fails.
void mixHash(Key& h, std::span<const uint8_t> data) { h = Hash(h, data); }
void mixKey(Key& ck, std::span<const uint8_t> data) { Kdf(ck, data, &ck); }

Result<Key> parseHexKey(std::string_view v) {
  if (v.size() != 64) return errorf("invalid length");
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(v[2 * i]), lo = nib(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return errorf("invalid hex");
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

Result<AddrPort> parseEndpoint(std::string_view v) {
  // The last colon splits off the port, so the colons inside an IPv6 host stay with it:
  // "[::1]:51820" gives "[::1]" and "51820".
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return errorf("missing port");
  std::string_view host = v.substr(0, colon), port = v.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = IpAddr::Parse(host);
  if (!ip) return errorf("invalid address");
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return errorf("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return errorf("invalid port");
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return errorf("invalid port");
  return AddrPort{ip->Unmap(), static_cast<uint16_t>(p)};
}

Result<uint64_t> parseUint(std::string_view v, uint64_t max) {
  if (v.empty() || v.size() > 20) return errorf("invalid number");
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return errorf("invalid number");
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > max) return errorf("number out of range");
  return n;
}

// An unknown key is named only when it looks like one (never a value).
std::string keyName(std::string_view key) {
  if (key.empty() || key.size() > 32) return "(unnamed)";
  for (char c : key)
    if (!(c == '_' || (c >= 'a' && c <= 'z'))) return "(unnamed)";
  return std::string(key);
}

bool isZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

// The session keys of one handshake, one for each direction. localIndex is what the peer puts in
// messages to us, remoteIndex what we put in ours. The destructor wipes the keys, so dropping the
// owning pointer is enough.
struct Keypair {
  Key send{}, recv{};
  uint32_t localIndex = 0, remoteIndex = 0;
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  TimePoint created{};
  bool initiator = false;
  ~Keypair() {
    Wipe(send);
    Wipe(recv);
  }
};

enum class HsState { None, InitiationCreated, InitiationConsumed, ResponseCreated };

// One remote party with its handshake, keys and timers. In keepaliveAt, newHandshakeAt and
// zeroKeysAt a default TimePoint means the timer is off.
struct Peer {
  Key publicKey{}, psk{};
  Key staticStatic{};  // DH(our private, their public)
  bool staticOk = false;
  Key mac1Key{}, cookieKey{};
  AddrPort endpoint;
  std::vector<IpPrefix> allowed;
  uint16_t persistentKeepalive = 0;

  // Handshake.
  HsState hs = HsState::None;
  Key ck{}, h{}, ephPriv{}, remoteEph{};
  uint32_t hsLocalIndex = 0, hsRemoteIndex = 0;
  Tai64n lastTimestamp{};
  TimePoint lastInitiationConsumed{};
  // Kept because a cookie reply is sealed with the mac1 of the message it answers, and
  // consumeCookie needs it to open one.
  Mac lastMac1{};
  bool lastMac1Valid = false;
  // Cookie from the responder.
  Mac cookie{};
  TimePoint cookieAt{};
  bool hasCookie = false;

  // A responder's new keys wait in next until the initiator uses them, then become current.
  // previous still decrypts packets that were on their way when the keys changed.
  std::unique_ptr<Keypair> current, previous, next;

  // Timers.
  bool handshakeInFlight = false;
  TimePoint handshakeStarted{}, lastInitiationSent{};
  TimePoint retryAt{};
  TimePoint keepaliveAt{};      // send a keep-alive (data came, nothing went)
  TimePoint newHandshakeAt{};   // data went, nothing came
  TimePoint lastSent{};         // any authenticated message
  TimePoint zeroKeysAt{};
  std::deque<std::vector<uint8_t>> staged;

  PeerStats stats;
};

}  // namespace

// Tells whether a counter is new and marks it as seen. The bitmap is a ring of 64-bit words:
// counter 130 lies in word 130 / 64 = 2 (modulo kWords), bit 130 % 64 = 2. Call it only after the
// packet was authenticated, or a forged high counter would push the window past real packets.
bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_) {
    any_ = true;
    last_ = counter;
    std::memset(bitmap_, 0, sizeof bitmap_);
    bitmap_[(counter / 64) % kWords] |= uint64_t{1} << (counter % 64);
    return true;
  }
  if (counter > last_) {
    // Words entered for the first time still hold bits from a lap ago and must be cleared. Going
    // from 10 to 130 these are words 1 and 2; going from 10 to 20, from is 1 and to is 0, so
    // nothing is cleared.
    uint64_t from = last_ / 64 + 1, to = counter / 64;
    if (to - from + 1 >= kWords || to < from) {
      if (to >= from) std::memset(bitmap_, 0, sizeof bitmap_);
    } else {
      for (uint64_t w = from; w <= to; ++w) bitmap_[w % kWords] = 0;
    }
    last_ = counter;
  } else if (last_ - counter >= kBits - 64) {
    return false;  // older than the window
  }
  uint64_t& word = bitmap_[(counter / 64) % kWords];
  uint64_t bit = uint64_t{1} << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  any_ = false;
  std::memset(bitmap_, 0, sizeof bitmap_);
}

// Everything behind the Device. Its methods take no lock themselves: callers hold mu, except for
// flush, which must run without it. Times come in as t so that one call works with one moment.
struct Device::State {
  Hooks hooks;
  Now now;
  WallNow wall;
  mutable std::mutex mu;
  bool up = false, closed = false;
  Key priv{}, pub{};
  bool hasPriv = false;
  Key mac1Key{}, cookieKey{};
  std::vector<std::unique_ptr<Peer>> peers;
  // Maps the receiver index in an incoming message to its peer. Pending handshakes and keypairs
  // share it, and an index must leave the map before its peer is freed, or the pointer would
  // dangle.
  std::unordered_map<uint32_t, Peer*> indices;
  Tai64n lastStamp{};
  std::mt19937_64 rng{std::random_device{}()};
  // Cookies this responder hands out.
  Key cookieSecret{};
  TimePoint cookieSecretAt{};
  bool cookieSecretSet = false;
  size_t loadLimit = 64;
  std::deque<TimePoint> recentInitiations;

  // Work done under the lock and carried out after it.
  // A packet opened in place of no initialised buffer (it is overwritten).
  struct Plain {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  // One message in and one out is the common case: no allocation for it.
  struct Out {
    boost::container::small_vector<std::pair<std::vector<uint8_t>, AddrPort>, 2> sends;
    boost::container::small_vector<Plain, 1> delivers;
    std::vector<std::string> verbose, errors;
  };
  // Runs the hooks in a fixed order, messages first. mu isn't recursive, so a hook that called
  // back into the Device while it was held would deadlock; that is why the results are gathered
  // first.
  void flush(Out& out) {
    for (auto& [m, to] : out.sends)
      if (hooks.send) hooks.send(std::move(m), to);
    for (auto& p : out.delivers)
      if (hooks.deliver) hooks.deliver({p.bytes.get(), p.size});
    for (auto& l : out.verbose)
      if (hooks.verbose) hooks.verbose(l);
    for (auto& l : out.errors)
      if (hooks.error) hooks.error(l);
  }

  Peer* findPeer(const Key& pub) {
    for (auto& p : peers)
      if (p->publicKey == pub) return p.get();
    return nullptr;
  }

  // Random indices are tried until one is free. Zero is left out because dropIndex takes it to
  // mean no index.
  uint32_t newIndex(Peer* p) {
    for (;;) {
      uint32_t i = static_cast<uint32_t>(rng());
      if (i != 0 && !indices.count(i)) {
        indices[i] = p;
        return i;
      }
    }
  }
  void dropIndex(uint32_t i) {
    if (i) indices.erase(i);
  }
  void dropKeypair(std::unique_ptr<Keypair>& k) {
    if (k) dropIndex(k->localIndex);
    k.reset();
  }
  // Drops a pending handshake with its index and secrets. After consumeResponse has handed the
  // index to a keypair, hs is None, so the index stays in the map.
  void clearHandshake(Peer& p) {
    if (p.hs != HsState::None) dropIndex(p.hsLocalIndex);
    p.hs = HsState::None;
    p.hsLocalIndex = 0;
    Wipe(p.ephPriv);
    Wipe(p.ck);
  }
  void removePeer(Peer* p) {
    clearHandshake(*p);
    dropKeypair(p->current);
    dropKeypair(p->previous);
    dropKeypair(p->next);
    peers.erase(std::remove_if(peers.begin(), peers.end(), [p](auto& q) { return q.get() == p; }), peers.end());
  }
  // These values depend on the peer's public key and ours, so they have to be computed again when
  // the private key changes. With staticOk false the peer can't shake hands in either role.
  void precompute(Peer& p) {
    p.mac1Key = labelKey(kLabelMac1, p.publicKey);
    p.cookieKey = labelKey(kLabelCookie, p.publicKey);
    p.staticOk = hasPriv && SharedSecret(priv, p.publicKey, p.staticStatic);
  }

  // Gives strictly increasing timestamps even when the wall clock stands still or goes back, as a
  // peer drops an initiation whose stamp isn't newer. In that case the last stamp is raised by one
  // as a big-endian number: one ending in 01 ff then ends in 02 00.
  Tai64n stamp() {
    Tai64n t = Timestamp(wall());
    if (std::memcmp(t.data(), lastStamp.data(), t.size()) <= 0) {
      t = lastStamp;
      for (int i = 11; i >= 0 && ++t[i] == 0; --i) {
      }
    }
    lastStamp = t;
    return t;
  }

  bool keypairUsable(const Keypair* k, TimePoint t) const {
    return k && t - k->created < kRejectAfterTime && k->sendCounter < kRejectAfterMessages;
  }

  // mac1 and mac2 over the message (the last 32 bytes are the MACs).
  void addMacs(Peer& p, std::vector<uint8_t>& m, TimePoint t) {
    // The message must be complete except for its last 32 bytes. mac1 has to be in place before
    // mac2, which covers it; without a fresh cookie mac2 stays zero.
    size_t n = m.size();
    Mac mac1 = KeyedMac(p.mac1Key, {m.data(), n - 32});
    std::memcpy(m.data() + n - 32, mac1.data(), 16);
    p.lastMac1 = mac1;
    p.lastMac1Valid = true;
    if (p.hasCookie && t - p.cookieAt < kCookieRefreshTime) {
      Mac mac2 = KeyedMac(p.cookie, {m.data(), n - 16});
      std::memcpy(m.data() + n - 16, mac2.data(), 16);
    } else {
      std::memset(m.data() + n - 16, 0, 16);
    }
  }

  // Derives the cookie from the sender's address and port and a secret that changes with time, so
  // no state is kept for each sender. A sender gets the same cookie until the secret is renewed.
  // Port 443 goes in as 01 bb.
  Mac cookieFor(const AddrPort& from, TimePoint t) {
    if (!cookieSecretSet || t - cookieSecretAt >= kCookieRefreshTime) {
      RandomBytes(cookieSecret);
      cookieSecretAt = t;
      cookieSecretSet = true;
    }
    std::vector<uint8_t> a(from.addr.data(), from.addr.data() + from.addr.size());
    a.push_back(static_cast<uint8_t>(from.port >> 8));
    a.push_back(static_cast<uint8_t>(from.port));
    return KeyedMac(cookieSecret, a);
  }

  // Forgets entries older than a second, then compares. With the default limit of 64, the 65th
  // initiation within a second is the first to count as load.
  bool underLoad(TimePoint t) {
    while (!recentInitiations.empty() && t - recentInitiations.front() > std::chrono::seconds(1))
      recentInitiations.pop_front();
    return recentInitiations.size() > loadLimit;
  }

  // ---- initiator ----
  void sendInitiation(Peer& p, TimePoint t, Out& out, bool retry) {
    if (!hasPriv || !p.staticOk || !p.endpoint.IsValid()) return;
    if (!retry && p.handshakeInFlight) return;
    if (!retry && p.lastInitiationSent != TimePoint{} && t - p.lastInitiationSent < kRekeyTimeout) return;
    // handshakeStarted stays at the first attempt, so the limit in tick covers all retries
    // together.
    if (!p.handshakeInFlight) {
      p.handshakeInFlight = true;
      p.handshakeStarted = t;
    }
    // A retry uses a new index, ephemeral key and timestamp; a late answer to the previous attempt
    // no longer finds its index.
    clearHandshake(p);
    std::vector<uint8_t> m(kInitiationSize, 0);
    m[0] = kMessageInitiation;
    p.hsLocalIndex = newIndex(&p);
    putU32(m.data() + 4, p.hsLocalIndex);
    p.ck = initialChain();
    p.h = Hash(initialHash(), p.publicKey);
    p.ephPriv = NewPrivateKey();
    Key epub = PublicKey(p.ephPriv);
    std::memcpy(m.data() + 8, epub.data(), 32);
    mixKey(p.ck, epub);
    mixHash(p.h, epub);
    Key dh{}, k{};
    SharedSecret(p.ephPriv, p.publicKey, dh);
    Kdf(p.ck, dh, &p.ck, &k);
    // Our static key is sent encrypted: 32 bytes plus a 16-byte tag fill 40 to 87, and the
    // timestamp with its tag, 12 + 16 = 28, fills 88 to 115. Each key from Kdf seals one message,
    // so nonce 0 isn't reused.
    Seal(k, 0, pub, p.h, m.data() + 40);
    mixHash(p.h, {m.data() + 40, 48});
    Kdf(p.ck, p.staticStatic, &p.ck, &k);
    Tai64n ts = stamp();
    Seal(k, 0, ts, p.h, m.data() + 88);
    mixHash(p.h, {m.data() + 88, 28});
    Wipe(dh);
    Wipe(k);
    p.hs = HsState::InitiationCreated;
    addMacs(p, m, t);
    p.lastInitiationSent = t;
    // Up to 333 ms of jitter keeps two peers that started at the same moment from colliding on
    // every retry.
    std::uniform_int_distribution<int> jitter(0, 333);
    p.retryAt = t + kRekeyTimeout + std::chrono::milliseconds(jitter(rng));
    p.lastSent = t;
    ++p.stats.initiationsSent;
    out.verbose.push_back("Sending handshake initiation");
    out.sends.emplace_back(std::move(m), p.endpoint);
  }

  // Finishes a handshake we began and makes its keys current. It computes on copies of ck and h,
  // so a response that fails to open leaves the pending handshake intact for the real one.
  void consumeResponse(std::span<const uint8_t> m, const AddrPort& from, TimePoint t, Out& out) {
    uint32_t receiver = getU32(m.data() + 8);
    auto it = indices.find(receiver);
    if (it == indices.end()) return;
    Peer& p = *it->second;
    if (p.hs != HsState::InitiationCreated || p.hsLocalIndex != receiver) return;
    Key ck = p.ck, h = p.h, epub{}, dh{}, tau{}, k{};
    std::memcpy(epub.data(), m.data() + 12, 32);
    mixHash(h, epub);
    mixKey(ck, epub);
    if (!SharedSecret(p.ephPriv, epub, dh)) return;
    mixKey(ck, dh);
    if (!SharedSecret(priv, epub, dh)) return;
    mixKey(ck, dh);
    Kdf(ck, p.psk, &ck, &tau, &k);
    mixHash(h, tau);
    uint8_t empty[1];
    if (!Open(k, 0, {m.data() + 44, 16}, h, empty)) return;
    auto kp = std::make_unique<Keypair>();
    // The first output sends and the second receives; consumeInitiation takes them the other way
    // round, so that each side's send key is the other's recv key.
    Kdf(ck, {}, &kp->send, &kp->recv);
    kp->initiator = true;
    kp->created = t;
    kp->remoteIndex = getU32(m.data() + 4);
    kp->localIndex = p.hsLocalIndex;  // the index now names the keypair
    p.hs = HsState::None;
    p.hsLocalIndex = 0;
    Wipe(p.ephPriv);
    Wipe(ck);
    dropKeypair(p.previous);
    dropKeypair(p.next);
    p.previous = std::move(p.current);
    p.current = std::move(kp);
    p.endpoint = from;
    p.handshakeInFlight = false;
    p.newHandshakeAt = {};
    p.zeroKeysAt = t + 3 * kRejectAfterTime;
    ++p.stats.handshakes;
    out.verbose.push_back("Received handshake response");
    // Confirm the keys to the responder: staged data, else a keep-alive.
    if (p.staged.empty()) {
      sendData(p, {}, t, out);
    } else {
      // Taken out first because sendData may put packets back into p.staged while this loop runs.
      auto staged = std::move(p.staged);
      for (auto& pkt : staged) sendData(p, pkt, t, out);
    }
  }

  // Only stores the cookie; no message is sent. Later handshake messages to this peer carry a mac2
  // made with it while it is fresh. Opening with lastMac1 ties the reply to our latest message.
  void consumeCookie(std::span<const uint8_t> m, TimePoint t, Out& out) {
    auto it = indices.find(getU32(m.data() + 4));
    if (it == indices.end()) return;
    Peer& p = *it->second;
    if (!p.lastMac1Valid) return;
    Mac cookie{};
    if (!XOpen(p.cookieKey, m.data() + 8, {m.data() + 32, 32}, p.lastMac1, cookie.data())) return;
    p.cookie = cookie;
    p.cookieAt = t;
    p.hasCookie = true;
    ++p.stats.cookiesReceived;
    out.verbose.push_back("Received cookie response");
  }

  // ---- responder ----
  bool checkMacs(std::span<const uint8_t> m, const AddrPort& from, TimePoint t, Out& out, uint32_t sender) {
    size_t n = m.size();
    Mac mac1 = KeyedMac(mac1Key, {m.data(), n - 32});
    if (!Equal(mac1, m.subspan(n - 32, 16))) return false;
    // Counted after mac1 is checked, so junk doesn't add to the load.
    if (m[0] == kMessageInitiation) recentInitiations.push_back(t);
    if (!underLoad(t)) return true;
    Mac cookie = cookieFor(from, t);
    Mac mac2 = KeyedMac(cookie, {m.data(), n - 16});
    if (Equal(mac2, m.subspan(n - 16, 16))) return true;
    // Under load and no valid cookie: hand one out instead of answering.
    std::vector<uint8_t> r(kCookieReplySize, 0);
    r[0] = kMessageCookieReply;
    putU32(r.data() + 4, sender);
    RandomBytes({r.data() + 8, 24});
    XSeal(cookieKey, r.data() + 8, cookie, mac1, r.data() + 32);
    out.sends.emplace_back(std::move(r), from);
    return false;
  }

  // Answers an initiation: it unseals the sender's static key, looks up the peer, checks the
  // timestamp, then builds the response and derives the keys in one go. Nothing in the peer
  // changes until these checks have passed.
  void consumeInitiation(std::span<const uint8_t> m, const AddrPort& from, TimePoint t, Out& out) {
    if (!hasPriv) return;
    if (!checkMacs(m, from, t, out, getU32(m.data() + 4))) return;
    Key ck = initialChain(), h = Hash(initialHash(), pub), epub{}, dh{}, k{}, peerPub{};
    std::memcpy(epub.data(), m.data() + 8, 32);
    mixHash(h, epub);
    mixKey(ck, epub);
    if (!SharedSecret(priv, epub, dh)) return;
    Kdf(ck, dh, &ck, &k);
    if (!Open(k, 0, {m.data() + 40, 48}, h, peerPub.data())) return;
    mixHash(h, {m.data() + 40, 48});
    Peer* pp = findPeer(peerPub);
    if (!pp || !pp->staticOk) return;
    Peer& p = *pp;
    Kdf(ck, p.staticStatic, &ck, &k);
    Tai64n ts{};
    if (!Open(k, 0, {m.data() + 88, 28}, h, ts.data())) return;
    mixHash(h, {m.data() + 88, 28});
    // Replayed or flooded initiations are dropped.
    if (std::memcmp(ts.data(), p.lastTimestamp.data(), ts.size()) <= 0) return;
    if (p.lastInitiationConsumed != TimePoint{} && t - p.lastInitiationConsumed < kInitiationRate) return;
    p.lastTimestamp = ts;
    p.lastInitiationConsumed = t;
    // Our own pending initiation to this peer is given up here, so a response to it will no longer
    // match.
    clearHandshake(p);
    p.remoteEph = epub;
    p.hsRemoteIndex = getU32(m.data() + 4);
    p.endpoint = from;

    // The response.
    std::vector<uint8_t> r(kResponseSize, 0);
    r[0] = kMessageResponse;
    uint32_t local = newIndex(&p);
    putU32(r.data() + 4, local);
    putU32(r.data() + 8, p.hsRemoteIndex);
    Key eph = NewPrivateKey(), rpub = PublicKey(eph), tau{};
    std::memcpy(r.data() + 12, rpub.data(), 32);
    mixKey(ck, rpub);
    mixHash(h, rpub);
    SharedSecret(eph, epub, dh);
    mixKey(ck, dh);
    SharedSecret(eph, p.publicKey, dh);
    mixKey(ck, dh);
    Kdf(ck, p.psk, &ck, &tau, &k);
    mixHash(h, tau);
    Seal(k, 0, {}, h, r.data() + 44);
    addMacs(p, r, t);
    auto kp = std::make_unique<Keypair>();
    Kdf(ck, {}, &kp->recv, &kp->send);
    kp->initiator = false;
    kp->created = t;
    kp->localIndex = local;
    kp->remoteIndex = p.hsRemoteIndex;
    Wipe(eph);
    Wipe(ck);
    Wipe(dh);
    Wipe(k);
    // Sends only once the initiator has used it.
    dropKeypair(p.next);
    p.next = std::move(kp);
    p.lastSent = t;
    p.zeroKeysAt = t + 3 * kRejectAfterTime;
    ++p.stats.handshakes;
    out.verbose.push_back("Received handshake initiation, sending response");
    out.sends.emplace_back(std::move(r), from);
  }

  // ---- transport ----
  void sendData(Peer& p, std::span<const uint8_t> packet, TimePoint t, Out& out) {
    Keypair* k = p.current.get();
    if (!keypairUsable(k, t)) {
      if (!packet.empty()) {
        if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
        p.staged.emplace_back(packet.begin(), packet.end());
      }
      // A responder's fresh keys wait for the initiator's first message.
      if (!keypairUsable(p.next.get(), t)) sendInitiation(p, t, out, false);
      return;
    }
    // Padding rounds up to 16 bytes, which hides the exact length: 100 becomes (100 + 15) & ~15 =
    // 112, and 0 stays 0.
    size_t padded = (packet.size() + 15) & ~size_t{15};
    std::vector<uint8_t> m(kTransportHeaderSize + padded + kTagSize, 0);
    m[0] = kMessageTransport;
    putU32(m.data() + 4, k->remoteIndex);
    // The counter is the nonce, so it must differ for each message sealed with the same key.
    uint64_t counter = k->sendCounter++;
    putU64(m.data() + 8, counter);
    uint8_t* body = m.data() + kTransportHeaderSize;
    std::memcpy(body, packet.data(), packet.size());
    Seal(k->send, counter, {body, padded}, {}, body);
    p.lastSent = t;
    p.keepaliveAt = {};
    // Runs from the first unanswered packet: later packets don't push it back, and consumeData
    // clears it.
    if (!packet.empty() && p.newHandshakeAt == TimePoint{}) p.newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout;
    p.stats.txBytes += m.size();
    out.sends.emplace_back(std::move(m), p.endpoint);
    // The initiator renews its keys in time.
    if (k->initiator && (t - k->created >= kRekeyAfterTime || k->sendCounter >= kRekeyAfterMessages))
      sendInitiation(p, t, out, false);
  }

  // Decrypts a transport message, updates keys and timers, and delivers the inner packet.
  // Endpoint, timers and keys change only after Open and Accept succeed, so a forged or replayed
  // packet can't move the session.
  void consumeData(std::span<const uint8_t> m, const AddrPort& from, TimePoint t, Out& out) {
    auto it = indices.find(getU32(m.data() + 4));
    if (it == indices.end()) return;
    Peer& p = *it->second;
    uint32_t idx = getU32(m.data() + 4);
    Keypair* k = nullptr;
    for (auto* c : {p.current.get(), p.next.get(), p.previous.get()})
      if (c && c->localIndex == idx) k = c;
    if (!k || t - k->created >= kRejectAfterTime) return;
    uint64_t counter = getU64(m.data() + 8);
    const size_t n = m.size() - kTransportMinSize;
    Plain plain{std::unique_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(n, 1)]), n};
    if (!Open(k->recv, counter, m.subspan(kTransportHeaderSize), {}, plain.bytes.get())) return;
    if (!k->replay.Accept(counter)) return;
    if (k == p.next.get()) {
      // The initiator confirmed the responder's keys.
      dropKeypair(p.previous);
      // k stays valid below, since moving a unique_ptr hands over ownership without moving the
      // Keypair itself.
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      auto staged = std::move(p.staged);
      for (auto& pkt : staged) sendData(p, pkt, t, out);
    }
    p.endpoint = from;
    p.newHandshakeAt = {};
    p.stats.rxBytes += m.size();
    if (k->initiator && t - k->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
      sendInitiation(p, t, out, false);
    if (n == 0) return;  // a keep-alive
    if (p.keepaliveAt == TimePoint{}) p.keepaliveAt = t + kKeepaliveTimeout;
    // The packet's own length; the rest is padding.
    const uint8_t* b = plain.bytes.get();
    size_t len = 0;
    IpAddr src;
    if ((b[0] >> 4) == 4 && n >= 20) {
      // IPv4 gives its total length, IPv6 only what follows the 40-byte header. A 100-byte IPv4
      // packet padded to 112 gives len 100, and the 12 bytes of padding are cut off below.
      len = size_t(b[2]) << 8 | b[3];
      src = IpAddr::FromBytes(b + 12, 4);
    } else if ((b[0] >> 4) == 6 && n >= 40) {
      len = 40 + (size_t(b[4]) << 8 | b[5]);
      src = IpAddr::FromBytes(b + 8, 16);
    } else {
      return;
    }
    if (len > n || len == 0) return;
    plain.size = len;
    if (route(src) != &p) return;  // not from an allowed IP of this peer
    out.delivers.push_back(std::move(plain));
  }

  Peer* route(const IpAddr& dst) {
    Peer* best = nullptr;
    int bits = -1;
    for (auto& p : peers)
      for (auto& pre : p->allowed)
        if (pre.Bits() > bits && pre.Addr().Is4() == dst.Is4() && pre.Contains(dst)) {
          best = p.get();
          bits = pre.Bits();
        }
    return best;
  }

  void tick(TimePoint t, Out& out) {
    for (auto& pp : peers) {
      Peer& p = *pp;
      if (p.handshakeInFlight && t >= p.retryAt) {
        if (t - p.handshakeStarted >= kRekeyAttemptTime) {
          p.handshakeInFlight = false;
          // Packets waiting for the keys go too; new traffic may start a fresh handshake.
          p.staged.clear();
          clearHandshake(p);
          out.verbose.push_back("Handshake did not complete after 90 seconds, giving up");
        } else {
          out.verbose.push_back("Handshake did not complete after 5 seconds, retrying");
          sendInitiation(p, t, out, true);
        }
      }
      if (p.keepaliveAt != TimePoint{} && t >= p.keepaliveAt) {
        p.keepaliveAt = {};
        if (keypairUsable(p.current.get(), t)) sendData(p, {}, t, out);
      }
      if (p.newHandshakeAt != TimePoint{} && t >= p.newHandshakeAt) {
        p.newHandshakeAt = {};
        out.verbose.push_back("Retrying handshake because we stopped hearing back");
        sendInitiation(p, t, out, false);
      }
      if (up && p.persistentKeepalive && t - p.lastSent >= std::chrono::seconds(p.persistentKeepalive))
        sendData(p, {}, t, out);
      if (p.zeroKeysAt != TimePoint{} && t >= p.zeroKeysAt) {
        // Ends an old session by erasing its keys. Each completed handshake moves this time ahead,
        // so it fires only when none has followed.
        p.zeroKeysAt = {};
        dropKeypair(p.current);
        dropKeypair(p.previous);
        dropKeypair(p.next);
        clearHandshake(p);
      }
    }
  }

  // ---- configuration ----
  Error set(std::string_view text) {
    Peer* peer = nullptr;
    bool skipPeer = false;  // update_only for a peer we do not have
    bool newPeer = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line.empty()) break;  // the end of one operation
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return errorf("failed to parse line: no key=value");
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "public_key") {
        auto k = parseHexKey(value);
        if (!k) return errorf("failed to set public_key: {}", k.error().Message());
        skipPeer = false;
        peer = findPeer(*k);
        newPeer = !peer;
        if (!peer) {
          auto p = std::make_unique<Peer>();
          p->publicKey = *k;
          p->stats.publicKey = *k;
          precompute(*p);
          peer = p.get();
          peers.push_back(std::move(p));
        }
        // A peer with our own public key is no peer.
        if (hasPriv && peer->publicKey == pub) {
          removePeer(peer);
          peer = nullptr;
          skipPeer = true;
        }
        continue;
      }
      if (!peer && !skipPeer) {
        if (key == "private_key") {
          auto k = parseHexKey(value);
          if (!k) return errorf("failed to set private_key: {}", k.error().Message());
          // The public key, the MAC keys and each peer's shared secret follow from the private
          // key, so they are renewed here and the old sessions dropped.
          priv = *k;
          hasPriv = !isZero(priv);
          pub = hasPriv ? PublicKey(priv) : Key{};
          mac1Key = labelKey(kLabelMac1, pub);
          cookieKey = labelKey(kLabelCookie, pub);
          if (Peer* self = hasPriv ? findPeer(pub) : nullptr) removePeer(self);
          for (auto& p : peers) {
            precompute(*p);
            clearHandshake(*p);
            dropKeypair(p->current);
            dropKeypair(p->previous);
            dropKeypair(p->next);
          }
        } else if (key == "listen_port" || key == "fwmark") {
          if (auto n = parseUint(value, key == "listen_port" ? 65535 : 0xffffffff); !n)
            return errorf("failed to set {}: {}", key, n.error().Message());
          // The transport binding owns its socket: nothing to rebind here.
        } else if (key == "replace_peers") {
          if (value != "true") return errorf("failed to set replace_peers, invalid value");
          while (!peers.empty()) removePeer(peers.back().get());
        } else {
          return errorf("invalid UAPI device key: {}", keyName(key));
        }
        continue;
      }
      // Lines for a skipped peer are checked by name only, their values ignored, until the next
      // public_key.
      if (skipPeer) {
        if (key == "update_only" || key == "remove" || key == "preshared_key" || key == "endpoint" ||
            key == "persistent_keepalive_interval" || key == "replace_allowed_ips" || key == "allowed_ip" ||
            key == "protocol_version")
          continue;
        return errorf("invalid UAPI peer key: {}", keyName(key));
      }
      if (key == "update_only") {
        if (value != "true") return errorf("failed to set update only, invalid value");
        if (newPeer) {
          removePeer(peer);
          peer = nullptr;
          skipPeer = true;
        }
      } else if (key == "remove") {
        if (value != "true") return errorf("failed to set remove, invalid value");
        removePeer(peer);
        peer = nullptr;
        skipPeer = true;
      } else if (key == "preshared_key") {
        auto k = parseHexKey(value);
        if (!k) return errorf("failed to set preshared_key: {}", k.error().Message());
        peer->psk = *k;
      } else if (key == "endpoint") {
        auto e = parseEndpoint(value);
        if (!e) return errorf("failed to set endpoint: {}", e.error().Message());
        peer->endpoint = *e;
        peer->stats.endpoint = *e;
      } else if (key == "persistent_keepalive_interval") {
        auto n = parseUint(value, 65535);
        if (!n) return errorf("failed to set persistent keepalive interval: {}", n.error().Message());
        bool was = peer->persistentKeepalive != 0;
        peer->persistentKeepalive = static_cast<uint16_t>(*n);
        peer->stats.persistentKeepalive = peer->persistentKeepalive;
        // Turned on while up: a keep-alive at once (which hand-shakes).
        if (!was && *n && up) peer->lastSent = {};
      } else if (key == "replace_allowed_ips") {
        if (value != "true") return errorf("failed to replace allowedips, invalid value");
        peer->allowed.clear();
      } else if (key == "allowed_ip") {
        auto pre = IpPrefix::Parse(value);
        if (!pre) return errorf("failed to set allowed ip: invalid prefix");
        IpPrefix m = pre->Masked();
        // An address belongs to one peer only.
        for (auto& p : peers)
          std::erase_if(p->allowed, [&](const IpPrefix& q) { return q == m; });
        peer->allowed.push_back(m);
      } else if (key == "protocol_version") {
        if (value != "1") return errorf("invalid protocol version");
      } else {
        return errorf("invalid UAPI peer key: {}", keyName(key));
      }
    }
    return {};
  }
};

Device::Device(Hooks hooks, Now now, WallNow wall) : s_(std::make_unique<State>()) {
  s_->hooks = std::move(hooks);
  s_->now = now ? std::move(now) : Now([] { return Clock::now(); });
  s_->wall = wall ? std::move(wall) : WallNow([] { return std::chrono::system_clock::now(); });
}

Device::~Device() { Close(); }

Error Device::IpcSet(std::string_view text) {
  std::lock_guard l(s_->mu);
  if (s_->closed) return errorf("device closed");
  return s_->set(text);
}

// Peers with a persistent keep-alive get one at once. As no peer has keys before Up, this starts
// their handshakes.
void Device::Up() {
  State::Out out;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed || s_->up) return;
    s_->up = true;
    TimePoint t = s_->now();
    for (auto& p : s_->peers)
      if (p->persistentKeepalive) s_->sendData(*p, {}, t, out);
  }
  s_->flush(out);
}

// The destructor calls this too, so a second call must do nothing. Removing the peers destroys
// their keypairs, which wipes the session keys.
void Device::Close() {
  std::lock_guard l(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  s_->up = false;
  while (!s_->peers.empty()) s_->removePeer(s_->peers.back().get());
  Wipe(s_->priv);
  Wipe(s_->cookieSecret);
}

// Drops the packet silently when the device isn't up, the header is too short or no peer covers
// the destination. The version in the first four bits decides where that address lies: offset 16
// for IPv4, 24 for IPv6.
void Device::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  IpAddr dst;
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) dst = IpAddr::FromBytes(packet.data() + 16, 4);
  else if ((packet[0] >> 4) == 6 && packet.size() >= 40) dst = IpAddr::FromBytes(packet.data() + 24, 16);
  else return;
  State::Out out;
  {
    std::lock_guard l(s_->mu);
    if (!s_->up) return;
    Peer* p = s_->route(dst);
    if (!p) return;
    s_->sendData(*p, packet, s_->now(), out);
  }
  s_->flush(out);
}

// The size checks here are what let the consume methods read at fixed offsets without checks of
// their own. The type is one byte, and the three after it must be zero.
void Device::Receive(std::span<const uint8_t> m, const AddrPort& from) {
  if (m.size() < 4 || m[1] || m[2] || m[3]) return;
  State::Out out;
  {
    std::lock_guard l(s_->mu);
    if (!s_->up) return;
    TimePoint t = s_->now();
    switch (m[0]) {
      case kMessageInitiation:
        if (m.size() == kInitiationSize) s_->consumeInitiation(m, from, t, out);
        break;
      case kMessageResponse:
        if (m.size() == kResponseSize && s_->checkMacs(m, from, t, out, getU32(m.data() + 4)))
          s_->consumeResponse(m, from, t, out);
        break;
      case kMessageCookieReply:
        if (m.size() == kCookieReplySize) s_->consumeCookie(m, t, out);
        break;
      case kMessageTransport:
        if (m.size() >= kTransportMinSize) s_->consumeData(m, from, t, out);
        break;
      default:
        break;
    }
  }
  s_->flush(out);
}

void Device::Tick() {
  State::Out out;
  {
    std::lock_guard l(s_->mu);
    if (!s_->up) return;
    s_->tick(s_->now(), out);
  }
  s_->flush(out);
}

// Returns copies, so the result stays valid after unlocking. The endpoint is taken from the peer
// itself, as incoming messages change it without touching stats.
std::vector<PeerStats> Device::Peers() const {
  std::lock_guard l(s_->mu);
  std::vector<PeerStats> v;
  TimePoint t = s_->now();
  for (auto& p : s_->peers) {
    PeerStats st = p->stats;
    st.endpoint = p->endpoint;
    st.hasKeypair = s_->keypairUsable(p->current.get(), t);
    v.push_back(st);
  }
  return v;
}

Key Device::LocalPublicKey() const {
  std::lock_guard l(s_->mu);
  return s_->pub;
}

// With 0, a single recent initiation already counts as load, so each initiation must bring a valid
// cookie.
void Device::SetLoadLimit(size_t n) {
  std::lock_guard l(s_->mu);
  s_->loadLimit = n;
}

}  // namespace krav::transport::wireguard
