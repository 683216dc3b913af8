/*
 * Turns a fingerprint name into a ClientHello of that client's shape and keeps the private keys
 * behind its shares. GetFingerprint finds the name in a table built on first use, and
 * BuildHandshakeState fills the shape with random values, GREASE, fresh keys and the caller's
 * server name and protocols. The result stays an editable list of extensions, which the retry,
 * WebSocket and hybrid removal functions change; Marshal writes the bytes and sizes the padding.
 * The key_share extension, supported_groups and KeyShares describe the same groups, so an edit to
 * one has to carry to the others.
 */
#include "component/utls/hello.hpp"

#include "common/log/log.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "component/utls/randomized.hpp"
#include "component/utls/shapes.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

namespace krav::component::utls {

namespace {

// ---- bytes ----------------------------------------------------------------

void PutU8(std::vector<uint8_t>& b, size_t v) { b.push_back(static_cast<uint8_t>(v)); }
// Big-endian, as TLS wants. Only the low 16 bits are kept, so a length must be known to fit.
void AppendU16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutU24(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  AppendU16(b, v);
}
void PutBytes(std::vector<uint8_t>& b, std::span<const uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); }

// ---- randomness -------------------------------------------------------------

Status Fill(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return errorf("utls: no randomness");
  return {};
}

// UniformBelow in [0, n); n > 0. Falls back to 0 only when the random source fails,
// which the caller already checked through Fill.
size_t UniformBelow(size_t n) {
  if (n <= 1) return 0;
  // limit is the largest multiple of n that fits, and draws at or above it are repeated, so that
  // the remainder is not biased to small results. For n = 12 the top four 64-bit values are
  // redrawn.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) != 1) return 0;
    if (r < limit) return static_cast<size_t>(r % n);
  }
}

// A GREASE value has two equal bytes ending in A: a draw of 3 gives 0x3A and then 0x3A3A.
uint16_t DrawGrease() {
  uint8_t b = static_cast<uint8_t>((UniformBelow(16) << 4) | 0x0A);
  return static_cast<uint16_t>((b << 8) | b);
}

// One value for each use within a hello. Groups serves both supported_groups and key_share, where
// a share must name an offered group.
struct GreaseValues {
  uint16_t Ciphers = 0, Groups = 0, Slot1 = 0, Slot2 = 0, Versions = 0;
};

GreaseValues DrawGreaseValues() {
  GreaseValues g;
  g.Ciphers = DrawGrease();
  g.Groups = DrawGrease();
  g.Slot1 = DrawGrease();
  g.Slot2 = DrawGrease();
  // Two extensions may not have the same type. Flipping one bit in each byte keeps the GREASE
  // form: 0x3A3A becomes 0x2A2A.
  if (g.Slot2 == g.Slot1) g.Slot2 ^= 0x1010;
  g.Versions = DrawGrease();
  return g;
}

uint16_t Degrease(uint16_t v, uint16_t grease) { return v == kGreasePlaceholder ? grease : v; }

// ---- key shares -------------------------------------------------------------

struct HelloPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<KeySharePrivate> NewP256Share() {
  std::unique_ptr<EVP_PKEY, HelloPkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return errorf("utls: P-256 key generation failed");
  KeySharePrivate ks;
  ks.Group = kGroupP256;
  ks.Public.resize(65);
  size_t n = 0;
  // The uncompressed point is 0x04 followed by two 32-byte coordinates, 65 bytes in all; any other
  // form is refused.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, ks.Public.data(),
                                      ks.Public.size(), &n) != 1 ||
      n != 65 || ks.Public[0] != 0x04)
    return errorf("utls: P-256 public key unavailable");
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
    return errorf("utls: P-256 private key unavailable");
  ks.Private.resize(32);
  // Padded on the left, because a private number with leading zero bytes would otherwise come out
  // shorter than 32. BN_clear_free wipes the number before the result is checked.
  int w = BN_bn2binpad(priv, ks.Private.data(), 32);
  BN_clear_free(priv);
  if (w != 32) return errorf("utls: P-256 private key unavailable");
  return ks;
}

