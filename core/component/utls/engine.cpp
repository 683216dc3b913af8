#include "component/utls/engine.hpp"

#include "common/netip.hpp"
#include "component/tls/hybrid.hpp"
#include "component/utls/ech_client.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "component/utls/tls12.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace krav::component::utls {

namespace {

constexpr size_t kReadChunk = 16 * 1024 + 512;

bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::vector<std::string> ParseALPNList(const std::vector<uint8_t>& body) {
  std::vector<std::string> out;
  if (body.size() < 2) return out;
  size_t n = static_cast<size_t>(body[0] << 8 | body[1]);
  if (n + 2 != body.size()) return out;
  for (size_t i = 2; i < body.size();) {
    size_t l = body[i++];
    if (i + l > body.size()) return {};
    out.emplace_back(reinterpret_cast<const char*>(body.data() + i), l);
    i += l;
  }
  return out;
}

// The session id inside a marshalled ClientHello (after the 4-byte header,
// the version and the random).
Bytes SessionIdOf(const Bytes& raw) {
  if (raw.size() < 39) return {};
  size_t n = raw[38];
  if (raw.size() < 39 + n) return {};
  return Bytes(raw.begin() + 39, raw.begin() + 39 + static_cast<std::ptrdiff_t>(n));
}

std::array<uint8_t, 32> RandomOf(const Bytes& raw) {
  std::array<uint8_t, 32> r{};
  if (raw.size() >= 38) std::memcpy(r.data(), raw.data() + 6, 32);
  return r;
}

const std::vector<uint16_t>& DefaultSignatureSchemes() {
  static const std::vector<uint16_t> v = {kECDSAP256SHA256, kRSAPSSRSAESHA256, kRSAPKCS1SHA256, kECDSAP384SHA384,
                                          kRSAPSSRSAESHA384, kRSAPKCS1SHA384, kRSAPSSRSAESHA512, kRSAPKCS1SHA512,
                                          kEd25519,         kECDSAP521SHA512};
  return v;
}

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// What a TLS 1.3 CertificateVerify signs (RFC 8446 4.4.3).
Bytes SignedContent(std::string_view context, const Bytes& transcriptHash) {
  Bytes out;
  out.reserve(64 + context.size() + 1 + transcriptHash.size());
  for (int i = 0; i < 64; ++i) out.push_back(0x20);
  for (char c : context) out.push_back(static_cast<uint8_t>(c));
  out.push_back(0);
  for (uint8_t b : transcriptHash) out.push_back(b);
  return out;
}

// A HelloRetryRequest that accepted ECH must be followed by a ServerHello
// that accepts it too.
const Error& ErrECHConfirmationLost() {
  static const Error& e =
      *new Error(Error::New("tls: ServerHello did not confirm the ECH that the HelloRetryRequest accepted"));
  return e;
}

// The engine's own hello when no fingerprint is asked for.
Result<HandshakeState> DefaultHandshakeState(const Config& cfg) {
  HandshakeState st;
  ClientHelloMsg& h = st.Hello;
  const uint16_t maxV = cfg.MaxVersion ? cfg.MaxVersion : tls::VersionTLS13;
  const uint16_t minV = cfg.MinVersion ? cfg.MinVersion : tls::VersionTLS12;
  const bool tls13 = maxV >= tls::VersionTLS13;
  if (cfg.Rand) {
    cfg.Rand(h.Random);
  } else {
    RandomBytes(h.Random);
  }
  h.SessionId.resize(tls13 ? 32 : 0);
  RandomBytes(h.SessionId);
  if (tls13) h.CipherSuites = {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256};
  std::vector<uint16_t> suites12 = cfg.CipherSuites;
  if (suites12.empty())
    suites12 = {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
  if (minV <= tls::VersionTLS12)
    for (uint16_t s : suites12)
      if (const CipherSuite* cs = LookupCipherSuite(s); cs && !cs->TLS13) h.CipherSuites.push_back(s);

  if (!cfg.ServerName.empty() && !IpAddr::Parse(cfg.ServerName).ok()) {
    Bytes sni;
    const std::string& n = cfg.ServerName;
    PutU16(sni, static_cast<uint16_t>(n.size() + 3));
    sni.push_back(0);
    PutU16(sni, static_cast<uint16_t>(n.size()));
    sni.insert(sni.end(), n.begin(), n.end());
    h.Extensions.push_back({kExtServerName, sni});
  }
  std::vector<uint16_t> groups = cfg.CurvePreferences;
  std::erase_if(groups, [](uint16_t g) { return !SupportedGroup(g); });
  if (groups.empty()) groups = {kGroupX25519, kGroupP256, kGroupP384};
  h.Extensions.push_back({kExtSupportedGroups, EncodeU16List(groups)});
  h.Extensions.push_back({kExtECPointFormats, {1, 0}});
  h.Extensions.push_back({kExtSignatureAlgorithms, EncodeU16List(DefaultSignatureSchemes())});
  if (!cfg.NextProtos.empty()) {
    for (const auto& p : cfg.NextProtos)
      if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
    h.Extensions.push_back({kExtALPN, EncodeALPN(cfg.NextProtos)});
  }
  h.Extensions.push_back({kExtExtendedMasterSecret, {}});
  h.Extensions.push_back({kExtRenegotiationInfo, {0}});
  if (tls13) {
    Bytes versions;
    versions.push_back(static_cast<uint8_t>(minV <= tls::VersionTLS12 ? 4 : 2));
    PutU16(versions, tls::VersionTLS13);
    if (minV <= tls::VersionTLS12) PutU16(versions, tls::VersionTLS12);
    h.Extensions.push_back({kExtSupportedVersions, versions});
    // The private half in the form the key share list keeps it.
    KeySharePrivate share;
    share.Group = groups[0];
    if (groups[0] == kGroupX25519) {
      auto priv = tls::NewX25519PrivateKey();
      if (!priv) return priv.error();
      auto pub = tls::X25519PublicKey(*priv);
      if (!pub) return pub.error();
      share.Private.assign(priv->begin(), priv->end());
      share.Public.assign(pub->begin(), pub->end());
    } else {
      // Other first preferences: let the server ask for the group it wants.
      share.Group = 0;
    }
    Bytes ks;
    if (share.Group != 0) {
      Bytes entry;
      PutU16(entry, share.Group);
      PutU16(entry, static_cast<uint16_t>(share.Public.size()));
      entry.insert(entry.end(), share.Public.begin(), share.Public.end());
      PutU16(ks, static_cast<uint16_t>(entry.size()));
      ks.insert(ks.end(), entry.begin(), entry.end());
      st.KeyShares.push_back(std::move(share));
    } else {
      PutU16(ks, 0);
    }
    h.Extensions.push_back({kExtKeyShare, ks});
    h.Extensions.push_back({kExtPSKModes, {1, 1}});
  }
  return st;
}

}  // namespace

struct UConn::Impl final : HandshakeIO {
  StreamConnPtr raw;
  ConfigPtr config;
  HelloFingerprint fp;
  bool fingerprinted = false;
  HandshakeHooks hooks;

