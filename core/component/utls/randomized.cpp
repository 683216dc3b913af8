/*
 * Draws a ClientHello shape from a 64-bit seed and a table of probabilities.
 * GenerateRandomizedShape feeds the seed to a SeededRandom and takes its choices from that one
 * stream: version, cipher suites, signature schemes, groups, key shares, then extensions, which
 * are shuffled near the end. The stream is the shared state, so adding, dropping or reordering a
 * draw changes the shapes that existing seeds give. The result names groups and key sizes but
 * holds no key bytes.
 */
#include "component/utls/randomized.hpp"

#include "component/utls/hello.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace krav::component::utls {

namespace {

// splitmix64: small, and the same sequence on every platform for one seed.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The sum wraps modulo 2^64, and the odd step takes the state through 2^64 values before it
    // repeats. The lines below mix a copy, so the state itself stays a plain counter.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // True with probability p (p <= 0 never, p >= 1 always).
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  // For n of 0 or 1 the answer is 0 and no draw is spent, which also keeps the modulo from
  // dividing by zero.
  size_t Below(size_t n) { return n <= 1 ? 0 : static_cast<size_t>(Next() % n); }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    // Fisher-Yates from the back: slot i - 1 swaps with one of the first i slots, itself included.
    // Five elements spend four draws, so the length of a list also affects the choices made after
    // it.
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  uint64_t state_;
};

ShapeExtension Ext(ShapeExtKind kind, uint16_t type) {
  ShapeExtension x;
  x.Kind = kind;
  x.Type = type;
  return x;
}

}  // namespace

const RandomizedWeights& DefaultRandomizedWeights() {
  // Allocated once and not destroyed, so the reference stays valid even while other static objects
  // are torn down at exit.
  static const RandomizedWeights& w = *new RandomizedWeights;
  return w;
}

uint64_t NewRandomizedSeed() {
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed) != 1)
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

