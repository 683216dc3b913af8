/*
 * Runs the client side of a TLS connection from the first hello to the closing alert. UConn is the
 * public face and Impl holds the state: prepare builds and marshals the hello, run sends it and
 * hands over to the TLS 1.3 or TLS 1.2 handshake by the server's answer, and handshake adds the
 * context's deadline and the failure alert. Read and Write start the handshake themselves if
 * nobody has, and fail with its error if it failed. Decrypted bytes wait in appData and
 * undecrypted ones in in, each with an offset to the first unread byte, and the Take methods hand
 * over what is left.
 */
#include "component/utls/engine_impl.hpp"

#include <algorithm>
#include <cstring>

namespace krav::component::utls {

namespace engine_detail {

// A list whose lengths don't add up gives an empty result, so checkALPN then refuses whatever the
// server picked. The body 00 03 02 68 32 gives the single name "h2".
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
  // The length byte sits after 4 + 2 + 32 bytes, at offset 38. A message cut off before the id
  // ends gives an empty id.
  size_t n = raw[38];
  if (raw.size() < 39 + n) return {};
  return Bytes(raw.begin() + 39, raw.begin() + 39 + static_cast<std::ptrdiff_t>(n));
}

std::array<uint8_t, 32> RandomOf(const Bytes& raw) {
  std::array<uint8_t, 32> r{};
  // A message too short to hold the random gives all zeros.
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
  // 64 spaces, the context string, a zero byte and the hash. A 33-character context and a SHA-256
  // hash give 64 + 33 + 1 + 32 = 130 bytes.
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
  // A version of 0 in the configuration means unset; the range is then TLS 1.2 to TLS 1.3.
  const uint16_t maxV = cfg.MaxVersion ? cfg.MaxVersion : tls::VersionTLS13;
  const uint16_t minV = cfg.MinVersion ? cfg.MinVersion : tls::VersionTLS12;
  const bool tls13 = maxV >= tls::VersionTLS13;
  if (cfg.Rand) {
    cfg.Rand(h.Random);
  } else {
    RandomBytes(h.Random);
  }
  // TLS 1.3 has no use for the id itself, but a full 32-byte one makes the handshake look like a
  // TLS 1.2 resumption to middleboxes. A TLS 1.2 hello sends none, as there is no session to
  // resume.
  h.SessionId.resize(tls13 ? 32 : 0);
  RandomBytes(h.SessionId);
  // The TLS 1.3 suites are fixed; cfg.CipherSuites only chooses among the TLS 1.2 ones.
  if (tls13) h.CipherSuites = {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256};
  std::vector<uint16_t> suites12 = cfg.CipherSuites;
  if (suites12.empty())
    suites12 = {TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,       TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,       TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
  // Configured ids that the engine doesn't know, or that belong to TLS 1.3, are dropped without an
  // error. If nothing remains, run refuses the hello before sending it.
  if (minV <= tls::VersionTLS12)
    for (uint16_t s : suites12)
      if (const CipherSuite* cs = LookupCipherSuite(s); cs && !cs->TLS13) h.CipherSuites.push_back(s);

  // The server_name extension carries host names only, so an IP address is left out of the hello.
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
  // Groups the engine can't compute must not be offered, as the server could pick one. If the
  // filter leaves nothing, the defaults apply, so groups[0] below exists.
  std::erase_if(groups, [](uint16_t g) { return !SupportedGroup(g); });
  if (groups.empty()) groups = {kGroupX25519, kGroupP256, kGroupP384};
  h.Extensions.push_back({kExtSupportedGroups, EncodeU16List(groups)});
  // A list of one byte: 0, the uncompressed point format.
  h.Extensions.push_back({kExtECPointFormats, {1, 0}});
  h.Extensions.push_back({kExtSignatureAlgorithms, EncodeU16List(DefaultSignatureSchemes())});
  // Each name is sent behind a single length byte, which limits it to 255 bytes, and the protocol
  // does not allow an empty one.
  if (!cfg.NextProtos.empty()) {
    for (const auto& p : cfg.NextProtos)
      if (p.empty() || p.size() > 255) return Error::New("tls: invalid NextProtos value");
    h.Extensions.push_back({kExtALPN, EncodeALPN(cfg.NextProtos)});
  }
  h.Extensions.push_back({kExtExtendedMasterSecret, {}});
  // The zero is the length of an empty value, which is what an initial handshake sends.
  h.Extensions.push_back({kExtRenegotiationInfo, {0}});
  if (tls13) {
    Bytes versions;
    // The leading byte counts bytes, not versions: 4 for two versions, 2 for one.
    versions.push_back(static_cast<uint8_t>(minV <= tls::VersionTLS12 ? 4 : 2));
    PutU16(versions, tls::VersionTLS13);
    if (minV <= tls::VersionTLS12) PutU16(versions, tls::VersionTLS12);
    h.Extensions.push_back({kExtSupportedVersions, versions});
    // The private half in the form the key share list keeps it.
    KeySharePrivate share;
    share.Group = groups[0];
    // A key is made in advance only for X25519. Any other first group sends an empty share list,
    // and the server's HelloRetryRequest then costs one more round trip.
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
      // An X25519 entry is 2 + 2 + 32 = 36 bytes, so the list length in front of it is 36 and the
      // whole body 38.
      Bytes entry;
      PutU16(entry, share.Group);
      PutU16(entry, static_cast<uint16_t>(share.Public.size()));
      entry.insert(entry.end(), share.Public.begin(), share.Public.end());
      PutU16(ks, static_cast<uint16_t>(entry.size()));
      ks.insert(ks.end(), entry.begin(), entry.end());
      // The private half stays in the state, because the shared secret can't be computed without
      // it once the server answers.
      st.KeyShares.push_back(std::move(share));
    } else {
      PutU16(ks, 0);
    }
    h.Extensions.push_back({kExtKeyShare, ks});
    // One mode, 1: a pre-shared key is used only together with a fresh key exchange.
    h.Extensions.push_back({kExtPSKModes, {1, 1}});
  }
  return st;
}

}  // namespace engine_detail