  std::optional<HandshakeState> st;
  Bytes helloRaw;
  Bytes sessionId;

  // Bytes from the peer not yet cut into records.
  Bytes in;
  size_t inOff = 0;
  std::unique_ptr<RecordCipher> readCipher, writeCipher;
  HandshakeReader hs;
  Bytes appData;
  size_t appOff = 0;
  size_t writeLimit = kMaxPlaintext;
  bool sentCCS = false;
  int ccsSkipped = 0;
  bool gotCloseNotify = false;
  bool writeClosed = false;
  // Set once the version is known.
  uint16_t version = 0;

  bool handshakeDone = false;
  Error handshakeErr;
  AsyncMutex writeMu;
  AsyncMutex handshakeMu;
  ContextPtr handshakeCtx;

  // What the handshake learned.
  std::optional<ServerHelloMsg> serverHello;
  const CipherSuite* suite = nullptr;
  std::string alpn;
  std::vector<tls::X509Certificate> peerCerts;
  bool verified = false;
  std::string ocsp;
  std::vector<std::string> scts;
  Bytes tlsUnique;
  std::optional<KeySchedule13> schedule;
  Bytes clientAP, serverAP;
  Bytes master12;
  std::array<uint8_t, 32> clientRandom{}, serverRandom{};
  bool ems = false;
  Transcript transcript;
  // Encrypted Client Hello: st holds the inner hello, the wire the outer.
  std::optional<ECHClientState> ech;
  bool echAccepted = false;
  Bytes echRetryConfigs;
  bool echRejected() const { return ech && !echAccepted; }

  // ---- records ----

