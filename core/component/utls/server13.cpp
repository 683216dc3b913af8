/*
 * Answers one ClientHello with a complete TLS 1.3 server flight and then checks the client's
 * Finished, working only on byte buffers. Start parses the hello, picks suite, key share and ALPN,
 * and builds the messages in wire order. Each message enters the transcript before the next
 * secret, signature or Finished is computed from it, so that order can't change. Feed cuts
 * incoming bytes into records and processRecord judges each one. Once Feed returns true, Take
 * derives the application ciphers and hands over whatever input is left. After a failure,
 * AlertRecord turns the error's text into the alert to send.
 */
#include "component/utls/server13.hpp"

#include "component/tls/hybrid.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace krav::component::utls {

namespace {

constexpr uint16_t kServer13Version = 0x0304;

// One error serves every malformed hello. Its text contains "invalid", which AlertFor maps to a
// decode_error alert.
Error s13HelloError() { return Error::New("tls: invalid ClientHello message"); }

void s13Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Writes the low 24 bits only, high byte first: 700 becomes 00 02 bc.
void s13Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A 2-byte extension type and its body.
void s13PutExtension(Bytes& b, uint16_t type, ByteView body) {
  // Both length fields here are two bytes wide, so a body must stay below 65536 bytes.
  s13Put16(b, type);
  s13Put16(b, static_cast<uint16_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
}

// Stores what one extension carries in h and returns false when its lengths don't fit. The lists
// must fill the extension exactly, so trailing bytes are refused. e is a copy, and the caller's
// cursor over the extension list has already moved past this body.
bool parseExtension13(uint16_t type, MessageCursor e, ClientHello13& h) {
  switch (type) {
    case kExtServerName: {
      MessageCursor list({});
      if (!e.Vec(2, list) || !e.Empty()) return false;
      while (!list.Empty()) {
        uint8_t kind;
        MessageCursor name({});
        if (!list.U8(kind) || !list.Vec(2, name)) return false;
        // Kind 0 is a host name. The first non-empty one wins; later entries are still walked so
        // that a bad length among them fails the hello.
        if (kind == 0 && h.ServerName.empty()) h.ServerName.assign(name.Rest().begin(), name.Rest().end());
      }
      return true;
    }
    case kExtSupportedVersions: {
      MessageCursor list({});
      if (!e.Vec(1, list) || !e.Empty()) return false;
      while (!list.Empty()) {
        uint16_t v;
        if (!list.U16(v)) return false;
        h.SupportedVersions.push_back(v);
      }
      return true;
    }
    case kExtKeyShare: {
      MessageCursor list({});
      if (!e.Vec(2, list) || !e.Empty()) return false;
      while (!list.Empty()) {
        ClientHello13::Share s;
        MessageCursor key({});
        // Shares of any group are kept, in the client's order. Start picks the group and checks
        // the size of the key it takes.
        if (!list.U16(s.Group) || !list.Vec(2, key) || key.Empty()) return false;
        s.Data.assign(key.Rest().begin(), key.Rest().end());
        h.KeyShares.push_back(std::move(s));
      }
      return true;
    }
    case kExtALPN: {
      MessageCursor list({});
      if (!e.Vec(2, list) || !e.Empty()) return false;
      while (!list.Empty()) {
        MessageCursor name({});
        if (!list.Vec(1, name) || name.Empty()) return false;
        h.ALPN.emplace_back(name.Rest().begin(), name.Rest().end());
      }
      return true;
    }
    case kExtEarlyData:
      h.EarlyData = true;
      return e.Empty();
    default:
      return true;  // not looked at
  }
}

// What CertificateVerify signs (RFC 8446 4.4.3).
Bytes serverSignedContent(ByteView transcriptHash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  const size_t at = 64 + kContext.size();
  // The fill byte 0x20 supplies the 64 leading spaces; the context, a zero byte and the hash then
  // overwrite the rest. The context has 33 characters, so the zero sits at offset 97 and a SHA-256
  // transcript gives 130 bytes in all.
  Bytes b(at + 1 + transcriptHash.size(), 0x20);
  std::memcpy(b.data() + 64, kContext.data(), kContext.size());
  b[at] = 0;
  std::memcpy(b.data() + at + 1, transcriptHash.data(), transcriptHash.size());
  return b;
}

// The client's order decides: the first TLS 1.3 suite it lists that the engine runs is taken. TLS
// 1.2 suites are skipped here although LookupCipherSuite may know them.
const CipherSuite* s13PickSuite(const std::vector<uint16_t>& offered) {
  for (uint16_t id : offered) {
    if (id != TLS_AES_128_GCM_SHA256 && id != TLS_AES_256_GCM_SHA384 && id != TLS_CHACHA20_POLY1305_SHA256) continue;
    if (const CipherSuite* s = LookupCipherSuite(id)) return s;
  }
  return nullptr;
}

// Turns a traffic secret into a cipher for one direction. Each new cipher starts at sequence
// number 0, so a given secret should feed only one writer.
Result<std::unique_ptr<RecordCipher>> s13CipherFor(const CipherSuite& suite, ByteView secret) {
  auto keys = DeriveTrafficKeys(suite.Hash, secret, suite.KeyLen);
  return RecordCipher::New(kServer13Version, suite, keys.Key, keys.IV);
}

}  // namespace

// Walks the hello front to back with nested cursors, each limited to the bytes its own length
// field granted. It checks the form only; whether the offer is usable (version, compression,
// suite, share) is left to Start.
Result<ClientHello13> ParseClientHello13(ByteView message) {
  ClientHello13 h;
  MessageCursor m(message);
  uint8_t type;
  MessageCursor body({});
  if (!m.U8(type) || type != kTypeClientHello) return s13HelloError();
  {
    // A 24-bit length that must span the rest exactly.
    ByteView len;
    if (!m.Bytes(3, len)) return s13HelloError();
    // Bytes 00 02 00 mean 512, and exactly 512 bytes must follow. A hello cut short, or with a
    // second message behind it, fails here.
    size_t n = size_t(len[0]) << 16 | size_t(len[1]) << 8 | len[2];
    if (n != m.Rest().size()) return s13HelloError();
    body = MessageCursor(m.Rest());
  }
  uint16_t legacyVersion;
  ByteView random;
  MessageCursor sid({}), suites({}), compression({});
  if (!body.U16(legacyVersion) || !body.Bytes(32, random) || !body.Vec(1, sid) || !body.Vec(2, suites) ||
      !body.Vec(1, compression))
    return s13HelloError();
  if (sid.Rest().size() > 32) return s13HelloError();
  std::memcpy(h.Random.data(), random.data(), 32);
  h.SessionId.assign(sid.Rest().begin(), sid.Rest().end());
  // The even, non-zero length checked here is why the loop below can ignore the result of U16.
  if (suites.Rest().size() % 2 != 0 || suites.Empty()) return s13HelloError();
  while (!suites.Empty()) {
    uint16_t id;
    suites.U16(id);
    h.CipherSuites.push_back(id);
  }
  // Null compression counts as offered wherever method 0 stands in the list.
  for (uint8_t c : compression.Rest()) h.NullCompression |= c == 0;
  // A hello that ends without an extension block parses successfully. Start then refuses it, since
  // its SupportedVersions list is empty.
  if (body.Empty()) return h;
  MessageCursor exts({});
  if (!body.Vec(2, exts) || !body.Empty()) return s13HelloError();
  std::vector<uint16_t> seen;
  while (!exts.Empty()) {
    uint16_t t;
    MessageCursor e({});
    if (!exts.U16(t) || !exts.Vec(2, e)) return s13HelloError();
    // Refusing repeats also keeps the lists in h from being filled by two extensions of the same
    // type.
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) return s13HelloError();
    seen.push_back(t);
    if (!parseExtension13(t, e, h)) return s13HelloError();
  }
  return h;
}

