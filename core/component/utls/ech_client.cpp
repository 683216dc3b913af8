/*
 * Builds the client's side of Encrypted Client Hello and checks the server's answer to it.
 * NewECHClientState picks a configuration and opens an HPKE sender, MakeInnerHello rewrites the
 * prepared hello into the inner one, and SealOuterHello encrypts that into the hello that is sent,
 * in this order and on one shared ECHClientState. The two acceptance checks recompute the server's
 * 8 confirmation bytes from the inner transcript. A rejection becomes an error that carries the
 * server's retry configs as hex text, which ECHRetryConfigList turns back into bytes.
 */
#include "component/utls/ech_client.hpp"

#include "component/ech/echparser.hpp"

#include <algorithm>
#include <cstring>

namespace krav::component::utls {

namespace hpke = ech::hpke;

namespace {

// The cause that holds the retry configs, hex-encoded after this prefix.
constexpr std::string_view kRetryPrefix = "ech retry configs: ";

void AppendU16BE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Takes lower-case digits only, which is what ToHex writes; anything else gives -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The host name of a server_name extension body; empty when none.
std::string ServerNameOf(const ClientHelloMsg& h) {
  const Extension* e = h.Find(kExtServerName);
  // The body starts with a two-byte list length, a type byte (0 for a host name) and a two-byte
  // name length, 5 bytes in all. Only the first entry is looked at.
  if (!e || e->Data.size() < 5 || e->Data[2] != 0) return {};
  size_t n = static_cast<size_t>(e->Data[3] << 8 | e->Data[4]);
  if (5 + n > e->Data.size()) return {};
  return std::string(reinterpret_cast<const char*>(e->Data.data() + 5), n);
}

Bytes ServerNameExtension(std::string_view name) {
  Bytes sni;
  // The list length also covers the type byte and the name's own two length bytes: an 11-byte name
  // gives 14 here and 11 below.
  AppendU16BE(sni, static_cast<uint16_t>(name.size() + 3));
  sni.push_back(0);
  AppendU16BE(sni, static_cast<uint16_t>(name.size()));
  sni.insert(sni.end(), name.begin(), name.end());
  return sni;
}

Bytes InfoOf(std::span<const uint8_t> config) {
  // The explicit length 8 keeps the zero byte that ends the label; without it the string would
  // stop at 7 characters and the HPKE info would not match the server's.
  static constexpr std::string_view kLabel("tls ech\0", 8);
  Bytes info(kLabel.begin(), kLabel.end());
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

}  // namespace

const Error& ErrECHRejected() {
  static const Error& e = *new Error(Error::New("tls: server rejected ECH"));
  return e;
}

Error ECHRejectionError(std::span<const uint8_t> retryConfigList) {
  // The hex goes into an inner cause, and the outer error shows only the sentinel's message.
  // ECHRetryConfigList finds the cause by its prefix, so both must use kRetryPrefix.
  Error carrier = Error::Wrap(ErrECHRejected(), std::string(kRetryPrefix) + ToHex(retryConfigList));
  return Error::Wrap(carrier, ErrECHRejected().Message());
}

std::vector<uint8_t> ECHRetryConfigList(const Error& e) {
  if (!e || !e.Is(ErrECHRejected())) return {};
  for (const Error& c : e.Causes()) {
    const std::string& t = c.Message();
    if (!t.starts_with(kRetryPrefix)) continue;
    std::vector<uint8_t> out;
    for (size_t i = kRetryPrefix.size(); i + 1 < t.size(); i += 2) {
      int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
      // One bad digit discards the whole list, so a caller gets a complete list or none.
      if (hi < 0 || lo < 0) return {};
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
  }
  return {};
}

Result<ECHClientState> NewECHClientState(std::span<const uint8_t> configList) {
  auto configs = ech::ParseECHConfigList(configList);
  if (!configs) return configs.error();
  for (const auto& c : *configs) {
    if (!hpke::SupportedKem(c.KemID)) continue;
    // A mandatory extension this client does not know makes the config unusable.
    bool mandatory = false;
    for (const auto& x : c.Extensions) mandatory = mandatory || (x.Type & 0x8000) != 0;
    if (mandatory) continue;
    if (c.PublicName.empty()) continue;
    const ech::ECHCipher* chosen = nullptr;
    for (const auto& s : c.SymmetricCipherSuite)
      if (!chosen && hpke::SupportedKdf(s.KDFID) && hpke::SupportedAead(s.AEADID) && s.AEADID != 0xffff) chosen = &s;
    if (!chosen) continue;
    hpke::Suite suite{static_cast<hpke::KemId>(c.KemID), static_cast<hpke::KdfId>(chosen->KDFID),
                      static_cast<hpke::AeadId>(chosen->AEADID)};
    // The info covers the config's raw bytes, so both sides derive the same keys only if they hold
    // the same config, byte for byte.
    auto sender = hpke::SetupBaseS(suite, c.PublicKey, InfoOf(c.raw));
    if (!sender) continue;  // e.g. a public key of the wrong size
    ECHClientState s;
    s.ConfigRaw.assign(c.raw.begin(), c.raw.end());
    s.ConfigID = c.ConfigID;
    s.KDF = chosen->KDFID;
    s.AEAD = chosen->AEADID;
    s.MaxNameLength = c.MaxNameLength;
    s.PublicName.assign(reinterpret_cast<const char*>(c.PublicName.data()), c.PublicName.size());
    s.Hpke = std::move(sender->context);
    s.Enc = std::move(sender->enc);
    // Drawn once per attempt, so a second hello after a HelloRetryRequest repeats the outer random
    // of the first.
    RandomBytes(s.OuterRandom);
    return s;
  }
  return Error::New("tls: EncryptedClientHelloConfigList contains no valid configs");
}

::krav::Status MakeInnerHello(ECHClientState& s, ClientHelloMsg& hello) {
  Extension* v = hello.Find(kExtSupportedVersions);
  if (!v || v->Data.empty()) return Error::New("tls: Encrypted Client Hello needs TLS 1.3");
  s.HadVersions = true;
  s.OuterVersions = v->Data;
  Bytes kept;
  bool tls13 = false;
  // The first byte is the list's length in bytes. The loop stops at that length or at the end of
  // the data, whichever comes first, so a wrong length byte can't cause a read past the body.
  for (size_t i = 1; i + 1 < v->Data.size() && i < 1u + v->Data[0]; i += 2) {
    const uint16_t ver = static_cast<uint16_t>(v->Data[i] << 8 | v->Data[i + 1]);
    if (ver < 0x0304 && !IsGrease(ver)) continue;
    tls13 = tls13 || ver == 0x0304;
    AppendU16BE(kept, ver);
  }
  // The hello is still unchanged at this point, so either error leaves it as the caller prepared
  // it.
  if (!tls13) return Error::New("tls: Encrypted Client Hello needs TLS 1.3");
  // The body 04 03 04 03 03 (TLS 1.3, TLS 1.2) becomes 02 03 04.
  v->Data.assign(1, static_cast<uint8_t>(kept.size()));
  v->Data.insert(v->Data.end(), kept.begin(), kept.end());
  // The pointer v must not be used from here on, as push_back can move the extensions.
  if (Extension* e = hello.Find(kExtECH)) {
    e->Data = {kECHTypeInner};
  } else {
    hello.Extensions.push_back({kExtECH, {kECHTypeInner}});
  }
  return Status{};
}

Bytes EncodeInnerHello(const ClientHelloMsg& inner, uint8_t maxNameLength) {
  ClientHelloMsg h = inner;
  // The server takes the session id from the outer hello, so the encoded form leaves it empty.
  // Only the copy is changed; the inner hello in the transcript keeps its id.
  h.SessionId.clear();
  Bytes m = h.Marshal();
  // The encoded form starts at the version, without the 4-byte handshake header.
  Bytes encoded(m.begin() + 4, m.end());
  // Padding: first up to the longest name the server expects, then to a
  // multiple of 32, so the ciphertext length says little about the name.
  const std::string name = ServerNameOf(inner);
  size_t pad = 0;
  if (!name.empty()) {
    pad = maxNameLength > name.size() ? maxNameLength - name.size() : 0;
  } else {
    // Without a name the padding also stands in for the missing extension: 4 bytes of type and
    // length plus the 5 bytes before the name make 9.
    pad = static_cast<size_t>(maxNameLength) + 9;
  }
  // For 200 encoded bytes, a maximum of 64 and an 11-byte name, pad is 53 and the sum 253; 252 %
  // 32 is 28, so 3 more bytes give 256. A sum that is already a multiple of 32 gets nothing added.
  pad += 31 - ((encoded.size() + pad - 1) % 32);
  encoded.resize(encoded.size() + pad, 0);
  return encoded;
}

Bytes OuterECHExtension(uint16_t kdf, uint16_t aead, uint8_t configId, std::span<const uint8_t> enc,
                        std::span<const uint8_t> payload) {
  Bytes b;
  b.push_back(kECHTypeOuter);
  AppendU16BE(b, kdf);
  AppendU16BE(b, aead);
  b.push_back(configId);
  AppendU16BE(b, static_cast<uint16_t>(enc.size()));
  b.insert(b.end(), enc.begin(), enc.end());
  // The length has 16 bits, so the payload must not exceed 0xffff; SealOuterHello checks that
  // before it calls.
  AppendU16BE(b, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Result<Bytes> SealOuterHello(ECHClientState& s, const ClientHelloMsg& inner) {
  const Bytes encoded = EncodeInnerHello(inner, s.MaxNameLength);
  // The AEAD adds a tag of fixed size, so the payload's length is known before sealing. It has to
  // be, because the placeholder of that length is part of the authenticated data.
  const size_t payloadLen = encoded.size() + hpke::kTagSize;
  if (payloadLen > 0xffff) return Error::New("tls: ClientHelloInner too large for Encrypted Client Hello");

  ClientHelloMsg outer = inner;
  outer.Random = s.OuterRandom;
  // MakeInnerHello cut the list down to TLS 1.3; the outer hello shows the list as it was
  // prepared.
  if (s.HadVersions)
    if (Extension* v = outer.Find(kExtSupportedVersions)) v->Data = s.OuterVersions;
  // The outer hello names the public server even when the inner hello has no server name, in which
  // case the extension is put in front.
  if (Extension* sni = outer.Find(kExtServerName)) {
    sni->Data = ServerNameExtension(s.PublicName);
  } else {
    outer.Extensions.insert(outer.Extensions.begin(), Extension{kExtServerName, ServerNameExtension(s.PublicName)});
  }
  const Bytes enc = s.HellosSealed == 0 ? s.Enc : Bytes{};
  const Bytes zeros(payloadLen, 0);
  Bytes body = OuterECHExtension(s.KDF, s.AEAD, s.ConfigID, enc, zeros);
  if (Extension* e = outer.Find(kExtECH)) {
    e->Data = std::move(body);
  } else {
    outer.Extensions.push_back({kExtECH, std::move(body)});
  }
  // The AAD is the outer hello itself with the payload still zero.
  Bytes raw = outer.Marshal();
  auto at = FindExtension(raw, true, kExtECH);
  // FindExtension returns the first ECH extension, the same one Find is expected to have filled; a
  // body shorter than the payload would make the subtraction below wrap around.
  if (!at || at->Length < payloadLen) return Error::New("tls: cannot place the Encrypted Client Hello payload");
  // The payload is the body's last field, so it is located from the end. With a 32-byte enc it
  // starts 42 bytes into the body.
  const size_t payloadAt = at->Offset + at->Length - payloadLen;
  // The authenticated data leaves out the 4-byte handshake header. The same HPKE context seals
  // both hellos, so its message counter has to carry over from the first to the second.
  auto sealed = s.Hpke.Seal(std::span<const uint8_t>(raw).subspan(4), encoded);
  if (!sealed) return sealed.error();
  // Any other size would no longer fit the length fields that were just authenticated.
  if (sealed->size() != payloadLen) return Error::New("tls: unexpected Encrypted Client Hello payload size");
  std::copy(sealed->begin(), sealed->end(), raw.begin() + static_cast<std::ptrdiff_t>(payloadAt));
  ++s.HellosSealed;
  return raw;
}

std::optional<ExtensionSpan> FindExtension(std::span<const uint8_t> m, bool client, uint16_t type) {
  // The 4-byte handshake header, the version and the random come first, so the session id's length
  // byte is at offset 38.
  size_t i = 4 + 2 + 32;
  // Neither helper checks bounds; each call needs a size check before it.
  auto u8 = [&](size_t at) -> size_t { return m[at]; };
  auto u16 = [&](size_t at) -> size_t { return static_cast<size_t>(m[at] << 8 | m[at + 1]); };
  if (m.size() < i + 1) return std::nullopt;
  i += 1 + u8(i);  // session id
  if (client) {
    if (m.size() < i + 2) return std::nullopt;
    i += 2 + u16(i);  // cipher suites
    if (m.size() < i + 1) return std::nullopt;
    i += 1 + u8(i);  // compression methods
  } else {
    // These three bytes are skipped unread; the size check that follows covers them.
    i += 3;  // cipher suite, compression method
  }
  if (m.size() < i + 2) return std::nullopt;
  const size_t end = i + 2 + u16(i);
  if (end > m.size()) return std::nullopt;
  i += 2;
  while (i + 4 <= end) {
    const size_t t = u16(i), l = u16(i + 2);
    // An extension that runs past the end of the block makes the message malformed, so the search
    // stops, even if a later one could match.
    if (i + 4 + l > end) return std::nullopt;
    if (t == type) return ExtensionSpan{i + 4, l};
    i += 4 + l;
  }
  return std::nullopt;
}

Bytes ECHConfirmation(Hash h, const Transcript& base, std::span<const uint8_t> message,
                      std::span<const uint8_t> innerRandom, std::string_view label) {
  // Works on a copy, so the caller's transcript does not take in the zeroed message.
  Transcript t = base;
  t.SetHash(h);
  t.Write(message);
  Bytes prk = HkdfExtract(h, {}, innerRandom);
  return HkdfExpandLabel(h, prk, label, t.Sum(), 8);
}

bool ServerHelloAcceptsECH(Hash h, const Transcript& base, std::span<const uint8_t> sh,
                           std::span<const uint8_t> innerRandom) {
  // Header (4) and legacy_version (2), then the random's last 8 bytes.
  constexpr size_t kAt = 4 + 2 + 24;
  if (sh.size() < kAt + 8) return false;
  Bytes zeroed(sh.begin(), sh.end());
  // The server computed its bytes while this field was zero, so it must be cleared in the copy
  // before hashing. The offset is 30, and bytes 30 to 37 are the end of the random.
  std::fill(zeroed.begin() + kAt, zeroed.begin() + kAt + 8, 0);
  Bytes want = ECHConfirmation(h, base, zeroed, innerRandom, "ech accept confirmation");
  return ConstantTimeEqual(want, sh.subspan(kAt, 8));
}

bool HelloRetryAcceptsECH(Hash h, const Transcript& base, std::span<const uint8_t> hrr,
                          std::span<const uint8_t> innerRandom) {
  auto at = FindExtension(hrr, false, kExtECH);
  // A missing extension, or one that is not exactly 8 bytes long, counts as not accepted rather
  // than as an error.
  if (!at || at->Length != 8) return false;
  Bytes zeroed(hrr.begin(), hrr.end());
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(at->Offset),
            zeroed.begin() + static_cast<std::ptrdiff_t>(at->Offset + 8), 0);
  Bytes want = ECHConfirmation(h, base, zeroed, innerRandom, "hrr ech accept confirmation");
  return ConstantTimeEqual(want, hrr.subspan(at->Offset, 8));
}

}  // namespace krav::component::utls