  awaitable<Status> fillIn() {
    if (inOff > 0 && inOff == in.size()) {
      in.clear();
      inOff = 0;
    } else if (inOff > kReadChunk) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inOff));
      inOff = 0;
    }
    size_t at = in.size();
    in.resize(at + kReadChunk);
    auto r = co_await raw->Read(std::span<uint8_t>(in.data() + at, kReadChunk));
    if (!r) {
      in.resize(at);
      if (r.error().Is(ErrEof()) && inOff < in.size()) co_return Error::New("unexpected EOF");
      co_return r.error();
    }
    in.resize(at + *r);
    co_return Status{};
  }

  // The next record, opened when a read key is set.
  awaitable<Result<OpenedRecord>> readRecord() {
    for (;;) {
      size_t maxLen = readCipher ? (version == tls::VersionTLS13 ? kMaxCiphertext13 : kMaxCiphertext12)
                                 : kMaxPlaintext;
      auto h = ParseRecordHeader(std::span<const uint8_t>(in).subspan(inOff), maxLen);
      if (!h) co_return h.error();
      if (*h && in.size() - inOff >= kRecordHeaderSize + (*h)->Length) {
        const RecordHeader header = **h;
        ByteView body(in.data() + inOff + kRecordHeaderSize, header.Length);
        inOff += kRecordHeaderSize + header.Length;
        OpenedRecord rec;
        if (readCipher && header.Type != ContentType::ChangeCipherSpec) {
          auto opened = readCipher->Open(header, body);
          if (!opened) co_return opened.error();
          rec = std::move(*opened);
        } else {
          rec.Type = header.Type;
          rec.Data.assign(body.begin(), body.end());
        }
        if (rec.Type == ContentType::Alert) {
          if (rec.Data.size() != 2) co_return Error::New("tls: invalid alert");
          if (rec.Data[1] == kAlertCloseNotify) {
            gotCloseNotify = true;
            co_return ErrEof();
          }
          if (rec.Data[0] == kAlertLevelWarning && version != tls::VersionTLS13) continue;
          if (rec.Data[1] == kAlertUserCanceled && rec.Data[0] == kAlertLevelWarning) continue;
          co_return RemoteAlertError(rec.Data[1]);
        }
        co_return rec;
      }
      auto f = co_await fillIn();
      if (!f) co_return f.error();
    }
  }

  awaitable<Status> writeRaw(const Bytes& b) {
    auto w = co_await raw->Write(b);
    if (!w) co_return w.error();
    co_return Status{};
  }

  // Protected (or, before keys, plain) records of type; writeMu held.
  awaitable<Status> writeRecordsLocked(ContentType type, ByteView payload) {
    if (!writeCipher) co_return co_await writeRaw(PlainRecords(type, tls::VersionTLS12, payload));
    Bytes out;
    size_t off = 0;
    do {
      size_t n = std::min(writeLimit, payload.size() - off);
      auto rec = writeCipher->Seal(type, payload.subspan(off, n));
      if (!rec) co_return rec.error();
      out.insert(out.end(), rec->begin(), rec->end());
      off += n;
    } while (off < payload.size());
    co_return co_await writeRaw(out);
  }

  awaitable<Status> writeRecords(ContentType type, ByteView payload) {
    auto guard = co_await writeMu.Lock();
    co_return co_await writeRecordsLocked(type, payload);
  }

  awaitable<void> sendAlert(uint8_t desc) {
    Bytes a = {kAlertLevelFatal, desc};
    if (desc == kAlertCloseNotify || desc == kAlertUserCanceled) a[0] = kAlertLevelWarning;
    (void)co_await writeRecords(ContentType::Alert, a);
  }

  // ---- HandshakeIO ----

  awaitable<Result<HandshakeMessage>> ReadHandshake() override {
    for (;;) {
      auto m = hs.Next();
      if (!m) co_return m.error();
      if (*m) co_return std::move(**m);
      auto rec = co_await readRecord();
      if (!rec) {
        if (rec.error().Is(ErrEof())) co_return Error::New("tls: connection closed during the handshake");
        co_return rec.error();
      }
      if (rec->Type == ContentType::Handshake) {
        if (rec->Data.empty()) co_return Error::New("tls: empty handshake record");
        hs.Feed(rec->Data);
        continue;
      }
      // TLS 1.3 middlebox compatibility: a plain ChangeCipherSpec is dropped
      // (at most twice: one per ServerHello).
      if (rec->Type == ContentType::ChangeCipherSpec && version != tls::VersionTLS12 && rec->Data.size() == 1 &&
          rec->Data[0] == 1 && !hs.Pending() && ++ccsSkipped <= 2)
        continue;
      co_return Error::New("tls: unexpected message");
    }
  }

  awaitable<Status> ReadChangeCipherSpec() override {
    if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
    auto rec = co_await readRecord();
    if (!rec) co_return rec.error();
    if (rec->Type != ContentType::ChangeCipherSpec || rec->Data.size() != 1 || rec->Data[0] != 1)
      co_return Error::New("tls: unexpected message");
    co_return Status{};
  }

  awaitable<Status> WriteHandshake(ByteView message) override {
    co_return co_await writeRecords(ContentType::Handshake, message);
  }

  awaitable<Status> WriteChangeCipherSpec() override {
    auto guard = co_await writeMu.Lock();
    sentCCS = true;
    const Bytes ccs = {20, 3, 3, 0, 1, 1};
    co_return co_await writeRaw(ccs);
  }

  void SetReadCipher(std::unique_ptr<RecordCipher> c) override { readCipher = std::move(c); }
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) override { writeCipher = std::move(c); }

  Status VerifyServerCertificates(const CertificateMsg& certs) override {
    const Config& cfg = *config;
    peerCerts.clear();
    for (const auto& e : certs.Certificates) {
      auto c = tls::X509Certificate::ParseDER(e.Data);
      if (!c) return wrapf(c.error(), "tls: failed to parse certificate from server: {}", c.error());
      peerCerts.push_back(std::move(*c));
    }
    if (peerCerts.empty()) return Error::New("tls: server sent no certificate");
    if (echRejected()) return verifyECHProvider();
    if (!cfg.InsecureSkipVerify) {
      tls::VerifyOptions o;
      o.DNSName = cfg.ServerName;
      o.Intermediates.assign(peerCerts.begin() + 1, peerCerts.end());
      o.Roots = cfg.RootCAs;
      if (cfg.Time) o.CurrentTime = cfg.Time();
      auto v = tls::Verify(peerCerts[0], o);
      if (!v) return wrapf(v.error(), "tls: failed to verify certificate: {}", v.error());
      verified = true;
    }
    if (cfg.VerifyPeerCertificate) {
      std::vector<std::string> raws;
      for (const auto& c : peerCerts) raws.push_back(c.Raw());
      auto v = cfg.VerifyPeerCertificate(raws);
      if (!v) return v.error();
    }
    if (cfg.VerifyConnection) {
      auto v = cfg.VerifyConnection(state());
      if (!v) return v.error();
    }
    return Status{};
  }

  // After a rejected ECH the certificate must be the public name's: the
  // rejection callback decides, or the roots do (never skipped); the
  // ordinary callbacks are for the inner server and are not asked.
  Status verifyECHProvider() {
    const Config& cfg = *config;
    if (cfg.EncryptedClientHelloRejectionVerify) return cfg.EncryptedClientHelloRejectionVerify(state());
    tls::VerifyOptions o;
    o.DNSName = ech->PublicName;
    o.Intermediates.assign(peerCerts.begin() + 1, peerCerts.end());
    o.Roots = cfg.RootCAs;
    if (cfg.Time) o.CurrentTime = cfg.Time();
    auto v = tls::Verify(peerCerts[0], o);
    if (!v) return wrapf(v.error(), "tls: failed to verify certificate: {}", v.error());
    verified = true;
    return Status{};
  }

  evp_pkey_st* PeerPublicKey() override {
    return peerCerts.empty() ? nullptr : X509_get0_pubkey(peerCerts[0].Native());
  }

  Result<std::shared_ptr<const Certificate>> ClientCertificate(const CertificateRequestMsg& req,
                                                               uint16_t v) override {
    const Config& cfg = *config;
    // The outer server gets no client certificate.
    if (echRejected()) return std::shared_ptr<const Certificate>();
    if (cfg.GetClientCertificate) {
      CertificateRequestInfo info;
      for (const auto& dn : req.CertificateAuthorities) info.AcceptableCAs.emplace_back(dn.begin(), dn.end());
      info.SignatureSchemes = req.SignatureSchemes;
      info.Version = v;
      info.Ctx = handshakeCtx;
      return cfg.GetClientCertificate(info);
    }
    if (!cfg.Certificates.empty()) return std::make_shared<const Certificate>(cfg.Certificates.front());
    return std::shared_ptr<const Certificate>();
  }

  void SetOCSPResponse(ByteView resp) override { ocsp.assign(resp.begin(), resp.end()); }

  // ---- state ----

  utls::ConnectionState state() const {
    utls::ConnectionState s;
    s.Version = version;
    s.HandshakeComplete = handshakeDone && !handshakeErr;
    s.CipherSuite = suite ? suite->ID : 0;
    s.NegotiatedProtocol = alpn;
    s.NegotiatedProtocolIsMutual = true;
    s.ServerName = config->ServerName;
    s.PeerCertificates = peerCerts;
    if (verified) s.VerifiedChains.push_back(peerCerts);
    s.SignedCertificateTimestamps = scts;
    s.OCSPResponse = ocsp;
    s.TLSUnique = tlsUnique;
    s.ECHAccepted = echAccepted;
    const bool complete = s.HandshakeComplete;
    if (version == tls::VersionTLS13 && schedule && complete) {
      Hash h = schedule->HashAlg();
      Bytes secret = schedule->ExporterMasterSecret();
      s.ExportKeyingMaterial = [h, secret](std::string_view label, std::span<const uint8_t> context,
                                           size_t length) -> Result<std::vector<uint8_t>> {
        return ExportKeyingMaterial13(h, secret, label, context, length);
      };
    } else if (version == tls::VersionTLS12 && complete && suite) {
      Hash h = suite->Hash;
      Bytes master = master12;
      auto cr = clientRandom, sr = serverRandom;
      bool extended = ems;
      s.ExportKeyingMaterial = [h, master, cr, sr, extended](std::string_view label,
                                                              std::span<const uint8_t> context,
                                                              size_t length) -> Result<std::vector<uint8_t>> {
        if (!extended)
          return Error::New(
              "crypto/tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are "
              "negotiated");
        for (std::string_view reserved : {"client finished", "server finished", "master secret", "key expansion"})
          if (label == reserved) return Error::New("crypto/tls: reserved ExportKeyingMaterial label");
        return ExportKeyingMaterial12(h, master, cr, sr, label, context, true, length);
      };
    } else {
      s.ExportKeyingMaterial = [](std::string_view, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
        return Error::New("crypto/tls: ExportKeyingMaterial is unavailable before the handshake is complete");
      };
    }
    return s;
  }

  // ---- handshake ----

  Status prepare() {
    if (!st) {
      Result<HandshakeState> built = Error::New("unset");
      if (fingerprinted) {
        HelloParams p;
        p.ServerName = config->ServerName;
        p.NextProtos = config->NextProtos;
        p.MaxVersion = config->MaxVersion ? config->MaxVersion : tls::VersionTLS13;
        built = utls::BuildHandshakeState(fp, p);
      } else {
        built = DefaultHandshakeState(*config);
      }
      if (!built) return built.error();
      st = std::move(*built);
    }
    helloRaw = st->Hello.Marshal();
    return Status{};
  }

  std::vector<uint16_t> offeredList(uint16_t ext) const {
    const Extension* e = st->Hello.Find(ext);
    return e ? ParseU16List(e->Data) : std::vector<uint16_t>{};
  }

  std::vector<uint16_t> offeredVersions() const {
    const Extension* e = st->Hello.Find(kExtSupportedVersions);
    std::vector<uint16_t> out;
    if (!e || e->Data.empty()) return out;
    for (size_t i = 1; i + 1 < e->Data.size() && i < 1u + e->Data[0]; i += 2)
      out.push_back(static_cast<uint16_t>(e->Data[i] << 8 | e->Data[i + 1]));
    return out;
  }

  Status checkServerExtensions(const ServerHelloMsg& sh) const {
    for (uint16_t t : sh.ExtensionTypes) {
      bool offered = st->Hello.Find(t) != nullptr;
      // A retry's cookie is the server's own.
      if (t == kExtCookie && sh.IsHelloRetryRequest) offered = true;
      if (t == kExtRenegotiationInfo && Contains(st->Hello.CipherSuites, 0x00ff)) offered = true;
      if (!offered) return Error::New("tls: server sent an unsolicited extension");
    }
    return Status{};
  }

  Status checkALPN(bool has, const std::string& proto) {
    if (!has) return Status{};
    const Extension* e = st->Hello.Find(kExtALPN);
    auto offered = e ? ParseALPNList(e->Data) : std::vector<std::string>{};
    if (std::find(offered.begin(), offered.end(), proto) == offered.end())
      return Error::New("tls: server selected unadvertised ALPN protocol");
    alpn = proto;
    return Status{};
  }

  awaitable<Result<ServerHelloMsg>> readServerHello() {
    auto m = co_await ReadHandshake();
    if (!m) co_return m.error();
    if (m->Type != kTypeServerHello) co_return Error::New("tls: unexpected message");
    auto sh = ParseServerHello(m->Body);
    if (!sh) co_return sh.error();
    lastServerHelloRaw = std::move(m->Raw);
    co_return std::move(*sh);
  }
  Bytes lastServerHelloRaw;

  awaitable<Status> run(ContextPtr ctx) {
    handshakeCtx = ctx;
    if (!st || helloRaw.empty()) {
      auto p = prepare();
      if (!p) co_return p;
    }
    // A hello without any suite the engine runs could never complete (only
    // RC4, 3DES, DHE or plain RSA key exchange): refuse it before anything
    // is sent.
    bool runnable = false;
    for (uint16_t id : st->Hello.CipherSuites) runnable = runnable || LookupCipherSuite(id) != nullptr;
    if (!runnable) co_return Error::New("tls: the ClientHello offers no cipher suite this client can run");
    if (!config->EncryptedClientHelloConfigList.empty() && !ech) {
      auto e = NewECHClientState(config->EncryptedClientHelloConfigList);
      if (!e) co_return e.error();
      auto in = MakeInnerHello(*e, st->Hello);
      if (!in) co_return in;
      ech = std::move(*e);
      helloRaw = st->Hello.Marshal();
    }
    Bytes first = helloRaw;
    if (ech) {
      ech->InnerRaw = helloRaw;
      auto outer = SealOuterHello(*ech, st->Hello);
      if (!outer) co_return outer.error();
      first = std::move(*outer);
    }
    if (hooks.BeforeFirstHello) {
      auto h = hooks.BeforeFirstHello(*owner, first);
      if (!h) co_return h;
    }
    sessionId = SessionIdOf(first);
    clientRandom = RandomOf(first);
    transcript.Write(first);
    {
      auto guard = co_await writeMu.Lock();
      Bytes rec = PlainRecords(ContentType::Handshake, st->Hello.RecordVersion, first);
      auto w = co_await writeRaw(rec);
      if (!w) co_return w;
    }
    auto sh = co_await readServerHello();
    if (!sh) co_return sh.error();

    const auto versions = offeredVersions();
    const bool offered13 = Contains(versions, tls::VersionTLS13);
    if (sh->SupportedVersion != 0) {
      if (sh->SupportedVersion != tls::VersionTLS13 || !offered13)
        co_return Error::New("tls: server selected an unsupported protocol version");
      version = tls::VersionTLS13;
      auto done = co_await run13(std::move(*sh));
      if (done && echRejected()) co_return ECHRejectionError(echRetryConfigs);
      co_return done;
    }
    if (sh->IsHelloRetryRequest) co_return Error::New("tls: server sent a HelloRetryRequest without supported_versions");
    if (sh->Version != tls::VersionTLS12) co_return Error::New("tls: server selected an unsupported protocol version");
    const uint16_t minV = config->MinVersion ? config->MinVersion : tls::VersionTLS12;
    if (minV > tls::VersionTLS12) co_return Error::New("tls: server selected an unsupported protocol version");
    // ECH needs TLS 1.3: a TLS 1.2 answer is a rejection without retry configs.
    if (ech) co_return ECHRejectionError({});
    // A TLS 1.3 server answering TLS 1.2 to a TLS 1.3 hello is a downgrade.
    if (offered13 && (std::equal(kDowngradeTLS12.begin(), kDowngradeTLS12.end(), sh->Random.begin() + 24) ||
                      std::equal(kDowngradeTLS11.begin(), kDowngradeTLS11.end(), sh->Random.begin() + 24)))
      co_return Error::New("tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
    version = tls::VersionTLS12;
    co_return co_await run12(std::move(*sh));
  }

  awaitable<Status> run12(ServerHelloMsg sh) {
    serverRandom = sh.Random;
    auto ext = checkServerExtensions(sh);
    if (!ext) co_return ext;
    if (sh.CompressionMethod != 0) co_return Error::New("tls: server selected unsupported compression format");
    if (!Contains(st->Hello.CipherSuites, sh.CipherSuite))
      co_return Error::New("tls: server chose an unconfigured cipher suite");
    suite = LookupCipherSuite(sh.CipherSuite);
    if (!suite || suite->TLS13)
      co_return errorf("tls: server chose cipher suite 0x{:04x}, which this client does not run", sh.CipherSuite);
    if (sh.SecureRenegotiation && !sh.RenegotiationInfo.empty())
      co_return Error::New("tls: initial handshake had non-empty renegotiation extension");
    auto a = checkALPN(sh.HasALPN, sh.ALPNProtocol);
    if (!a) co_return a;
    serverHello = sh;
    if (hooks.OnServerHello) {
      auto h = hooks.OnServerHello(*owner, sh);
      if (!h) co_return h;
    }
    transcript.Write(lastServerHelloRaw);
    Handshake12Params p;
    p.Suite = suite;
    p.ClientRandom = clientRandom;
    p.ServerRandom = serverRandom;
    ems = sh.ExtendedMasterSecret && st->Hello.Find(kExtExtendedMasterSecret) != nullptr;
    p.ExtendedMasterSecret = ems;
    p.OCSPStapling = sh.OCSPStapling;
    p.TicketExpected = sh.TicketSupported;
    p.OfferedGroups = offeredList(kExtSupportedGroups);
    p.OfferedSignatureSchemes = offeredList(kExtSignatureAlgorithms);
    auto r = co_await RunHandshake12(*this, transcript, std::move(p));
    if (!r) co_return r.error();
    master12 = std::move(r->MasterSecret);
    tlsUnique = std::move(r->ClientFinished);
    co_return Status{};
  }

  // The retry's cookie, right after key_share; no early data after a retry.
  void setCookie(const Bytes& cookie) {
    std::erase_if(st->Hello.Extensions, [](const Extension& e) { return e.Type == kExtEarlyData; });
    if (cookie.empty()) return;
    Bytes body;
    PutU16(body, static_cast<uint16_t>(cookie.size()));
    body.insert(body.end(), cookie.begin(), cookie.end());
    if (Extension* c = st->Hello.Find(kExtCookie)) {
      c->Data = std::move(body);
      return;
    }
    auto at = std::find_if(st->Hello.Extensions.begin(), st->Hello.Extensions.end(),
                           [](const Extension& e) { return e.Type == kExtKeyShare; });
    if (at != st->Hello.Extensions.end()) ++at;
    st->Hello.Extensions.insert(at, Extension{kExtCookie, std::move(body)});
  }

  awaitable<Status> sendCompatCCS() {
    if (sentCCS || sessionId.empty()) co_return Status{};
    co_return co_await WriteChangeCipherSpec();
  }

  awaitable<Status> run13(ServerHelloMsg sh) {
    if (sh.SessionId != sessionId) co_return Error::New("tls: server did not echo the legacy session ID");
    if (sh.CompressionMethod != 0) co_return Error::New("tls: server selected unsupported compression format");
    auto ext = checkServerExtensions(sh);
    if (!ext) co_return ext;
    suite = LookupCipherSuite(sh.CipherSuite);
    if (!suite || !suite->TLS13 || !Contains(st->Hello.CipherSuites, sh.CipherSuite))
      co_return Error::New("tls: server chose an unconfigured cipher suite");
    transcript.SetHash(suite->Hash);

    if (sh.IsHelloRetryRequest) {
      if (hooks.OnServerHello) {
        auto h = hooks.OnServerHello(*owner, sh);
        if (!h) co_return h;
      }
      if (!sh.HasKeyShare && sh.Cookie.empty()) co_return Error::New("tls: server sent an unnecessary HelloRetryRequest message");
      const uint16_t group = sh.KeyShareGroup;
      if (sh.HasKeyShare && (!SupportedGroup(group) || !Contains(offeredList(kExtSupportedGroups), group)))
        co_return Error::New("tls: server selected unsupported group");
      bool shared = false;
      for (const auto& k : st->KeyShares) shared = shared || k.Group == group;
      if (sh.HasKeyShare && shared) co_return Error::New("tls: server sent an unnecessary HelloRetryRequest key_share");
      if (sh.HasKeyShare) {
        if (!RebuildForRetry(*st, group, sh.Cookie)) {
          // A group the builder cannot make a share for, but the engine can.
          auto share = NewKeySharePrivate(group);
          if (!share) co_return share.error();
          Bytes entry;
          PutU16(entry, group);
          PutU16(entry, static_cast<uint16_t>(share->Public.size()));
          entry.insert(entry.end(), share->Public.begin(), share->Public.end());
          Bytes body;
          PutU16(body, static_cast<uint16_t>(entry.size()));
          body.insert(body.end(), entry.begin(), entry.end());
          Extension* ks = st->Hello.Find(kExtKeyShare);
          if (ks == nullptr) co_return Error::New("tls: HelloRetryRequest for a hello without key shares");
          ks->Data = std::move(body);
          st->KeyShares.assign(1, std::move(*share));
          setCookie(sh.Cookie);
        }
      } else {
        // Only a cookie: the same shares again.
        setCookie(sh.Cookie);
      }
      // The second hello repeats the random and the session id that went out
      // (a hook may have rewritten the latter in the raw bytes).
      // With ECH the hello here is the inner one, which keeps its own random.
      const auto random = ech ? RandomOf(ech->InnerRaw) : clientRandom;
      std::copy(random.begin(), random.end(), st->Hello.Random.begin());
      st->Hello.SessionId = sessionId;
      helloRaw = st->Hello.Marshal();
      Bytes wire = helloRaw;
      if (ech) {
        auto second = echRetryHello();
        if (!second) co_return second.error();
        wire = std::move(*second);
      }
      transcript.ReplaceWithMessageHash();
      transcript.Write(lastServerHelloRaw);
      transcript.Write(ech && !ech->RetryAccepted ? wire : helloRaw);
      auto ccs = co_await sendCompatCCS();
      if (!ccs) co_return ccs;
      auto w = co_await WriteHandshake(wire);
      if (!w) co_return w;
      const uint16_t hrrSuite = sh.CipherSuite;
      auto sh2 = co_await readServerHello();
      if (!sh2) co_return sh2.error();
      if (sh2->IsHelloRetryRequest) co_return Error::New("tls: server sent two HelloRetryRequest messages");
      if (sh2->SupportedVersion != tls::VersionTLS13)
        co_return Error::New("tls: server changed the protocol version after a HelloRetryRequest");
      if (sh2->CipherSuite != hrrSuite)
        co_return Error::New("tls: server changed cipher suite after a HelloRetryRequest");
      if (sh2->SessionId != sessionId) co_return Error::New("tls: server did not echo the legacy session ID");
      auto ext2 = checkServerExtensions(*sh2);
      if (!ext2) co_return ext2;
      sh = std::move(*sh2);
    }
    serverRandom = sh.Random;
    serverHello = sh;
    if (hooks.OnServerHello) {
      auto h = hooks.OnServerHello(*owner, sh);
      if (!h) co_return h;
    }
    if (ech) {
      auto a = echOnServerHello();
      if (!a) co_return a;
    }
    if (sh.HasPreSharedKey) co_return Error::New("tls: server selected a PSK that was not offered");
    if (!sh.HasKeyShare) co_return Error::New("tls: server did not send a key share");
    const KeySharePrivate* mine = nullptr;
    for (const auto& k : st->KeyShares)
      if (k.Group == sh.KeyShareGroup) mine = &k;
    if (!mine) co_return Error::New("tls: server selected unsupported group");
    auto kx = KeyExchangeFromPrivate(mine->Group, mine->Public, mine->Private);
    if (!kx) co_return kx.error();
    auto shared = (*kx)->Agree(sh.KeyShareData);
    if (!shared) co_return shared.error();
    transcript.Write(lastServerHelloRaw);

    schedule.emplace(suite->Hash);
    schedule->SetSharedSecret(*shared, transcript.Sum());
    std::fill(shared->begin(), shared->end(), 0);
    {
      auto keys = DeriveTrafficKeys(suite->Hash, schedule->ServerHandshakeTrafficSecret(), suite->KeyLen);
      auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
      if (!c) co_return c.error();
      if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
      readCipher = std::move(*c);
    }
    {
      // From here on, alerts too go out under the client's handshake key.
      auto keys = DeriveTrafficKeys(suite->Hash, schedule->ClientHandshakeTrafficSecret(), suite->KeyLen);
      auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
      if (!c) co_return c.error();
      auto guard = co_await writeMu.Lock();
      writeCipher = std::move(*c);
    }

    // EncryptedExtensions
    auto m = co_await ReadHandshake();
    if (!m) co_return m.error();
    if (m->Type != kTypeEncryptedExtensions) co_return Error::New("tls: unexpected message");
    auto ee = ParseEncryptedExtensions(m->Body);
    if (!ee) co_return ee.error();
    transcript.Write(m->Raw);
    for (uint16_t t : ee->ExtensionTypes)
      if (st->Hello.Find(t) == nullptr) co_return Error::New("tls: server sent an unsolicited extension");
    auto a = checkALPN(ee->HasALPN, ee->ALPNProtocol);
    if (!a) co_return a;
    if (ee->EarlyData) co_return Error::New("tls: server accepted early data that was not sent");
    if (echRejected()) echRetryConfigs = ee->ECHRetryConfigs;
    if (ee->RecordSizeLimit != 0) writeLimit = std::min<size_t>(kMaxPlaintext, ee->RecordSizeLimit - 1u);

    // [CertificateRequest] Certificate CertificateVerify
    m = co_await ReadHandshake();
    if (!m) co_return m.error();
    std::optional<CertificateRequestMsg> request;
    if (m->Type == kTypeCertificateRequest) {
      auto req = ParseCertificateRequest(m->Body, true);
      if (!req) co_return req.error();
      request = std::move(*req);
      transcript.Write(m->Raw);
      m = co_await ReadHandshake();
      if (!m) co_return m.error();
    }
    if (m->Type == kTypeCompressedCertificate) co_return Error::New("tls: compressed certificates are not supported");
    if (m->Type != kTypeCertificate) co_return Error::New("tls: unexpected message");
    auto certs = ParseCertificate(m->Body, true);
    if (!certs) co_return certs.error();
    if (!certs->RequestContext.empty()) co_return Error::New("tls: invalid Certificate message");
    if (certs->Certificates.empty()) co_return Error::New("tls: server sent no certificate");
    transcript.Write(m->Raw);
    const auto& leafEntry = certs->Certificates.front();
    ocsp.assign(leafEntry.OCSPStaple.begin(), leafEntry.OCSPStaple.end());
    for (const auto& s : leafEntry.SignedCertificateTimestamps) scts.emplace_back(s.begin(), s.end());
    auto v = VerifyServerCertificates(*certs);
    if (!v) co_return v;

    m = co_await ReadHandshake();
    if (!m) co_return m.error();
    if (m->Type != kTypeCertificateVerify) co_return Error::New("tls: unexpected message");
    auto cv = ParseCertificateVerify(m->Body);
    if (!cv) co_return cv.error();
    const bool ed25519Allowed = config->AcceptEd25519CertificateVerify && cv->SignatureScheme == 0x0807;
    if (!ed25519Allowed && !Contains(offeredList(kExtSignatureAlgorithms), cv->SignatureScheme))
      co_return Error::New("tls: certificate used with invalid signature algorithm");
    {
      Bytes content = SignedContent("TLS 1.3, server CertificateVerify", transcript.Sum());
      auto sig = VerifySignature(PeerPublicKey(), cv->SignatureScheme, content, cv->Signature, true);
      if (!sig) co_return sig;
    }
    transcript.Write(m->Raw);

    // Finished
    m = co_await ReadHandshake();
    if (!m) co_return m.error();
    if (m->Type != kTypeFinished) co_return Error::New("tls: unexpected message");
    Bytes expected = FinishedVerifyData(suite->Hash, schedule->ServerHandshakeTrafficSecret(), transcript.Sum());
    if (!ConstantTimeEqual(m->Body, expected)) co_return Error::New("tls: invalid server finished hash");
    transcript.Write(m->Raw);
    schedule->SetServerFinished(transcript.Sum());
    clientAP = schedule->ClientApplicationTrafficSecret();
    serverAP = schedule->ServerApplicationTrafficSecret();
    if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");

    // Client flight under the client handshake keys.
    auto ccs = co_await sendCompatCCS();
    if (!ccs) co_return ccs;
    Bytes flight;
    if (request) {
      auto c = ClientCertificate(*request, tls::VersionTLS13);
      if (!c) co_return c.error();
      auto sent = clientCertificate13(*request, *c, flight);
      if (!sent) co_return sent;
    }
    Bytes fin = MarshalHandshake(kTypeFinished,
                                 FinishedVerifyData(suite->Hash, schedule->ClientHandshakeTrafficSecret(),
                                                    transcript.Sum()));
    transcript.Write(fin);
    flight.insert(flight.end(), fin.begin(), fin.end());
    auto w = co_await WriteHandshake(flight);
    if (!w) co_return w;
    schedule->SetClientFinished(transcript.Sum());

    {
      auto keys = DeriveTrafficKeys(suite->Hash, serverAP, suite->KeyLen);
      auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
      if (!c) co_return c.error();
      readCipher = std::move(*c);
    }
    {
      auto keys = DeriveTrafficKeys(suite->Hash, clientAP, suite->KeyLen);
      auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
      if (!c) co_return c.error();
      auto guard = co_await writeMu.Lock();
      writeCipher = std::move(*c);
    }
    co_return Status{};
  }

  // After a HelloRetryRequest: whether it confirmed the inner hello (then
  // the transcript follows the inner hellos), and the second outer hello
  // around the rebuilt inner one. The transcript holds the first hello.
  Result<Bytes> echRetryHello() {
    ech->RetrySeen = true;
    Transcript inner;
    inner.SetHash(suite->Hash);
    inner.Write(ech->InnerRaw);
    inner.ReplaceWithMessageHash();
    ech->RetryAccepted = HelloRetryAcceptsECH(suite->Hash, inner, lastServerHelloRaw, st->Hello.Random);
    if (ech->RetryAccepted) {
      transcript.Reset();
      transcript.Write(ech->InnerRaw);
    }
    ech->InnerRaw = helloRaw;
    return SealOuterHello(*ech, st->Hello);
  }

  // The ServerHello's answer to ECH, before the transcript takes it.
  Status echOnServerHello() {
    if (ech->RetrySeen) {
      if (!ech->RetryAccepted) return Status{};
      if (!ServerHelloAcceptsECH(suite->Hash, transcript, lastServerHelloRaw, st->Hello.Random))
        return ErrECHConfirmationLost();
      echAccepted = true;
      return Status{};
    }
    Transcript inner;
    inner.SetHash(suite->Hash);
    inner.Write(ech->InnerRaw);
    if (!ServerHelloAcceptsECH(suite->Hash, inner, lastServerHelloRaw, st->Hello.Random)) return Status{};
    echAccepted = true;
    transcript.Reset();
    transcript.Write(ech->InnerRaw);
    return Status{};
  }

  // Certificate (and CertificateVerify when there is a key) into flight.
  Status clientCertificate13(const CertificateRequestMsg& req, const CertificatePtr& cert, Bytes& flight) {
    Bytes body;
    body.push_back(static_cast<uint8_t>(req.RequestContext.size()));
    body.insert(body.end(), req.RequestContext.begin(), req.RequestContext.end());
    Bytes list;
    const bool have = cert && !cert->Certificate.empty() && cert->PrivateKey;
    if (have)
      for (const auto& der : cert->Certificate) {
        list.push_back(static_cast<uint8_t>(der.size() >> 16));
        list.push_back(static_cast<uint8_t>(der.size() >> 8));
        list.push_back(static_cast<uint8_t>(der.size()));
        list.insert(list.end(), der.begin(), der.end());
        PutU16(list, 0);
      }
    body.push_back(static_cast<uint8_t>(list.size() >> 16));
    body.push_back(static_cast<uint8_t>(list.size() >> 8));
    body.push_back(static_cast<uint8_t>(list.size()));
    body.insert(body.end(), list.begin(), list.end());
    Bytes m = MarshalHandshake(kTypeCertificate, body);
    transcript.Write(m);
    flight.insert(flight.end(), m.begin(), m.end());
    if (!have) return Status{};
    uint16_t scheme = 0;
    for (uint16_t s : req.SignatureSchemes) {
      bool allowed = cert->SupportedSignatureAlgorithms.empty() || Contains(cert->SupportedSignatureAlgorithms, s);
      if (allowed && KeyMatchesScheme(cert->PrivateKey.Native(), s, true)) {
        scheme = s;
        break;
      }
    }
    if (scheme == 0) return Error::New("tls: no supported signature algorithm for the client certificate");
    Bytes content = SignedContent("TLS 1.3, client CertificateVerify", transcript.Sum());
    auto sig = Sign(cert->PrivateKey.Native(), scheme, content);
    if (!sig) return sig.error();
    Bytes cvBody;
    PutU16(cvBody, scheme);
    PutU16(cvBody, static_cast<uint16_t>(sig->size()));
    cvBody.insert(cvBody.end(), sig->begin(), sig->end());
    Bytes cv = MarshalHandshake(kTypeCertificateVerify, cvBody);
    transcript.Write(cv);
    flight.insert(flight.end(), cv.begin(), cv.end());
    return Status{};
  }

  static uint8_t AlertFor(const Error& e) {
    if (e.Is(ErrECHRejected())) return kAlertECHRequired;
    if (e.Is(ErrECHConfirmationLost())) return kAlertIllegalParameter;
    const std::string& t = e.Message();
    if (t.find("verify certificate") != std::string::npos || t.find("certificate fingerprints") != std::string::npos)
      return kAlertBadCertificate;
    if (t.find("invalid") != std::string::npos && t.find("message") != std::string::npos) return kAlertDecodeError;
    if (t.find("bad record MAC") != std::string::npos) return kAlertBadRecordMAC;
    if (t.find("finished") != std::string::npos || t.find("Finished") != std::string::npos) return kAlertDecryptError;
    if (t.find("unexpected") != std::string::npos) return kAlertUnexpectedMessage;
    if (t.find("unsolicited") != std::string::npos) return kAlertUnsupportedExtension;
    if (t.find("version") != std::string::npos) return kAlertProtocolVersion;
    return kAlertHandshakeFailure;
  }

  // ---- after the handshake ----

  // Handshake messages that arrive with application data.
  awaitable<Status> postHandshake(const Bytes& data) {
    hs.Feed(data);
    for (;;) {
      auto m = hs.Next();
      if (!m) co_return m.error();
      if (!*m) co_return Status{};
      if (version == tls::VersionTLS12) {
        if ((*m)->Type == 0) continue;  // HelloRequest: no renegotiation
        co_return Error::New("tls: unexpected message");
      }
      if ((*m)->Type == kTypeNewSessionTicket) {
        auto t = ParseNewSessionTicket13((*m)->Body);
        if (!t) co_return t;
        continue;  // no resumption
      }
      if ((*m)->Type != kTypeKeyUpdate) co_return Error::New("tls: unexpected message");
      auto requested = ParseKeyUpdate((*m)->Body);
      if (!requested) co_return requested.error();
      if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
      serverAP = NextTrafficSecret(suite->Hash, serverAP);
      auto keys = DeriveTrafficKeys(suite->Hash, serverAP, suite->KeyLen);
      auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
      if (!c) co_return c.error();
      readCipher = std::move(*c);
      if (*requested) {
        auto u = co_await updateWriteKey(false);
        if (!u) co_return u;
      }
    }
  }

  // Sends KeyUpdate and moves to the next write key.
  awaitable<Status> updateWriteKey(bool requestPeer) {
    auto guard = co_await writeMu.Lock();
    Bytes msg = MarshalHandshake(kTypeKeyUpdate, Bytes{static_cast<uint8_t>(requestPeer ? 1 : 0)});
    auto w = co_await writeRecordsLocked(ContentType::Handshake, msg);
    if (!w) co_return w;
    clientAP = NextTrafficSecret(suite->Hash, clientAP);
    auto keys = DeriveTrafficKeys(suite->Hash, clientAP, suite->KeyLen);
    auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
    if (!c) co_return c.error();
    writeCipher = std::move(*c);
    co_return Status{};
  }

  UConn* owner = nullptr;
};