ServerHandshake13::ServerHandshake13(ServerConfig13 config) : config_(std::move(config)) {}

Result<Bytes> ServerHandshake13::Start(ByteView clientHello) {
  if (started_) return Error::New("tls: handshake already started");
  // Set before parsing, so a failed Start can't be retried on the same object; a new connection
  // needs a new handshake.
  started_ = true;
  auto parsed = ParseClientHello13(clientHello);
  if (!parsed) return parsed.error();
  hello_ = std::move(*parsed);
  // Only the supported_versions list counts. The hello's legacy version field was read past and
  // plays no part.
  if (std::find(hello_.SupportedVersions.begin(), hello_.SupportedVersions.end(), kServer13Version) ==
      hello_.SupportedVersions.end())
    return Error::New("tls: client offered no TLS 1.3 (protocol version)");
  if (!hello_.NullCompression) return Error::New("tls: client offered no null compression (illegal parameter)");
  suite_ = s13PickSuite(hello_.CipherSuites);
  if (!suite_) return Error::New("tls: no cipher suite in common");
  if (!config_.Key || config_.Chain.empty()) return Error::New("tls: no certificate");

  // The classical X25519 share first, else the hybrid.
  const ClientHello13::Share* share = nullptr;
  // The outer loop gives the preference between groups, and the !share test keeps the first share
  // within a group. share points into hello_.KeyShares, so hello_ must stay unchanged until the
  // group has been written into the ServerHello.
  for (uint16_t want : {kGroupX25519, kGroupX25519MLKEM768}) {
    for (const auto& s : hello_.KeyShares)
      if (s.Group == want && !share) share = &s;
  }
  if (!share) return Error::New("tls: no X25519 key share");
  Bytes serverShare, secret;
  if (share->Group == kGroupX25519) {
    if (share->Data.size() != tls::kX25519KeySize) return Error::New("tls: invalid X25519 key share (illegal parameter)");
    auto priv = tls::NewX25519PrivateKey();
    if (!priv) return priv.error();
    auto pub = tls::X25519PublicKey(*priv);
    if (!pub) return pub.error();
    auto s = tls::X25519SharedSecret(*priv, share->Data);
    if (!s) return Error::New("tls: invalid X25519 key share (illegal parameter)");
    serverShare.assign(pub->begin(), pub->end());
    secret.assign(s->begin(), s->end());
  } else {
    if (share->Data.size() != tls::kX25519MLKEM768ClientShareSize)
      return Error::New("tls: invalid X25519MLKEM768 key share (illegal parameter)");
    auto r = tls::X25519MLKEM768Encapsulate(share->Data);
    if (!r) return Error::New("tls: invalid X25519MLKEM768 key share (illegal parameter)");
    serverShare = std::move(r->share);
    secret = std::move(r->sharedSecret);
  }

  // The server's order of ALPN decides; no overlap answers without it.
  for (const auto& want : config_.NextProtos) {
    // An empty alpn_ means nothing chosen yet. That works because the parser refuses empty client
    // names, so an empty configured name can't match. A match also fits the one-byte length
    // written later, as the client sent it under one.
    if (alpn_.empty() && std::find(hello_.ALPN.begin(), hello_.ALPN.end(), want) != hello_.ALPN.end()) alpn_ = want;
  }

  // The transcript hash depends on the suite, so it is set before the first message is written.
  // The ClientHello goes in exactly as received, since the client hashes those same bytes.
  transcript_.SetHash(suite_->Hash);
  transcript_.Write(clientHello);

  Bytes sh;
  // 0x0303 is the legacy version field and stays at TLS 1.2; the real version, 0x0304, travels in
  // supported_versions below. The client's session id is echoed as it came.
  s13Put16(sh, 0x0303);
  std::array<uint8_t, 32> random{};
  RandomBytes(random);
  sh.insert(sh.end(), random.begin(), random.end());
  sh.push_back(static_cast<uint8_t>(hello_.SessionId.size()));
  sh.insert(sh.end(), hello_.SessionId.begin(), hello_.SessionId.end());
  s13Put16(sh, suite_->ID);
  sh.push_back(0);
  Bytes exts;
  s13PutExtension(exts, kExtSupportedVersions, Bytes{0x03, 0x04});
  Bytes ks;
  s13Put16(ks, share->Group);
  s13Put16(ks, static_cast<uint16_t>(serverShare.size()));
  ks.insert(ks.end(), serverShare.begin(), serverShare.end());
  s13PutExtension(exts, kExtKeyShare, ks);
  s13Put16(sh, static_cast<uint16_t>(exts.size()));
  sh.insert(sh.end(), exts.begin(), exts.end());
  Bytes serverHello = MarshalHandshake(kTypeServerHello, sh);
  transcript_.Write(serverHello);

  schedule_.emplace(suite_->Hash);
  // The handshake secrets are bound to the transcript through ServerHello, so this must come after
  // that message is written and before EncryptedExtensions is.
  schedule_->SetSharedSecret(secret, transcript_.Sum());
  OPENSSL_cleanse(secret.data(), secret.size());
  // The server reads with the client's secret and writes with its own. Swapping the two would make
  // each record fail to authenticate.
  auto rd = s13CipherFor(*suite_, schedule_->ClientHandshakeTrafficSecret());
  if (!rd) return rd.error();
  auto wr = s13CipherFor(*suite_, schedule_->ServerHandshakeTrafficSecret());
  if (!wr) return wr.error();
  readHS_ = std::move(*rd);
  writeHS_ = std::move(*wr);

  Bytes flight;
  Bytes ee;
  Bytes eeExts;
  if (!alpn_.empty()) {
    Bytes list;
    // The list length covers the name's own length byte. For "h2" the extension body is 00 03 02
    // 68 32: list of 3, name of 2, then the name.
    s13Put16(list, static_cast<uint16_t>(alpn_.size() + 1));
    list.push_back(static_cast<uint8_t>(alpn_.size()));
    list.insert(list.end(), alpn_.begin(), alpn_.end());
    s13PutExtension(eeExts, kExtALPN, list);
  }
  s13Put16(ee, static_cast<uint16_t>(eeExts.size()));
  ee.insert(ee.end(), eeExts.begin(), eeExts.end());
  Bytes msg = MarshalHandshake(kTypeEncryptedExtensions, ee);
  transcript_.Write(msg);
  flight.insert(flight.end(), msg.begin(), msg.end());

  Bytes cert;
  cert.push_back(0);  // no request context
  Bytes list;
  for (const auto& der : config_.Chain) {
    // Each entry is a 3-byte length, the DER bytes and an empty 2-byte extension list.
    s13Put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    s13Put16(list, 0);
  }
  s13Put24(cert, list.size());
  cert.insert(cert.end(), list.begin(), list.end());
  msg = MarshalHandshake(kTypeCertificate, cert);
  transcript_.Write(msg);
  flight.insert(flight.end(), msg.begin(), msg.end());

  // The signature covers the transcript through Certificate, so it has to be made before
  // CertificateVerify itself is written to the transcript.
  auto sig = Sign(config_.Key.get(), kEd25519, serverSignedContent(transcript_.Sum()));
  if (!sig) return Error::New("tls: signing CertificateVerify failed");
  Bytes cv;
  s13Put16(cv, kEd25519);
  s13Put16(cv, static_cast<uint16_t>(sig->size()));
  cv.insert(cv.end(), sig->begin(), sig->end());
  msg = MarshalHandshake(kTypeCertificateVerify, cv);
  transcript_.Write(msg);
  flight.insert(flight.end(), msg.begin(), msg.end());

  // This MAC covers everything through CertificateVerify. It is keyed from the server's handshake
  // secret, while the client's Finished uses the client's.
  Bytes verify = FinishedVerifyData(suite_->Hash, schedule_->ServerHandshakeTrafficSecret(), transcript_.Sum());
  msg = MarshalHandshake(kTypeFinished, verify);
  transcript_.Write(msg);
  flight.insert(flight.end(), msg.begin(), msg.end());
  // The hash through the server's Finished is kept for two uses: the application secrets derive
  // from it, and processRecord checks the client's Finished against it.
  serverFinishedHash_ = transcript_.Sum();
  schedule_->SetServerFinished(serverFinishedHash_);

  Bytes out = PlainRecords(ContentType::Handshake, 0x0303, serverHello);
  // Middlebox compatibility: a client that sent a session id expects one.
  if (!hello_.SessionId.empty()) out.insert(out.end(), {20, 3, 3, 0, 1, 1});
  // Messages are packed back to back and cut by size alone, so a long certificate may span
  // records. A flight of 20000 bytes becomes records of 16384 and 3616 bytes of plaintext.
  for (size_t off = 0; off < flight.size();) {
    size_t n = std::min(kMaxPlaintext, flight.size() - off);
    auto rec = writeHS_->Seal(ContentType::Handshake, ByteView(flight).subspan(off, n));
    if (!rec) return rec.error();
    out.insert(out.end(), rec->begin(), rec->end());
    off += n;
  }
  return out;
}