Result<KeySharePrivate> NewX25519Share() {
  auto priv = tls::NewX25519PrivateKey();
  if (!priv) return priv.error();
  auto pub = tls::X25519PublicKey(priv.value());
  if (!pub) return pub.error();
  KeySharePrivate ks;
  ks.Group = kGroupX25519;
  ks.Public.assign(pub.value().begin(), pub.value().end());
  ks.Private.assign(priv.value().begin(), priv.value().end());
  return ks;
}

Result<KeySharePrivate> NewX25519MLKEM768Share() {
  auto key = tls::NewX25519MLKEM768ClientKey();
  if (!key) return key.error();
  KeySharePrivate ks;
  ks.Group = kGroupX25519MLKEM768;
  ks.Public = key.value().share;
  // The private half is the ML-KEM key followed by the X25519 key, and whoever splits it again has
  // to use the same order.
  ks.Private.assign(key.value().mlkemKey.begin(), key.value().mlkemKey.end());
  ks.Private.insert(ks.Private.end(), key.value().x25519Private.begin(), key.value().x25519Private.end());
  return ks;
}

// The draft hybrid: X25519 first. Kyber-768's public key has the layout of
// an ML-KEM-768 encapsulation key, so the share is made with ML-KEM's key
// generation.
Result<KeySharePrivate> NewX25519Kyber768Share() {
  auto x = NewX25519Share();
  if (!x) return x.error();
  auto kem = tls::mlkem768::GenerateKey();
  if (!kem) return kem.error();
  KeySharePrivate ks;
  ks.Group = kGroupX25519Kyber768;
  ks.Public = x.value().Public;
  ks.Public.insert(ks.Public.end(), kem.value().ek.begin(), kem.value().ek.end());
  ks.Private = x.value().Private;
  ks.Private.insert(ks.Private.end(), kem.value().dk.begin(), kem.value().dk.end());
  return ks;
}

// ---- extension bodies -------------------------------------------------------

bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The host name for server_name, or "" when none is sent.
std::string SniHost(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  // The body adds five bytes to the name, and the sum must still fit a 16-bit extension length.
  // TLS does not allow IP addresses in server_name. "example.com." becomes "example.com", and an
  // empty result makes the builder leave the extension out.
  if (host.empty() || host.size() > 0xFFFF - 5 || IsIPLiteral(host)) return {};
  return host;
}

std::vector<uint8_t> ServerNameBody(const std::string& host) {
  std::vector<uint8_t> b;
  // The list length counts the type byte and the name's own length: 11 characters give 14, and a
  // body of 16 bytes.
  AppendU16(b, host.size() + 3);
  PutU8(b, 0);  // host_name
  AppendU16(b, host.size());
  b.insert(b.end(), host.begin(), host.end());
  return b;
}

std::vector<uint8_t> U8List(std::span<const uint8_t> v) {
  std::vector<uint8_t> b;
  PutU8(b, v.size());
  PutBytes(b, v);
  return b;
}

std::vector<uint8_t> U8LenU16List(std::span<const uint16_t> v) {
  std::vector<uint8_t> b;
  PutU8(b, v.size() * 2);
  for (auto x : v) AppendU16(b, x);
  return b;
}

std::vector<uint8_t> KeyShareBody(std::span<const std::pair<uint16_t, std::vector<uint8_t>>> shares) {
  std::vector<uint8_t> entries;
  for (const auto& [group, pub] : shares) {
    AppendU16(entries, group);
    AppendU16(entries, pub.size());
    PutBytes(entries, pub);
  }
  std::vector<uint8_t> b;
  AppendU16(b, entries.size());
  PutBytes(b, entries);
  return b;
}

// Key is a view into the parsed body and dies with it.
struct KeyShareEntry {
  uint16_t Group = 0;
  std::span<const uint8_t> Key;
};