UConn::UConn(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp, bool fingerprinted)
    : impl_(std::make_unique<Impl>()) {
  impl_->raw = std::move(conn);
  impl_->config = config ? std::move(config) : std::make_shared<Config>();
  impl_->fp = std::move(fp);
  impl_->fingerprinted = fingerprinted;
  impl_->owner = this;
}

UConn::~UConn() = default;

Status UConn::BuildHandshakeState() {
  if (impl_->handshakeDone || impl_->version != 0) return Error::New("tls: handshake already started");
  return impl_->prepare();
}

HandshakeState* UConn::PreparedState() { return impl_->st ? &*impl_->st : nullptr; }
std::vector<uint8_t>& UConn::PreparedHelloRaw() { return impl_->helloRaw; }
void UConn::SetHooks(HandshakeHooks hooks) { impl_->hooks = std::move(hooks); }
const ServerHelloMsg* UConn::ServerHello() const { return impl_->serverHello ? &*impl_->serverHello : nullptr; }
const Config& UConn::GetConfig() const { return *impl_->config; }

HandshakeSecrets UConn::Secrets() const {
  HandshakeSecrets out;
  if (impl_->schedule) {
    out.ClientHandshakeTraffic = impl_->schedule->ClientHandshakeTrafficSecret();
    out.ServerHandshakeTraffic = impl_->schedule->ServerHandshakeTrafficSecret();
    out.ClientApplicationTraffic = impl_->schedule->ClientApplicationTrafficSecret();
    out.ServerApplicationTraffic = impl_->schedule->ServerApplicationTrafficSecret();
  }
  out.MasterSecret = impl_->master12;
  return out;
}