// Takes input in pieces of any size, including none, and keeps an unfinished record in in_ until
// the rest arrives. It also fails after an unsuccessful Start that made no read cipher. Once it
// has returned true it ignores further bytes, so the caller must stop feeding and call Take.
Result<bool> ServerHandshake13::Feed(ByteView bytes) {
  if (!started_ || !readHS_) return Error::New("tls: handshake not started");
  if (done_) return true;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  for (;;) {
    // A plain record (change_cipher_spec, an alert) is at most 2^14 bytes, a
    // protected one 2^14 + 256.
    auto h = ParseRecordHeader(ByteView(in_).subspan(off), kMaxCiphertext13);
    if (!h) return h.error();
    if (!*h) break;
    const RecordHeader header = **h;
    if (header.Type != ContentType::ApplicationData && header.Length > kMaxPlaintext)
      return Error::New("tls: oversized record received");
    if (in_.size() - off < kRecordHeaderSize + header.Length) break;
    ByteView body(in_.data() + off + kRecordHeaderSize, header.Length);
    off += kRecordHeaderSize + header.Length;
    // Counts whole records with their headers, up to and including the one that completes the
    // Finished. The limit is 4 * (5 + 16640) = 66580 bytes.
    seen_ += kRecordHeaderSize + header.Length;
    if (seen_ > kMaxClientFlight) return Error::New("tls: client flight too long");
    auto r = processRecord(header, body);
    if (!r) return r.error();
    // Stopping right here matters: the following records are under the application keys, which
    // readHS_ can't open.
    if (*r) {
      done_ = true;
      break;
    }
  }
  // Drops the records already handled. What stays is either an incomplete record or, after the
  // Finished, the input that Take passes on as RawInput.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off));
  return done_;
}