// The entries of a key_share body; false when it is malformed.
bool ParseKeyShareBody(std::span<const uint8_t> body, std::vector<KeyShareEntry>& out) {
  if (body.size() < 2) return false;
  size_t len = (size_t{body[0]} << 8) | body[1];
  // The outer length has to match exactly. Entries read before an error stay in out, so a caller
  // must look at the result first.
  if (len != body.size() - 2) return false;
  size_t i = 2;
  while (i < body.size()) {
    if (body.size() - i < 4) return false;
    uint16_t group = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
    size_t n = (size_t{body[i + 2]} << 8) | body[i + 3];
    i += 4;
    if (body.size() - i < n) return false;
    out.push_back({group, body.subspan(i, n)});
    i += n;
  }
  return true;
}

// Fills an encrypted_client_hello with the form of a real outer one but random content: the X25519
// private key is thrown away and the payload encrypts nothing. Where the shape lists several AEADs
// or payload lengths, one is drawn for each hello; with none, 1 and 144 are used.
Result<std::vector<uint8_t>> ECHGreaseBody(const ShapeExtension& x) {
  std::vector<uint8_t> b;
  PutU8(b, 0);  // outer
  AppendU16(b, x.KdfId);
  AppendU16(b, x.Aeads.empty() ? 1 : x.Aeads[UniformBelow(x.Aeads.size())]);
  uint8_t configId = 0;
  if (auto st = Fill({&configId, 1}); !st) return st.error();
  PutU8(b, configId);
  // A real X25519 public value, as a real encapsulation would carry.
  std::vector<uint8_t> enc(x.EncLen);
  if (x.EncLen == tls::kX25519KeySize) {
    auto share = NewX25519Share();
    if (!share) return share.error();
    enc = share.value().Public;
  } else if (auto st = Fill(enc); !st) {
    return st.error();
  }
  AppendU16(b, enc.size());
  PutBytes(b, enc);
  std::vector<uint8_t> payload(x.PayloadLens.empty() ? 144 : x.PayloadLens[UniformBelow(x.PayloadLens.size())]);
  if (auto st = Fill(payload); !st) return st.error();
  AppendU16(b, payload.size());
  PutBytes(b, payload);
  return b;
}

// Extensions that only mean something to a TLS 1.3 server.
bool IsTLS13Only(uint16_t type) {
  switch (type) {
    case kExtSupportedVersions:
    case kExtKeyShare:
    case kExtPSKModes:
    case kExtPreSharedKey:
    case kExtEarlyData:
    case kExtCookie:
    case kExtDelegatedCredentials:
    case kExtCompressCertificate:
    case kExtALPSOld:
    case kExtALPSNew:
    case kExtECH:
      return true;
    default:
      return false;
  }
}

// These keep their places when the rest is shuffled. TLS 1.3 requires pre_shared_key to be last.
bool IsFixedInShuffle(const ShapeExtension& x) {
  return x.Kind == ShapeExtKind::Grease || x.Kind == ShapeExtKind::Padding || x.Kind == ShapeExtKind::PreSharedKey;
}

// ---- fingerprint table ------------------------------------------------------

struct TableRow {
  const char* Name;
  const char* Client;
  const char* Version;
  const char* ShapeName;  // nullptr: no shape ("random", "randomized")
};