awaitable<Status> UConn::Handshake(ContextPtr ctx) {
  if (impl_->handshakeDone) co_return impl_->handshakeErr;
  auto guard = co_await impl_->handshakeMu.Lock();
  if (impl_->handshakeDone) co_return impl_->handshakeErr;
  if (!ctx) ctx = Context::Background();
  if (ctx->Done()) co_return ctx->Err();
  // The context ends a stuck handshake by closing the stream below it.
  StreamConnPtr raw = impl_->raw;
  auto id = ctx->OnDone([raw] { raw->Close(); });
  Status st = co_await impl_->run(ctx);
  ctx->RemoveCallback(id);
  if (!st && ctx->Done()) st = ctx->Err();
  if (!st && !ctx->Done() && !impl_->gotCloseNotify && !st.error().Is(ErrRemoteAlert())) {
    uint8_t alert = Impl::AlertFor(st.error());
    co_await impl_->sendAlert(alert);
  }
  impl_->handshakeErr = st.error();
  impl_->handshakeDone = true;
  impl_->handshakeCtx.reset();
  co_return st;
}

utls::ConnectionState UConn::ConnectionState() const { return impl_->state(); }

awaitable<Result<size_t>> UConn::Read(std::span<uint8_t> b) {
  if (!impl_->handshakeDone) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (impl_->handshakeErr) {
    co_return impl_->handshakeErr;
  }
  if (b.empty()) co_return size_t{0};
  // Records that carry no application data are bounded, so a peer cannot
  // keep the reader busy without sending any.
  int useless = 0;
  for (;;) {
    Impl& im = *impl_;
    if (++useless > 32) co_return Error::New("tls: too many ignored records");
    if (im.appOff < im.appData.size()) {
      size_t n = std::min(b.size(), im.appData.size() - im.appOff);
      std::memcpy(b.data(), im.appData.data() + im.appOff, n);
      im.appOff += n;
      co_return n;
    }
    if (im.gotCloseNotify) co_return ErrEof();
    auto rec = co_await im.readRecord();
    if (!rec) {
      if (!rec.error().Is(ErrEof()) && !rec.error().Is(ErrRemoteAlert()))
        co_await im.sendAlert(Impl::AlertFor(rec.error()));
      co_return rec.error();
    }
    if (rec->Type == ContentType::ApplicationData) {
      im.appData = std::move(rec->Data);
      im.appOff = 0;
      continue;
    }
    if (rec->Type == ContentType::Handshake) {
      auto p = co_await im.postHandshake(rec->Data);
      if (!p) co_return p.error();
      continue;
    }
    co_return Error::New("tls: unexpected message");
  }
}

awaitable<Result<size_t>> UConn::Write(std::span<const uint8_t> b) {
  if (!impl_->handshakeDone) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (impl_->handshakeErr) {
    co_return impl_->handshakeErr;
  }
  if (impl_->writeClosed) co_return Error::New("tls: use of closed connection");
  if (b.empty()) co_return size_t{0};
  auto w = co_await impl_->writeRecords(ContentType::ApplicationData, b);
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Status> UConn::CloseNotify() {
  if (impl_->writeClosed) co_return Status{};
  impl_->writeClosed = true;
  if (!impl_->handshakeDone || impl_->handshakeErr) co_return Status{};
  Bytes a = {kAlertLevelWarning, kAlertCloseNotify};
  co_return co_await impl_->writeRecords(ContentType::Alert, a);
}

Error UConn::Close() { return impl_->raw->Close(); }

StreamConnPtr UConn::Upstream() const { return impl_->raw; }

}  // namespace krav::component::utls