Result<bool> ServerHandshake13::processRecord(const RecordHeader& h, ByteView body) {
  switch (h.Type) {
    case ContentType::ChangeCipherSpec:
      // Once, before anything protected, and only the one byte.
      if (sawCCS_ || body.size() != 1 || body[0] != 1 || readHS_->Sequence() != 0)
        return Error::New("tls: unexpected change_cipher_spec");
      sawCCS_ = true;
      return false;
    case ContentType::Alert:
      // The client failed on the ServerHello, before it had our keys.
      if (body.size() != 2) return Error::New("tls: invalid alert");
      return RemoteAlertError(body[1]);
    case ContentType::Handshake:
      return Error::New("tls: unexpected plaintext handshake message");
    case ContentType::ApplicationData:
      break;
  }
  // From here the type that counts is the inner one, revealed by decryption; the outer type is
  // ApplicationData for each protected record.
  auto rec = readHS_->Open(h, body);
  if (!rec) return rec.error();
  if (rec->Type == ContentType::Alert) {
    if (rec->Data.size() != 2) return Error::New("tls: invalid alert");
    return RemoteAlertError(rec->Data[1]);
  }
  if (rec->Type != ContentType::Handshake) return Error::New("tls: unexpected message before the client Finished");
  if (rec->Data.empty()) return Error::New("tls: empty handshake record");
  // Only the client's Finished is expected: its type and length are checked
  // as soon as they are in, so nothing more than it is ever held.
  hsBuf_.insert(hsBuf_.end(), rec->Data.begin(), rec->Data.end());
  const size_t hashLen = HashSize(suite_->Hash);
  // The first byte exists because empty records were refused above. A wrong type fails at once,
  // without waiting for the length.
  if (hsBuf_[0] != kTypeFinished) return Error::New("tls: unexpected handshake message");
  if (hsBuf_.size() >= 4 && (hsBuf_[1] != 0 || hsBuf_[2] != 0 || hsBuf_[3] != hashLen))
    return Error::New("tls: invalid Finished message");
  // The complete message is 36 bytes with SHA-256 and 52 with SHA-384. Fewer bytes wait in hsBuf_
  // for the next record.
  if (hsBuf_.size() < 4 + hashLen) return false;
  // The Finished must end its record: the next record is under new keys.
  if (hsBuf_.size() > 4 + hashLen) return Error::New("tls: handshake message split across a key change");
  ByteView got = ByteView(hsBuf_).subspan(4);
  // The client sends no certificate messages, so its Finished covers the transcript just as it
  // stood after the server's own Finished.
  Bytes want = FinishedVerifyData(suite_->Hash, schedule_->ClientHandshakeTrafficSecret(), serverFinishedHash_);
  if (!ConstantTimeEqual(want, got)) return Error::New("tls: invalid client finished hash");
  return true;
}

