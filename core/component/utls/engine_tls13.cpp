// The TLS 1.3 handshake of the engine, its post-handshake messages and key
// updates.
#include "component/utls/engine_impl.hpp"

#include <algorithm>

namespace krav::component::utls {

// Runs the handshake from the first ServerHello to application keys: a retry if asked for, key
// agreement, the server's encrypted flight, then the client's. Each secret hashes the transcript
// up to a fixed message, so the place of each transcript.Write relative to Sum is part of the
// protocol. An early return leaves whichever keys were installed so far.
awaitable<Status> UConn::Impl::run13(ServerHelloMsg sh) {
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
    // Asking for a group that was already shared would bring the same hello again, so it is
    // refused.
    bool shared = false;
    for (const auto& k : st->KeyShares) shared = shared || k.Group == group;
    if (sh.HasKeyShare && shared) co_return Error::New("tls: server sent an unnecessary HelloRetryRequest key_share");
    if (sh.HasKeyShare) {
      // RebuildForRetry makes its checks and its key before touching the state, so after a failure
      // the hello is still intact for the path below.
      if (!RebuildForRetry(*st, group, sh.Cookie)) {
        // A group the builder cannot make a share for, but the engine can.
        auto share = NewKeySharePrivate(group);
        if (!share) co_return share.error();
        // One entry is group, length and key, and the list has its own length in front: a 32-byte
        // key gives an entry of 36 bytes and a body of 38.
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
    // TLS 1.3 replaces the first hello by a message holding its hash once a retry arrives, so this
    // comes before the HelloRetryRequest and the second hello are added.
    transcript.ReplaceWithMessageHash();
    transcript.Write(lastServerHelloRaw);
    // The transcript follows the hello the server is answering: the inner one under ECH, unless
    // the retry showed that ECH was not accepted, and then the outer bytes on the wire.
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
    // The retry already fixed the transcript hash and the suite, and a different suite now would
    // not match them.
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
  // The agreement needs the private half of a share that was really sent; a GREASE share has no
  // entry here and so cannot match.
  for (const auto& k : st->KeyShares)
    if (k.Group == sh.KeyShareGroup) mine = &k;
  if (!mine) co_return Error::New("tls: server selected unsupported group");
  auto kx = KeyExchangeFromPrivate(mine->Group, mine->Public, mine->Private);
  if (!kx) co_return kx.error();
  auto shared = (*kx)->Agree(sh.KeyShareData);
  if (!shared) co_return shared.error();
  // Added only now, after the ECH check, and before the Sum that feeds the handshake secrets,
  // which cover the hellos through this one.
  transcript.Write(lastServerHelloRaw);

  schedule.emplace(suite->Hash);
  schedule->SetSharedSecret(*shared, transcript.Sum());
  std::fill(shared->begin(), shared->end(), 0);
  {
    auto keys = DeriveTrafficKeys(suite->Hash, schedule->ServerHandshakeTrafficSecret(), suite->KeyLen);
    auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
    if (!c) co_return c.error();
    // ServerHello must end its record: leftover plaintext bytes would otherwise pass as part of
    // the encrypted flight.
    if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
    readCipher = std::move(*c);
  }
  {
    // From here on, alerts too go out under the client's handshake key.
    auto keys = DeriveTrafficKeys(suite->Hash, schedule->ClientHandshakeTrafficSecret(), suite->KeyLen);
    auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
    if (!c) co_return c.error();
    // Other coroutines may be sending under writeMu, so the cipher is swapped under the same lock.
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
  // The limit counts the inner content type byte of TLS 1.3, hence the minus one: 1001 allows 1000
  // bytes of data per record. Zero leaves writeLimit alone.
  if (ee->RecordSizeLimit != 0) writeLimit = std::min<size_t>(kMaxPlaintext, ee->RecordSizeLimit - 1u);

  // [CertificateRequest] Certificate CertificateVerify
  m = co_await ReadHandshake();
  if (!m) co_return m.error();
  std::optional<CertificateRequestMsg> request;
  // The request is optional and is only remembered here; its answer goes out with the client
  // flight after the server's Finished is verified.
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
  // A request context belongs to answers to a CertificateRequest, so the server's own must be
  // empty.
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
  // The config can accept this scheme even when the hello's signature_algorithms did not list it.
  const bool ed25519Allowed = config->AcceptEd25519CertificateVerify && cv->SignatureScheme == 0x0807;
  if (!ed25519Allowed && !Contains(offeredList(kExtSignatureAlgorithms), cv->SignatureScheme))
    co_return Error::New("tls: certificate used with invalid signature algorithm");
  {
    // The signature covers the transcript through Certificate, so Sum runs before the
    // CertificateVerify itself is written.
    Bytes content = SignedContent("TLS 1.3, server CertificateVerify", transcript.Sum());
    auto sig = VerifySignature(PeerPublicKey(), cv->SignatureScheme, content, cv->Signature, true);
    if (!sig) co_return sig;
  }
  transcript.Write(m->Raw);

  // Finished
  m = co_await ReadHandshake();
  if (!m) co_return m.error();
  if (m->Type != kTypeFinished) co_return Error::New("tls: unexpected message");
  // The server's MAC covers everything before its Finished, so the message is added only after the
  // check. The application secrets then include it.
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
  // All client messages gather in one buffer so that they go out in one call, still under the
  // handshake key.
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
    // The write key changes only after the client's Finished has been sent, since the server reads
    // that under the handshake key.
    auto keys = DeriveTrafficKeys(suite->Hash, clientAP, suite->KeyLen);
    auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
    if (!c) co_return c.error();
    auto guard = co_await writeMu.Lock();
    writeCipher = std::move(*c);
  }
  co_return Status{};
}

// Prepares the hello for a retry that RebuildForRetry did not handle: early data goes even when
// the cookie is empty, and a cookie replaces an old one or is inserted right after key_share, or
// at the end if there is none.
void UConn::Impl::setCookie(const Bytes& cookie) {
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

awaitable<Status> UConn::Impl::sendCompatCCS() {
  // An empty session ID means the hello did not ask for middlebox compatibility; sentCCS keeps
  // this from sending a second one.
  if (sentCCS || sessionId.empty()) co_return Status{};
  co_return co_await WriteChangeCipherSpec();
}

// Handles handshake data that arrives after the handshake. Whole messages are processed in turn,
// and an incomplete one stays in hs until a later record completes it.
awaitable<Status> UConn::Impl::postHandshake(const Bytes& data) {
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
    // A KeyUpdate must be the last thing in its record, because what follows it is encrypted under
    // the next key.
    if (hs.Pending()) co_return Error::New("tls: handshake message split across a key change");
    serverAP = NextTrafficSecret(suite->Hash, serverAP);
    auto keys = DeriveTrafficKeys(suite->Hash, serverAP, suite->KeyLen);
    auto c = RecordCipher::New(tls::VersionTLS13, *suite, keys.Key, keys.IV);
    if (!c) co_return c.error();
    readCipher = std::move(*c);
    // The answer does not ask for an update in return, which would make the two sides go on
    // updating each other.
    if (*requested) {
      auto u = co_await updateWriteKey(false);
      if (!u) co_return u;
    }
  }
}

// Announces the new key under the old one and then switches, holding writeMu all the way so that
// no other record slips in between. It therefore calls writeRecordsLocked, as writeRecords takes
// the lock itself.
awaitable<Status> UConn::Impl::updateWriteKey(bool requestPeer) {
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

}  // namespace krav::component::utls