// Several names may share one shape. FingerprintNames returns the names in this order.
// GetFingerprint answers "random" before it searches, so that row's empty fingerprint is not what
// callers get.
constexpr TableRow kRows[] = {
    {"random", "", "", nullptr},
    {"chrome", "Chrome", "133", "chrome"},
    {"firefox", "Firefox", "120", "firefox"},
    {"safari", "Safari", "16.0", "safari"},
    {"ios", "iOS", "14", "ios"},
    {"android", "Android", "11", "android"},
    {"edge", "Edge", "85", "edge"},
    {"360", "360Browser", "7.5", "360"},
    {"qq", "QQBrowser", "11.1", "qq"},
    {"chrome120", "Chrome", "120", "chrome120"},
    {"firefox120", "Firefox", "120", "firefox"},
    {"safari16", "Safari", "16.0", "safari"},
    {"chrome_psk", "Chrome", "100_PSK", "chrome_psk"},
    {"chrome_psk_shuffle", "Chrome", "106", "chrome_psk_shuffle"},
    {"chrome_padding_psk_shuffle", "Chrome", "114_PSK", "chrome_padding_psk_shuffle"},
    {"chrome_pq", "Chrome", "115_PQ", "chrome_pq"},
    {"chrome_pq_psk", "Chrome", "115_PQ_PSK", "chrome_pq_psk"},
    {"randomized", "Randomized", "0", nullptr},
};

struct FingerprintTable {
  std::vector<std::pair<std::string, HelloFingerprint>> Rows;
  RandomizedWeights Weights;
};

const FingerprintTable& Table() {
  // Built once and never freed, so the pointers that Lookup returns and the rows hold stay valid
  // until the process ends.
  static const FingerprintTable& table = *[] {
    auto* t = new FingerprintTable;
    // The randomized entry always offers TLS 1.3 and never leads with P-256.
    t->Weights = DefaultRandomizedWeights();
    t->Weights.MaxVersionTLS13 = 1.0;
    t->Weights.FirstKeyShareP256 = 0.0;
    for (const auto& r : kRows) {
      HelloFingerprint fp;
      fp.Client = r.Client;
      fp.Version = r.Version;
      if (r.ShapeName != nullptr) {
        fp.Shape = FindShape(r.ShapeName);
        if (fp.Shape == nullptr) log::Fatalln("tls shapes: no shape {}", r.ShapeName);
      }
      if (std::string_view(r.Name) == "randomized") {
        fp.Randomized = true;
        fp.Seed = NewRandomizedSeed();
        fp.Weights = &t->Weights;
      }
      t->Rows.emplace_back(r.Name, std::move(fp));
    }
    return t;
  }();
  return table;
}

const HelloFingerprint* Lookup(std::string_view name) {
  for (const auto& [n, fp] : Table().Rows)
    if (n == name) return &fp;
  return nullptr;
}

// Makes one weighted choice per process, so each later request for "random" gets the same client.
const HelloFingerprint& InitialRandomFingerprint() {
  static const HelloFingerprint& chosen = *[] {
    struct Candidate {
      const char* Name;
      int Weight;
    };
    // Ascending weight, running totals, first total above the draw.
    Candidate candidates[] = {{"firefox", 1}, {"ios", 2}, {"safari", 3}, {"chrome", 6}};
    int total = 0;
    for (const auto& c : candidates) total += c.Weight;
    int r = static_cast<int>(UniformBelow(static_cast<size_t>(total)));
    const char* name = candidates[3].Name;
    int running = 0;
    for (const auto& c : candidates) {
      running += c.Weight;
      // The weights total 12, so r is 0 to 11, and the running totals are 1, 3, 6 and 12. A draw
      // of 4 passes firefox and ios and stops at safari, since 6 >= 5; draws from 6 up give
      // chrome.
      if (running >= r + 1) {
        name = c.Name;
        break;
      }
    }
    log::Debugln("initial random HelloID:{}", name);
    const HelloFingerprint* fp = Lookup(name);
    if (fp == nullptr) {
      log::Warnln("error in initial random HelloID:{}", name);
      return new HelloFingerprint;
    }
    return new HelloFingerprint(*fp);
  }();
  return chosen;
}

}  // namespace

// ---- public -----------------------------------------------------------------