// Gives an empty result before the handshake is done. Call it once: each call builds ciphers at
// sequence 0 on the same keys, so two writers would repeat nonces, and the pending input goes to
// the first caller.
Established13 ServerHandshake13::Take() {
  Established13 e;
  if (!done_) return e;
  e.Suite = suite_;
  e.ClientTraffic = schedule_->ClientApplicationTrafficSecret();
  e.ServerTraffic = schedule_->ServerApplicationTrafficSecret();
  if (auto r = s13CipherFor(*suite_, e.ClientTraffic)) e.Read = std::move(*r);
  if (auto w = s13CipherFor(*suite_, e.ServerTraffic)) e.Write = std::move(*w);
  e.RawInput = std::move(in_);
  in_.clear();
  e.ALPN = alpn_;
  e.ServerName = hello_.ServerName;
  return e;
}

// Chooses the alert by searching the error text, so rewording a message can change the alert sent.
// The order matters where two words match: "invalid client finished hash" must give decrypt_error
// before the "invalid" test would give decode_error. Texts that match nothing end as
// handshake_failure. ServerConn13 uses the same mapping after the handshake.
uint8_t ServerHandshake13::AlertFor(const Error& e) {
  const std::string& t = e.Message();
  if (t.find("bad record MAC") != std::string::npos) return kAlertBadRecordMAC;
  if (t.find("oversized") != std::string::npos)
    return kAlertRecordOverflow;
  if (t.find("finished hash") != std::string::npos) return kAlertDecryptError;
  if (t.find("protocol version") != std::string::npos) return kAlertProtocolVersion;
  if (t.find("illegal parameter") != std::string::npos) return kAlertIllegalParameter;
  if (t.find("invalid") != std::string::npos) return kAlertDecodeError;
  if (t.find("unexpected") != std::string::npos || t.find("split") != std::string::npos)
    return kAlertUnexpectedMessage;
  if (t.find("signing") != std::string::npos || t.find("no certificate") != std::string::npos)
    return kAlertInternalError;
  return kAlertHandshakeFailure;
}

Bytes ServerHandshake13::AlertRecord(const Error& e) {
  if (e.Is(ErrRemoteAlert())) return {};
  const Bytes alert = {kAlertLevelFatal, AlertFor(e)};
  // After a failed Feed the sealed alert continues the sequence numbers of the first flight, so it
  // must go out behind it. If sealing fails, the result is empty and nothing is sent.
  if (writeHS_) {
    if (auto rec = writeHS_->Seal(ContentType::Alert, alert)) return *rec;
    return {};
  }
  return PlainRecords(ContentType::Alert, 0x0303, alert);
}

}  // namespace krav::component::utls