utls::ConnectionState UConn::Impl::state() const {
  utls::ConnectionState s;
  s.Version = version;
  // Done alone is not enough, since a failed handshake is done as well; the outcome must also hold
  // no error.
  s.HandshakeComplete = handshakeOnce.Done() && !handshakeOnce.Outcome();
  s.CipherSuite = suite ? suite->ID : 0;
  s.NegotiatedProtocol = alpn;
  s.NegotiatedProtocolIsMutual = true;
  s.ServerName = config->ServerName;
  s.PeerCertificates = peerCerts;
  // The verified chain reported here is the list the peer sent, not one rebuilt up to a root.
  if (verified) s.VerifiedChains.push_back(peerCerts);
  s.SignedCertificateTimestamps = scts;
  s.OCSPResponse = ocsp;
  s.TLSUnique = tlsUnique;
  s.ECHAccepted = echAccepted;
  const bool complete = s.HandshakeComplete;
  if (version == tls::VersionTLS13 && schedule && complete) {
    Hash h = schedule->HashAlg();
    Bytes secret = schedule->ExporterMasterSecret();
    // The exporter captures copies of the hash and the secret, so it can be called after the
    // connection is gone.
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
      // Without the extended master secret, the master secret is not bound to the handshake's
      // transcript, so two connections could share one and export the same keys.
      if (!extended)
        return Error::New(
            "crypto/tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are "
            "negotiated");
      // TLS 1.2 derives its own values under these labels, so exporting with one of them could
      // reveal handshake or traffic secrets.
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

Status UConn::Impl::prepare() {
  // The state is built once but marshalled on every call. A caller can therefore change
  // PreparedState and call BuildHandshakeState again to get its changes into helloRaw.
  if (!st) {
    // Both branches below overwrite this value; it only gives the result something to start with.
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

// Returns an empty list when the hello has no such extension.
std::vector<uint16_t> UConn::Impl::offeredList(uint16_t ext) const {
  const Extension* e = st->Hello.Find(ext);
  return e ? ParseU16List(e->Data) : std::vector<uint16_t>{};
}

std::vector<uint16_t> UConn::Impl::offeredVersions() const {
  const Extension* e = st->Hello.Find(kExtSupportedVersions);
  std::vector<uint16_t> out;
  if (!e || e->Data.empty()) return out;
  // Unlike the other lists, this one has a length of one byte, so the entries start at offset 1.
  for (size_t i = 1; i + 1 < e->Data.size() && i < 1u + e->Data[0]; i += 2)
    out.push_back(static_cast<uint16_t>(e->Data[i] << 8 | e->Data[i + 1]));
  return out;
}

Status UConn::Impl::checkServerExtensions(const ServerHelloMsg& sh) const {
  // A server may only answer extensions that the client sent. With ECH in use, st->Hello is the
  // inner hello, so this check goes by its extensions.
  for (uint16_t t : sh.ExtensionTypes) {
    bool offered = st->Hello.Find(t) != nullptr;
    // A retry's cookie is the server's own.
    if (t == kExtCookie && sh.IsHelloRetryRequest) offered = true;
    // The cipher suite value 0x00ff signals renegotiation support in place of the extension, so
    // the server may answer it with one.
    if (t == kExtRenegotiationInfo && Contains(st->Hello.CipherSuites, 0x00ff)) offered = true;
    if (!offered) return Error::New("tls: server sent an unsolicited extension");
  }
  return Status{};
}

Status UConn::Impl::checkALPN(bool has, const std::string& proto) {
  // A server that selects nothing is accepted, and alpn stays as it was.
  if (!has) return Status{};
  const Extension* e = st->Hello.Find(kExtALPN);
  auto offered = e ? ParseALPNList(e->Data) : std::vector<std::string>{};
  if (std::find(offered.begin(), offered.end(), proto) == offered.end())
    return Error::New("tls: server selected unadvertised ALPN protocol");
  alpn = proto;
  return Status{};
}

awaitable<Result<ServerHelloMsg>> UConn::Impl::readServerHello() {
  auto m = co_await ReadHandshake();
  if (!m) co_return m.error();
  if (m->Type != kTypeServerHello) co_return Error::New("tls: unexpected message");
  auto sh = ParseServerHello(m->Body);
  if (!sh) co_return sh.error();
  lastServerHelloRaw = std::move(m->Raw);
  co_return std::move(*sh);
}

awaitable<Status> UConn::Impl::run(ContextPtr ctx) {
  handshakeCtx = ctx;
  // A hello that is already marshalled is sent as it stands. Changes to PreparedState after the
  // last BuildHandshakeState call thus don't reach the wire, unless ECH marshals the hello again
  // below.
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
  // The state's hello is rewritten in place, so this must happen only once per connection; the
  // !ech test sees to that. From here on st->Hello is the inner hello, and offeredVersions sees
  // only what that one offers.
  if (!config->EncryptedClientHelloConfigList.empty() && !ech) {
    auto e = NewECHClientState(config->EncryptedClientHelloConfigList);
    if (!e) co_return e.error();
    auto in = MakeInnerHello(*e, st->Hello);
    if (!in) co_return in;
    ech = std::move(*e);
    helloRaw = st->Hello.Marshal();
  }
  // With ECH these become the outer hello's bytes, while the inner ones are kept in ech->InnerRaw.
  Bytes first = helloRaw;
  if (ech) {
    ech->InnerRaw = helloRaw;
    auto outer = SealOuterHello(*ech, st->Hello);
    if (!outer) co_return outer.error();
    first = std::move(*outer);
  }
  // The hook runs before the session id, the random and the transcript are taken from the same
  // bytes, so that all three match what goes out.
  if (hooks.BeforeFirstHello) {
    auto h = hooks.BeforeFirstHello(*owner, first);
    if (!h) co_return h;
  }
  sessionId = SessionIdOf(first);
  clientRandom = RandomOf(first);
  // This is the outer transcript when ECH is used.
  transcript.Write(first);
  {
    // The block releases the write lock before the wait for the server's answer.
    auto guard = co_await writeMu.Lock();
    Bytes rec = PlainRecords(ContentType::Handshake, st->Hello.RecordVersion, first);
    auto w = co_await writeRaw(rec);
    if (!w) co_return w;
  }
  auto sh = co_await readServerHello();
  if (!sh) co_return sh.error();

  const auto versions = offeredVersions();
  const bool offered13 = Contains(versions, tls::VersionTLS13);
  // Only a server that picks TLS 1.3 sends supported_versions; 0 means that the extension was
  // absent. Any other value in it, or TLS 1.3 when the hello did not offer it, ends the handshake.
  if (sh->SupportedVersion != 0) {
    if (sh->SupportedVersion != tls::VersionTLS13 || !offered13)
      co_return Error::New("tls: server selected an unsupported protocol version");
    version = tls::VersionTLS13;
    auto done = co_await run13(std::move(*sh));
    // The rejection is reported only after run13 has succeeded, so the retry configs come from a
    // completed handshake. If run13 fails, its own error is returned instead.
    if (done && echRejected()) co_return ECHRejectionError(echRetryConfigs);
    co_return done;
  }
  // This has to come before the TLS 1.2 path: a HelloRetryRequest has the form of a ServerHello
  // and shows TLS 1.2 in its old version field.
  if (sh->IsHelloRetryRequest) co_return Error::New("tls: server sent a HelloRetryRequest without supported_versions");
  if (sh->Version != tls::VersionTLS12) co_return Error::New("tls: server selected an unsupported protocol version");
  // The same default as in DefaultHandshakeState. The test is repeated here because a
  // fingerprint's hello may offer TLS 1.2 even though the configuration forbids it.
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


UConn::UConn(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp, bool fingerprinted)
    : impl_(std::make_unique<Impl>()) {
  impl_->raw = std::move(conn);
  // A null config is replaced by the defaults, so the rest of the engine can use config without a
  // check.
  impl_->config = config ? std::move(config) : std::make_shared<Config>();
  impl_->fp = std::move(fp);
  impl_->fingerprinted = fingerprinted;
  // Impl points back at this object, so a UConn must stay at the address where it was built.
  impl_->owner = this;
}

UConn::~UConn() = default;

Status UConn::BuildHandshakeState() {
  if (impl_->handshakeOnce.Done() || impl_->version != 0) return Error::New("tls: handshake already started");
  return impl_->prepare();
}

// Null until the hello has been prepared; the pointer leads into the connection's own state, so
// edits act on it directly.
HandshakeState* UConn::PreparedState() { return impl_->st ? &*impl_->st : nullptr; }
std::vector<uint8_t>& UConn::PreparedHelloRaw() { return impl_->helloRaw; }
void UConn::SetHooks(HandshakeHooks hooks) { impl_->hooks = std::move(hooks); }
const ServerHelloMsg* UConn::ServerHello() const { return impl_->serverHello ? &*impl_->serverHello : nullptr; }
const Config& UConn::GetConfig() const { return *impl_->config; }

HandshakeSecrets UConn::Secrets() const {
  HandshakeSecrets out;
  // Without a TLS 1.3 key schedule the four traffic secrets stay at their defaults.
  if (impl_->schedule) {
    out.ClientHandshakeTraffic = impl_->schedule->ClientHandshakeTrafficSecret();
    out.ServerHandshakeTraffic = impl_->schedule->ServerHandshakeTrafficSecret();
    out.ClientApplicationTraffic = impl_->schedule->ClientApplicationTrafficSecret();
    out.ServerApplicationTraffic = impl_->schedule->ServerApplicationTrafficSecret();
  }
  out.MasterSecret = impl_->master12;
  return out;
}

awaitable<Status> UConn::Impl::handshake(ContextPtr ctx) {
  if (!ctx) ctx = Context::Background();
  // A context that has already ended fails the handshake before anything is sent.
  if (ctx->Done()) co_return ctx->Err();
  // The context ends a stuck handshake by closing the stream below it.
  StreamConnPtr stream = raw;
  // The callback holds the stream itself rather than this object, so it stays valid whenever it
  // fires.
  auto id = ctx->OnDone([stream] { stream->Close(); });
  Status st = co_await run(ctx);
  // Without this, a context that ends after the handshake would close a working connection.
  ctx->RemoveCallback(id);
  // Closing the stream shows up in run as a plain read or write failure; the caller gets the
  // context's reason instead.
  if (!st && ctx->Done()) st = ctx->Err();
  // An alert is sent only if the peer can still make use of it: not after the context closed the
  // stream, not after the peer closed, and not in answer to the peer's own alert.
  if (!st && !ctx->Done() && !gotCloseNotify && !st.error().Is(ErrRemoteAlert())) {
    uint8_t alert = AlertFor(st.error());
    co_await sendAlert(alert);
  }
  handshakeCtx.reset();
  co_return st;
}

awaitable<Status> UConn::Handshake(ContextPtr ctx) {
  // The step keeps a plain pointer to Impl, so the UConn must outlive the handshake.
  auto step = [impl = impl_.get(), ctx] { return impl->handshake(ctx); };
  co_return co_await impl_->handshakeOnce.Do(std::move(step));
}

utls::ConnectionState UConn::ConnectionState() const { return impl_->state(); }

std::vector<uint8_t> UConn::TakePlaintext() {
  Impl& im = *impl_;
  // The offset is capped at the buffer's size, so the range can't start past its end.
  std::vector<uint8_t> out(im.appData.begin() + static_cast<std::ptrdiff_t>(std::min(im.appOff, im.appData.size())),
                           im.appData.end());
  // Emptied so that a later Read doesn't return the same bytes again.
  im.appData.clear();
  im.appOff = 0;
  return out;
}

std::vector<uint8_t> UConn::TakeRawInput() {
  Impl& im = *impl_;
  // These bytes came off the stream but were not yet decrypted. Whoever goes on reading from the
  // stream directly needs them first, or the record boundaries are lost.
  std::vector<uint8_t> out(im.in.begin() + static_cast<std::ptrdiff_t>(std::min(im.inOff, im.in.size())),
                           im.in.end());
  im.in.clear();
  im.inOff = 0;
  return out;
}

awaitable<Result<size_t>> UConn::Read(std::span<uint8_t> b) {
  // A handshake started from here has no deadline, as it runs on the background context; callers
  // that want one call Handshake first.
  if (!impl_->handshakeOnce.Done()) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (Error e = impl_->handshakeOnce.Outcome()) {
    co_return e;
  }
  if (b.empty()) co_return size_t{0};
  // Records that carry no application data are bounded, so a peer cannot
  // keep the reader busy without sending any.
  int useless = 0;
  for (;;) {
    Impl& im = *impl_;
    // Each pass reads at most one record and the 33rd fails, so data has to come by the 31st
    // record of a call. An empty application data record counts too.
    if (++useless > 32) co_return Error::New("tls: too many ignored records");
    // What is left of the last record goes out before another is read: 100 bytes read with a
    // 40-byte buffer come as 40, 40 and 20.
    if (im.appOff < im.appData.size()) {
      size_t n = std::min(b.size(), im.appData.size() - im.appOff);
      std::memcpy(b.data(), im.appData.data() + im.appOff, n);
      im.appOff += n;
      co_return n;
    }
    // Checked after the buffered data, so bytes that came before the peer's close_notify are still
    // delivered.
    if (im.gotCloseNotify) co_return ErrEof();
    auto rec = co_await im.readRecord();
    if (!rec) {
      if (!rec.error().Is(ErrEof()) && !rec.error().Is(ErrRemoteAlert()))
        co_await im.sendAlert(Impl::AlertFor(rec.error()));
      co_return rec.error();
    }
    if (rec->Type == ContentType::ApplicationData) {
      // Replacing the buffer loses nothing, as this point is reached only once it has been read to
      // the end.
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
  if (!impl_->handshakeOnce.Done()) {
    auto st = co_await Handshake(Context::Background());
    if (!st) co_return st.error();
  } else if (Error e = impl_->handshakeOnce.Outcome()) {
    co_return e;
  }
  if (impl_->writeClosed) co_return Error::New("tls: use of closed connection");
  // An empty write sends no record, though it still runs the handshake if none has taken place.
  if (b.empty()) co_return size_t{0};
  auto w = co_await impl_->writeRecords(ContentType::ApplicationData, b);
  if (!w) co_return w.error();
  // Reports the full length or an error, so callers never see a short write.
  co_return b.size();
}

awaitable<Status> UConn::CloseNotify() {
  if (impl_->writeClosed) co_return Status{};
  // Set before the first wait, so a second call sends no second alert and Write refuses from now
  // on. This holds even when no handshake succeeded and no alert goes out.
  impl_->writeClosed = true;
  if (!impl_->handshakeOnce.Done() || impl_->handshakeOnce.Outcome()) co_return Status{};
  Bytes a = {kAlertLevelWarning, kAlertCloseNotify};
  co_return co_await impl_->writeRecords(ContentType::Alert, a);
}

// Ownership of the cipher moves to the caller and readCipher is null afterwards, so Read must not
// be used on this connection any more.
std::unique_ptr<RecordCipher> UConn::TakeReadCipher() { return std::move(impl_->readCipher); }

// Closes the stream without a closing alert; call CloseNotify first if the peer should see an
// orderly end.
Error UConn::Close() { return impl_->raw->Close(); }

StreamConnPtr UConn::Upstream() const { return impl_->raw; }

}  // namespace krav::component::utls