std::vector<uint16_t> ParseU16List(std::span<const uint8_t> body) {
  std::vector<uint16_t> out;
  if (body.size() < 2) return out;
  // Lenient: a length beyond the body is cut down to it, and an odd last byte is ignored. With a
  // stated length of 6 but 4 bytes present, two values come out.
  size_t len = std::min((size_t{body[0]} << 8) | body[1], body.size() - 2);
  for (size_t i = 2; i + 1 < 2 + len; i += 2) out.push_back(static_cast<uint16_t>((body[i] << 8) | body[i + 1]));
  return out;
}

std::vector<uint8_t> EncodeU16List(std::span<const uint16_t> values) {
  std::vector<uint8_t> b;
  AppendU16(b, values.size() * 2);
  for (auto v : values) AppendU16(b, v);
  return b;
}

// Each name has a one-byte length and the list a two-byte one: h2 and http/1.1 take 3 and 9 bytes,
// so the prefix is 12. ALPS bodies use the same form.
std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protocols) {
  std::vector<uint8_t> list;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;  // not expressible on the wire
    PutU8(list, p.size());
    list.insert(list.end(), p.begin(), p.end());
  }
  std::vector<uint8_t> b;
  AppendU16(b, list.size());
  PutBytes(b, list);
  return b;
}

// A group without a case here makes RebuildForRetry fail, and run13 then tries the engine's own
// generator.
Result<KeySharePrivate> GenerateKeyShare(uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return NewX25519Share();
    case kGroupP256:
      return NewP256Share();
    case kGroupX25519MLKEM768:
      return NewX25519MLKEM768Share();
    case kGroupX25519Kyber768:
      return NewX25519Kyber768Share();
    default:
      return errorf("utls: unsupported key share group {}", group);
  }
}

// Produces the handshake message without a record header. Two passes over the extensions are
// needed, because the padding depends on the size of all the others and the total length is
// written before them.
std::vector<uint8_t> ClientHelloMsg::Marshal() const {
  std::vector<uint8_t> head;
  AppendU16(head, LegacyVersion);
  PutBytes(head, Random);
  PutU8(head, SessionId.size());
  PutBytes(head, SessionId);
  AppendU16(head, CipherSuites.size() * 2);
  for (auto c : CipherSuites) AppendU16(head, c);
  PutU8(head, CompressionMethods.size());
  PutBytes(head, CompressionMethods);

  size_t extLen = 0;
  bool hasPadding = false;
  for (const auto& e : Extensions) {
    if (e.Type == kExtPadding) {
      hasPadding = true;
      continue;
    }
    extLen += 4 + e.Data.size();
  }
  // Pad-to-512: measured over the whole message without the padding.
  size_t padData = 0;
  bool pad = false;
  if (hasPadding) {
    size_t l = 4 + head.size() + 2 + extLen;
    if (l > 255 && l < 512) {
      size_t p = 512 - l;
      // The padding extension costs 4 bytes of header and carries at least 1 byte. At l = 400, p
      // is 112 and padData 108, for 512 in total; at l = 509, p is 3 and the single byte brings it
      // to 514.
      padData = p >= 5 ? p - 4 : 1;
      pad = true;
    }
  }
  const size_t allExt = extLen + (pad ? 4 + padData : 0);

  std::vector<uint8_t> out;
  out.reserve(4 + head.size() + 2 + allExt);
  PutU8(out, 1);  // client_hello
  PutU24(out, head.size() + 2 + allExt);
  PutBytes(out, head);
  AppendU16(out, allExt);
  bool paddingWritten = false;
  for (const auto& e : Extensions) {
    if (e.Type == kExtPadding) {
      // The length above counts one padding extension, so a second one is not written.
      if (!pad || paddingWritten) continue;
      paddingWritten = true;
      AppendU16(out, kExtPadding);
      AppendU16(out, padData);
      out.insert(out.end(), padData, 0);
      continue;
    }
    AppendU16(out, e.Type);
    AppendU16(out, e.Data.size());
    PutBytes(out, e.Data);
  }
  return out;
}

// Returns the first match, or null. Inserting or erasing extensions can invalidate the pointer.
Extension* ClientHelloMsg::Find(uint16_t type) {
  for (auto& e : Extensions)
    if (e.Type == type) return &e;
  return nullptr;
}