HelloShape GenerateRandomizedShape(uint64_t seed, const RandomizedWeights& w) {
  SeededRandom r(seed);
  HelloShape s;
  s.Name = "randomized";
  s.Client = "Randomized";
  s.Version = "0";
  s.MinVersion = 0x0303;
  // Drawn first because tls13 decides further down which lists, shares and extensions exist, and
  // some later draws happen under it alone.
  s.MaxVersion = r.Chance(w.MaxVersionTLS13) ? 0x0304 : 0x0303;
  const bool tls13 = s.MaxVersion == 0x0304;
  const bool grease = r.Chance(0.5);

  // Cipher suites: TLS 1.3 ones first, then a possibly thinned TLS 1.2 list.
  std::vector<uint16_t> v13{0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> v12{0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
  // Each of the twelve suites goes with probability 0.4, so about seven stay before the two needed
  // ones are put back.
  if (r.Chance(w.RemoveRandomCiphers)) {
    std::vector<uint16_t> kept;
    for (auto c : v12)
      if (!r.Chance(0.4)) kept.push_back(c);
    // Keep an ECDHE-AES-GCM suite for each key type (ECDSA, RSA) so a
    // TLS 1.2 server always has a choice.
    for (uint16_t needed : {uint16_t{0xC02B}, uint16_t{0xC02F}})
      if (std::find(kept.begin(), kept.end(), needed) == kept.end()) kept.push_back(needed);
    v12 = std::move(kept);
  }
  // Comes after the thinning, so a suite put back at the end of kept does not stay at the end.
  r.Shuffle(v12);
  if (grease) s.CipherSuites.push_back(kGreasePlaceholder);
  if (tls13) {
    r.Shuffle(v13);
    s.CipherSuites.insert(s.CipherSuites.end(), v13.begin(), v13.end());
  }
  s.CipherSuites.insert(s.CipherSuites.end(), v12.begin(), v12.end());

  // Signature schemes.
  std::vector<uint16_t> sigs{0x0403, 0x0401, 0x0503, 0x0501, 0x0601};
  if (r.Chance(w.SigAppendECDSASHA1)) sigs.push_back(0x0203);
  if (r.Chance(w.SigAppendECDSAP521SHA512)) sigs.push_back(0x0603);
  // TLS 1.3 signs with RSA only through PSS, so it is always offered there.
  if (r.Chance(w.SigAppendPSSSHA256) || tls13) sigs.push_back(0x0804);
  if (r.Chance(w.SigAppendPSSSHA384AndSHA512)) {
    sigs.push_back(0x0805);
    sigs.push_back(0x0806);
  }
  r.Shuffle(sigs);

  // Groups and shares. A TLS 1.3 hello that does not lead with a P-256
  // share leads with X25519, so X25519 is offered then.
  const bool p256First = tls13 && r.Chance(w.FirstKeyShareP256);
  // The draw stands left of ||, so it is spent whether or not X25519 is forced. With the default
  // FirstKeyShareP256 of 0.0, p256First is false, and a TLS 1.3 shape offers X25519 even when the
  // 0.71 draw fails.
  const bool x25519 = r.Chance(w.GroupAppendX25519) || (tls13 && !p256First);
  const bool p521 = r.Chance(w.GroupAppendP521);
  std::vector<uint16_t> groups;
  if (grease) groups.push_back(kGreasePlaceholder);
  if (x25519 && tls13) groups.push_back(kGroupX25519MLKEM768);
  if (x25519) groups.push_back(kGroupX25519);
  groups.push_back(kGroupP256);
  groups.push_back(kGroupP384);
  if (p521) groups.push_back(kGroupP521);

  // A share must name a group offered above: the hybrid one needs x25519, X25519 is taken when
  // p256First is false, which has forced x25519 on, and P-256 is in groups unconditionally. Shares
  // also follow the order of groups, as TLS 1.3 requires.
  std::vector<ShapeKeyShare> shares;
  if (tls13) {
    if (grease) shares.push_back({kGreasePlaceholder, 1});
    // Both are drawn up front, even where p256First or a missing x25519 leaves one unused, so the
    // number of draws here is fixed.
    const bool extraP256 = r.Chance(w.KeyShareAppendExtraGroups);
    const bool leadingHybrid = r.Chance(w.KeyShareAppendExtraGroups);
    // 1216 bytes are an ML-KEM-768 encapsulation key of 1184 plus an X25519 key of 32. The 65
    // below is an uncompressed P-256 point: a format byte and two 32-byte coordinates.
    if (x25519 && leadingHybrid) shares.push_back({kGroupX25519MLKEM768, 1216});
    if (p256First) {
      shares.push_back({kGroupP256, 65});
    } else {
      shares.push_back({kGroupX25519, 32});
      if (extraP256) shares.push_back({kGroupP256, 65});
    }
  }

  std::vector<ShapeExtension> exts;
  exts.push_back(Ext(ShapeExtKind::ServerName, kExtServerName));
  if (r.Chance(w.AppendExtendedMasterSecret)) exts.push_back(Ext(ShapeExtKind::Raw, kExtExtendedMasterSecret));
  if (r.Chance(w.AppendRenegotiationInfo)) {
    auto x = Ext(ShapeExtKind::Raw, kExtRenegotiationInfo);
    // A zero length byte, since a first handshake has no earlier verify data to repeat.
    x.Bytes = {0};
    exts.push_back(std::move(x));
  }
  {
    auto x = Ext(ShapeExtKind::U16List, kExtSupportedGroups);
    x.Values = groups;
    exts.push_back(std::move(x));
  }
  {
    auto x = Ext(ShapeExtKind::U8List, kExtECPointFormats);
    x.Bytes = {0};
    exts.push_back(std::move(x));
  }
  exts.push_back(Ext(ShapeExtKind::Raw, kExtSessionTicket));
  const bool alpn = r.Chance(w.AppendALPN);
  if (alpn) {
    auto x = Ext(ShapeExtKind::ALPN, kExtALPN);
    x.Protocols = {"h2", "http/1.1"};
    x.UseNextProtos = true;
    exts.push_back(std::move(x));
  }
  if (r.Chance(w.AppendStatusRequest)) exts.push_back(Ext(ShapeExtKind::StatusRequest, kExtStatusRequest));
  {
    auto x = Ext(ShapeExtKind::U16List, kExtSignatureAlgorithms);
    x.Values = sigs;
    exts.push_back(std::move(x));
  }
  if (r.Chance(w.AppendSCT)) exts.push_back(Ext(ShapeExtKind::Raw, kExtSCT));
  if (tls13) {
    auto ks = Ext(ShapeExtKind::KeyShare, kExtKeyShare);
    ks.Shares = shares;
    exts.push_back(std::move(ks));
    auto modes = Ext(ShapeExtKind::U8List, kExtPSKModes);
    // Mode 1 is psk_dhe_ke, resumption together with a fresh key exchange.
    modes.Bytes = {1};
    exts.push_back(std::move(modes));
    auto versions = Ext(ShapeExtKind::U8LenU16List, kExtSupportedVersions);
    if (grease) versions.Values.push_back(kGreasePlaceholder);
    versions.Values.push_back(0x0304);
    versions.Values.push_back(0x0303);
    exts.push_back(std::move(versions));
    // ALPS carries settings for a protocol agreed through ALPN, so without ALPN the extension is
    // left out and its draw is not spent.
    if (alpn && r.Chance(w.AppendALPS)) {
      auto x = Ext(ShapeExtKind::ALPS, kExtALPSOld);
      x.Protocols = {"h2"};
      exts.push_back(std::move(x));
    }
  }
  // Runs before grease and padding are added because those have fixed places: Slot 1 in front,
  // Slot 2 behind the shuffled entries, padding last.
  r.Shuffle(exts);

  if (grease) {
    ShapeExtension g1;
    g1.Kind = ShapeExtKind::Grease;
    g1.Slot = 1;
    exts.insert(exts.begin(), std::move(g1));
    ShapeExtension g2;
    g2.Kind = ShapeExtKind::Grease;
    g2.Slot = 2;
    exts.push_back(std::move(g2));
  }
  if (r.Chance(w.AppendPadding)) exts.push_back(Ext(ShapeExtKind::Padding, kExtPadding));
  s.Extensions = std::move(exts);
  s.Shuffle = false;  // the order is the seed's, the same for every connection
  return s;
}

}  // namespace krav::component::utls