const Extension* ClientHelloMsg::Find(uint16_t type) const {
  for (const auto& e : Extensions)
    if (e.Type == type) return &e;
  return nullptr;
}

// out is overwritten on every path. False with an empty fingerprint means either that none was
// wanted or that the name is unknown; only the second logs a warning.
bool GetFingerprint(std::string_view name, HelloFingerprint& out) {
  if (name.empty() || name == "none") {
    out = HelloFingerprint{};
    return false;
  }
  if (name == "random") {
    out = InitialRandomFingerprint();
    log::Debugln("use initial random HelloID:{}", out.Client);
    return true;
  }
  if (const HelloFingerprint* fp = Lookup(name); fp != nullptr) {
    log::Debugln("use specified fingerprint:{}", fp->Client);
    out = *fp;
    return true;
  }
  log::Warnln("wrong clientFingerprint:{}", name);
  out = HelloFingerprint{};
  return false;
}

std::vector<std::string> FingerprintNames() {
  std::vector<std::string> names;
  for (const auto& r : kRows) names.emplace_back(r.Name);
  return names;
}

// Walks the shape once and makes one extension for each entry, in order; a continue out of the
// switch drops the entry, a break keeps it. Keys are generated along the way and collected in
// KeyShares. Any error abandons the whole state.
Result<HandshakeState> BuildHandshakeState(const HelloFingerprint& fp, const HelloParams& params) {
  if (fp.Empty()) return errorf("utls: no fingerprint");
  HelloShape generated;
  const HelloShape* shape = fp.Shape;
  if (fp.Randomized) {
    generated = GenerateRandomizedShape(fp.Seed, fp.Weights != nullptr ? *fp.Weights : DefaultRandomizedWeights());
    shape = &generated;
  }
  if (shape == nullptr) return errorf("utls: no ClientHello shape for {} {}", fp.Client, fp.Version);
  // TLS 1.3 needs both the shape and the caller to go that high; otherwise its suites and
  // extensions are filtered out below, while GREASE stays.
  const bool tls13 = shape->MaxVersion >= 0x0304 && params.MaxVersion >= 0x0304;

  HandshakeState st;
  st.Fingerprint = fp;
  ClientHelloMsg& h = st.Hello;
  h.RecordVersion = shape->RecordVersion;
  h.LegacyVersion = shape->LegacyVersion;
  if (auto s = Fill(h.Random); !s) return s.error();
  h.SessionId.resize(shape->SessionIdLength);
  if (auto s = Fill(h.SessionId); !s) return s.error();
  const GreaseValues g = DrawGreaseValues();
  for (auto c : shape->CipherSuites) {
    // TLS 1.3 suites have 0x13 as their first byte: 0x1301 is dropped, 0xC02B stays.
    if (!tls13 && (c >> 8) == 0x13) continue;
    h.CipherSuites.push_back(Degrease(c, g.Ciphers));
  }

  // Positions of the extensions that take part in a shuffle.
  std::vector<size_t> movable;
  const std::string host = SniHost(params.ServerName);
  for (const auto& x : shape->Extensions) {
    if (x.Kind != ShapeExtKind::Grease && !tls13 && IsTLS13Only(x.Type)) continue;
    Extension e;
    e.Type = x.Type;
    switch (x.Kind) {
      case ShapeExtKind::Grease:
        e.Type = x.Slot == 2 ? g.Slot2 : g.Slot1;
        if (x.Slot == 2) e.Data = {0};
        break;
      case ShapeExtKind::ServerName:
        if (host.empty()) continue;
        e.Data = ServerNameBody(host);
        break;
      case ShapeExtKind::Raw:
        e.Data = x.Bytes;
        break;
      case ShapeExtKind::U16List: {
        std::vector<uint16_t> v;
        for (auto c : x.Values) v.push_back(Degrease(c, g.Groups));
        e.Data = EncodeU16List(v);
        break;
      }
      case ShapeExtKind::U8List:
        e.Data = U8List(x.Bytes);
        break;
      case ShapeExtKind::U8LenU16List: {
        std::vector<uint16_t> v;
        for (auto c : x.Values) v.push_back(Degrease(c, g.Versions));
        e.Data = U8LenU16List(v);
        break;
      }
      case ShapeExtKind::ALPN: {
        // The caller's protocols count only if the shape lets them and there are some; otherwise
        // the shape's own list is used.
        const auto& protos = x.UseNextProtos && !params.NextProtos.empty() ? params.NextProtos : x.Protocols;
        e.Data = EncodeALPN(protos);
        break;
      }
      case ShapeExtKind::StatusRequest:
        // Type 1 is OCSP, followed by two empty lists of responder IDs and request extensions,
        // each with a 16-bit length.
        e.Data = {1, 0, 0, 0, 0};
        break;
      case ShapeExtKind::KeyShare: {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> shares;
        for (const auto& s : x.Shares) {
          if (s.Group == kGreasePlaceholder) {
            // Uses the value already drawn for supported_groups. There is no private key, so
            // KeyShares gets no entry and a server cannot select it successfully.
            shares.emplace_back(g.Groups, std::vector<uint8_t>(s.Length, 0));
            continue;
          }
          auto ks = GenerateKeyShare(s.Group);
          if (!ks) return ks.error();
          if (ks.value().Public.size() != s.Length)
            return errorf("utls: key share of group {} has {} bytes, the shape wants {}", s.Group,
                          ks.value().Public.size(), s.Length);
          shares.emplace_back(s.Group, ks.value().Public);
          st.KeyShares.push_back(std::move(ks).value());
        }
        e.Data = KeyShareBody(shares);
        break;
      }
      case ShapeExtKind::ALPS:
        e.Data = EncodeALPN(x.Protocols);
        break;
      case ShapeExtKind::RecordSizeLimit:
        AppendU16(e.Data, x.Limit);
        break;
      case ShapeExtKind::Padding:
        e.Type = kExtPadding;  // sized when marshalled
        break;
      case ShapeExtKind::ECHGrease: {
        auto body = ECHGreaseBody(x);
        if (!body) return body.error();
        e.Data = std::move(body).value();
        break;
      }
      case ShapeExtKind::PreSharedKey:
        continue;  // a fresh hello resumes nothing
    }
    if (shape->Shuffle && !IsFixedInShuffle(x)) movable.push_back(h.Extensions.size());
    h.Extensions.push_back(std::move(e));
  }
  // Fisher-Yates over the movable positions only; the fixed ones keep theirs.
  for (size_t i = movable.size(); i > 1; --i) {
    // j can equal i - 1, which leaves the extension where it is. If movable holds 1, 2 and 4, only
    // those slots trade contents, and slots 0 and 3 do not change.
    size_t j = UniformBelow(i);
    std::swap(h.Extensions[movable[i - 1]], h.Extensions[movable[j]]);
  }
  return st;
}

::krav::Status RebuildForRetry(HandshakeState& st, uint16_t selectedGroup, std::span<const uint8_t> cookie) {
  // Rewrites the hello for a retry that names a group. The checks and the key generation come
  // before the first change, so an error leaves the state as it was.
  ClientHelloMsg& h = st.Hello;
  Extension* ks = h.Find(kExtKeyShare);
  const Extension* groups = h.Find(kExtSupportedGroups);
  if (ks == nullptr || groups == nullptr) return errorf("utls: HelloRetryRequest for a hello without key shares");
  // The GREASE value can be in the offered list, where the search below would accept it.
  if (IsGrease(selectedGroup)) return errorf("utls: HelloRetryRequest selected a GREASE group");
  auto offered = ParseU16List(groups->Data);
  if (std::find(offered.begin(), offered.end(), selectedGroup) == offered.end())
    return errorf("utls: HelloRetryRequest selected unsupported group {}", selectedGroup);
  for (const auto& k : st.KeyShares)
    if (k.Group == selectedGroup) return errorf("utls: HelloRetryRequest selected group {} already shared", selectedGroup);
  // The cookie is the server's: it must still fit the 16-bit extensions
  // block, with room left for padding.
  size_t extLen = 0;
  for (const auto& e : h.Extensions)
    if (e.Type != kExtCookie) extLen += 4 + e.Data.size();
  // With 1000 bytes of other extensions, a cookie may have up to 64017 bytes: 4 go to its header,
  // 2 to its length and 512 are reserved.
  if (cookie.size() > 0xFFFF - 2 || extLen + 4 + 2 + cookie.size() + 512 > 0xFFFF)
    return errorf("utls: HelloRetryRequest cookie too long");

  auto share = GenerateKeyShare(selectedGroup);
  if (!share) return share.error();
  std::pair<uint16_t, std::vector<uint8_t>> entry{selectedGroup, share.value().Public};
  ks->Data = KeyShareBody({&entry, 1});
  st.KeyShares.clear();
  st.KeyShares.push_back(std::move(share).value());

  // No early data after a retry.
  std::erase_if(h.Extensions, [](const Extension& e) { return e.Type == kExtEarlyData; });
  if (!cookie.empty()) {
    std::vector<uint8_t> body;
    AppendU16(body, cookie.size());
    PutBytes(body, cookie);
    if (Extension* c = h.Find(kExtCookie); c != nullptr) {
      c->Data = std::move(body);
    } else {
      // Looked up again, because the erase above may have moved the extensions. key_share is known
      // to exist, so at + 1 is valid.
      auto at = std::find_if(h.Extensions.begin(), h.Extensions.end(),
                             [](const Extension& e) { return e.Type == kExtKeyShare; });
      h.Extensions.insert(at + 1, Extension{kExtCookie, std::move(body)});
    }
  }
  return {};
}

// A WebSocket upgrade runs over HTTP/1.1, so only that is offered. An existing ALPN extension
// keeps its place; a missing one is added at the end.
void ApplyWebsocketALPN(ClientHelloMsg& hello) {
  const std::vector<std::string> http11{"http/1.1"};
  if (Extension* alpn = hello.Find(kExtALPN); alpn != nullptr) {
    alpn->Data = EncodeALPN(http11);
    return;
  }
  hello.Extensions.push_back(Extension{kExtALPN, EncodeALPN(http11)});
}

// Takes the hybrid group out of supported_groups, key_share and the private keys, which have to
// agree. Other groups keep their order and their keys, and a key_share that cannot be parsed is
// left as it is.
void RemoveX25519MLKEM768(HandshakeState& st) {
  for (auto& e : st.Hello.Extensions) {
    if (e.Type == kExtSupportedGroups) {
      auto groups = ParseU16List(e.Data);
      if (std::find(groups.begin(), groups.end(), kGroupX25519MLKEM768) == groups.end()) continue;
      std::erase(groups, kGroupX25519MLKEM768);
      e.Data = EncodeU16List(groups);
    } else if (e.Type == kExtKeyShare) {
      std::vector<KeyShareEntry> entries;
      if (!ParseKeyShareBody(e.Data, entries)) continue;
      std::vector<std::pair<uint16_t, std::vector<uint8_t>>> kept;
      bool removed = false;
      for (const auto& k : entries) {
        if (k.Group == kGroupX25519MLKEM768) {
          removed = true;
          continue;
        }
        kept.emplace_back(k.Group, std::vector<uint8_t>(k.Key.begin(), k.Key.end()));
      }
      if (removed) e.Data = KeyShareBody(kept);
    }
  }
  std::erase_if(st.KeyShares, [](const KeySharePrivate& k) { return k.Group == kGroupX25519MLKEM768; });
}

}  // namespace krav::component::utls
