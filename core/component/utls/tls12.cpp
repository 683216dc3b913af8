/*
 * Carries a TLS 1.2 client from the server's Certificate to its Finished, and derives the secrets
 * on the way. RunHandshake12 drives a HandshakeIO for messages, certificates and cipher changes,
 * while the helpers above it are pure functions built on PRF12. The transcript ties the steps
 * together: the master secret, the client's CertificateVerify and both Finished values depend on
 * what it holds at that moment. Moving a transcript.Write across one of those reads therefore
 * breaks the handshake.
 */
#include "component/utls/tls12.hpp"

#include "component/utls/engine.hpp"
#include "component/utls/engine_impl.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace krav::component::utls {

namespace {

Bytes Concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Error Unexpected(uint8_t got) { return errorf("tls: unexpected handshake message of type {}", got); }

}  // namespace

// Label and seed are joined with no separator. Output grows by whole HMAC blocks and is then cut:
// with SHA-256 and length 48, two rounds give 64 bytes and the last 16 are dropped.
Bytes PRF12(Hash h, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  Bytes out;
  Bytes a = Hmac(h, secret, labelSeed);  // A(1)
  while (out.size() < length) {
    Bytes block = Hmac(h, secret, Concat(a, labelSeed));
    out.insert(out.end(), block.begin(), block.end());
    // Advances A(i) to A(i+1) from the previous A alone; the block just produced does not feed
    // back into the chain.
    a = Hmac(h, secret, a);
  }
  out.resize(length);
  return out;
}

// The client random comes first here, whereas DeriveKeyBlock12 puts the server random first.
// Swapping either order yields keys the server does not share.
Bytes MasterSecret12(Hash h, ByteView preMaster, ByteView clientRandom, ByteView serverRandom) {
  return PRF12(h, preMaster, "master secret", Concat(clientRandom, serverRandom), 48);
}

Bytes ExtendedMasterSecret12(Hash h, ByteView preMaster, ByteView sessionHash) {
  return PRF12(h, preMaster, "extended master secret", sessionHash, 48);
}

// Cuts one PRF output into six pieces, and the order of the take calls is the layout. With MacLen
// 20, KeyLen 16 and IVLen 0 the block is 72 bytes: MAC keys in bytes 0 to 39, cipher keys in 40 to
// 71, and both IVs empty.
KeyBlock12 DeriveKeyBlock12(const CipherSuite& suite, ByteView master, ByteView clientRandom,
                            ByteView serverRandom) {
  size_t n = 2 * suite.MacLen + 2 * suite.KeyLen + 2 * suite.IVLen;
  Bytes kb = PRF12(suite.Hash, master, "key expansion", Concat(serverRandom, clientRandom), n);
  KeyBlock12 out;
  auto p = kb.begin();
  auto take = [&](size_t len) {
    Bytes b(p, p + static_cast<std::ptrdiff_t>(len));
    p += static_cast<std::ptrdiff_t>(len);
    return b;
  };
  out.ClientMAC = take(suite.MacLen);
  out.ServerMAC = take(suite.MacLen);
  out.ClientKey = take(suite.KeyLen);
  out.ServerKey = take(suite.KeyLen);
  out.ClientIV = take(suite.IVLen);
  out.ServerIV = take(suite.IVLen);
  return out;
}

// The hash must be taken before the Finished being computed or checked is added to the transcript.
Bytes FinishedVerifyData12(Hash h, ByteView master, bool client, ByteView transcriptHash) {
  return PRF12(h, master, client ? "client finished" : "server finished", transcriptHash, 12);
}

Bytes ExportKeyingMaterial12(Hash h, ByteView master, ByteView clientRandom, ByteView serverRandom,
                             std::string_view label, ByteView context, bool hasContext, size_t length) {
  Bytes seed = Concat(clientRandom, serverRandom);
  // An empty context is not the same as no context: with hasContext set it still adds two zero
  // length bytes, which changes the result. A 300-byte context is prefixed with 01 2C.
  if (hasContext) {
    seed.push_back(static_cast<uint8_t>(context.size() >> 8));
    seed.push_back(static_cast<uint8_t>(context.size()));
    seed.insert(seed.end(), context.begin(), context.end());
  }
  return PRF12(h, master, label, seed, length);
}

// Any failure ends the coroutine with an error and may leave ciphers already switched.
// params.Suite must not be null, and io and transcript are held by reference, so they must outlive
// the awaited call.
awaitable<Result<Handshake12Result>> RunHandshake12(HandshakeIO& io, Transcript& transcript,
                                                    Handshake12Params params) {
  const CipherSuite& suite = *params.Suite;
  transcript.SetHash(suite.Hash);

  // Certificate
  auto msg = co_await io.ReadHandshake();
  if (!msg) co_return msg.error();
  if (msg->Type != kTypeCertificate) co_return Unexpected(msg->Type);
  transcript.Write(msg->Raw);
  auto certs = ParseCertificate(msg->Body, false);
  if (!certs) co_return certs.error();
  if (certs->Certificates.empty()) co_return Error::New("tls: server sent no certificate");
  // Must come before PeerPublicKey is used below, which is valid only after this call.
  auto verified = io.VerifyServerCertificates(*certs);
  if (!verified) co_return verified.error();

  msg = co_await io.ReadHandshake();
  if (!msg) co_return msg.error();
  // The status message may be absent even when stapling was agreed. In that case msg already holds
  // the next message and falls through to the ServerKeyExchange check.
  if (params.OCSPStapling && msg->Type == kTypeCertificateStatus) {
    transcript.Write(msg->Raw);
    auto resp = ParseCertificateStatus(msg->Body);
    if (!resp) co_return resp.error();
    io.SetOCSPResponse(*resp);
    msg = co_await io.ReadHandshake();
    if (!msg) co_return msg.error();
  }

  // ServerKeyExchange: the signed ECDHE share.
  if (msg->Type != kTypeServerKeyExchange) co_return Unexpected(msg->Type);
  transcript.Write(msg->Raw);
  auto ske = ParseServerKeyExchange(msg->Body);
  if (!ske) co_return ske.error();
  // The group must be one we offered and can compute. The hybrid X25519MLKEM768 group may have
  // been offered for TLS 1.3, but it has no place in this ECDHE exchange.
  if (!Contains(params.OfferedGroups, ske->Group) || !SupportedGroup(ske->Group) ||
      ske->Group == kGroupX25519MLKEM768)
    co_return Error::New("tls: server selected unsupported curve");
  if (!Contains(params.OfferedSignatureSchemes, ske->SignatureScheme))
    co_return Error::New("tls: server selected an unoffered signature algorithm");
  evp_pkey_st* serverKey = io.PeerPublicKey();
  bool ecKey = serverKey != nullptr && EVP_PKEY_get_base_id(serverKey) == EVP_PKEY_EC;
  bool edKey = serverKey != nullptr && EVP_PKEY_get_base_id(serverKey) == EVP_PKEY_ED25519;
  // Ed25519 keys count as matching the ECDSA suites, so both kinds of key are tested against the
  // one flag.
  if (suite.ECDSA != (ecKey || edKey)) co_return Error::New("tls: server's certificate does not match the cipher suite");
  // The signature covers both randoms followed by the raw parameters, so a share signed for
  // another connection does not verify here.
  Bytes signedData(params.ClientRandom.begin(), params.ClientRandom.end());
  signedData.insert(signedData.end(), params.ServerRandom.begin(), params.ServerRandom.end());
  signedData.insert(signedData.end(), ske->Params.begin(), ske->Params.end());
  auto sigOk = VerifySignature(serverKey, ske->SignatureScheme, signedData, ske->Signature, false);
  if (!sigOk) co_return sigOk.error();

  msg = co_await io.ReadHandshake();
  if (!msg) co_return msg.error();
  bool certRequested = false;
  CertificateRequestMsg request;
  if (msg->Type == kTypeCertificateRequest) {
    transcript.Write(msg->Raw);
    auto req = ParseCertificateRequest(msg->Body, false);
    if (!req) co_return req.error();
    request = std::move(*req);
    certRequested = true;
    msg = co_await io.ReadHandshake();
    if (!msg) co_return msg.error();
  }
  if (msg->Type != kTypeServerHelloDone) co_return Unexpected(msg->Type);
  auto done = ParseServerHelloDone(msg->Body);
  if (!done) co_return done.error();
  transcript.Write(msg->Raw);

  // Client flight.
  std::shared_ptr<const Certificate> clientCert;
  // A request must be answered even without a certificate: the list is then empty and the body is
  // 00 00 00. Without a request no Certificate message is sent.
  if (certRequested) {
    auto c = io.ClientCertificate(request, 0x0303);
    if (!c) co_return c.error();
    clientCert = *c;
    Bytes list;
    if (clientCert)
      for (const auto& der : clientCert->Certificate) {
        // Lengths take three bytes, big-endian. A single 1000-byte certificate is prefixed with 00
        // 03 E8, and the whole list, 1003 bytes, with 00 03 EB.
        list.push_back(static_cast<uint8_t>(der.size() >> 16));
        list.push_back(static_cast<uint8_t>(der.size() >> 8));
        list.push_back(static_cast<uint8_t>(der.size()));
        list.insert(list.end(), der.begin(), der.end());
      }
    Bytes body = {static_cast<uint8_t>(list.size() >> 16), static_cast<uint8_t>(list.size() >> 8),
                  static_cast<uint8_t>(list.size())};
    body.insert(body.end(), list.begin(), list.end());
    Bytes m = MarshalHandshake(kTypeCertificate, body);
    transcript.Write(m);
    auto w = co_await io.WriteHandshake(m);
    if (!w) co_return w.error();
  }

  auto kx = GenerateKeyExchange(ske->Group);
  if (!kx) co_return kx.error();
  auto preMaster = (*kx)->Agree(ske->PublicKey);
  if (!preMaster) co_return preMaster.error();
  Bytes ckeBody;
  // The public share carries a one-byte length, for example 32 for an X25519 share.
  ckeBody.push_back(static_cast<uint8_t>((*kx)->Public().size()));
  ckeBody.insert(ckeBody.end(), (*kx)->Public().begin(), (*kx)->Public().end());
  Bytes cke = MarshalHandshake(kTypeClientKeyExchange, ckeBody);
  // Must precede the extended master secret below, whose session hash includes ClientKeyExchange.
  transcript.Write(cke);
  auto w = co_await io.WriteHandshake(cke);
  if (!w) co_return w.error();

  Handshake12Result out;
  out.MasterSecret = params.ExtendedMasterSecret
                         ? ExtendedMasterSecret12(suite.Hash, *preMaster, transcript.Sum())
                         : MasterSecret12(suite.Hash, *preMaster, params.ClientRandom, params.ServerRandom);
  std::fill(preMaster->begin(), preMaster->end(), 0);

  // Possession of the key is proved only when a certificate was really sent; an empty Certificate
  // message is not followed by CertificateVerify.
  if (clientCert && !clientCert->Certificate.empty() && clientCert->PrivateKey) {
    uint16_t scheme = 0;
    // The server's order decides and the first usable scheme wins. Given 0x0804 then 0x0403 and a
    // key that fits only the latter, 0x0403 is chosen. An empty SupportedSignatureAlgorithms
    // places no limit.
    for (uint16_t s : request.SignatureSchemes) {
      bool allowed = clientCert->SupportedSignatureAlgorithms.empty() ||
                     Contains(clientCert->SupportedSignatureAlgorithms, s);
      if (allowed && KeyMatchesScheme(clientCert->PrivateKey.Native(), s, false)) {
        scheme = s;
        break;
      }
    }
    if (scheme == 0) co_return Error::New("tls: no supported signature algorithm for the client certificate");
    // Signs the transcript's messages rather than its running hash, because the scheme brings its
    // own hash. CertificateVerify itself is added only afterwards.
    auto sig = Sign(clientCert->PrivateKey.Native(), scheme, transcript.Data());
    if (!sig) co_return sig.error();
    Bytes body = {static_cast<uint8_t>(scheme >> 8), static_cast<uint8_t>(scheme),
                  static_cast<uint8_t>(sig->size() >> 8), static_cast<uint8_t>(sig->size())};
    body.insert(body.end(), sig->begin(), sig->end());
    Bytes cv = MarshalHandshake(kTypeCertificateVerify, body);
    transcript.Write(cv);
    w = co_await io.WriteHandshake(cv);
    if (!w) co_return w.error();
  }

  // Both ciphers are built before ChangeCipherSpec goes out, so a failure here returns before
  // either direction has switched keys. We write with the client's keys and read with the
  // server's.
  KeyBlock12 kb = DeriveKeyBlock12(suite, out.MasterSecret, params.ClientRandom, params.ServerRandom);
  auto writeCipher = RecordCipher::New(0x0303, suite, kb.ClientKey, kb.ClientIV, kb.ClientMAC);
  if (!writeCipher) co_return writeCipher.error();
  auto readCipher = RecordCipher::New(0x0303, suite, kb.ServerKey, kb.ServerIV, kb.ServerMAC);
  if (!readCipher) co_return readCipher.error();

  w = co_await io.WriteChangeCipherSpec();
  if (!w) co_return w.error();
  // Installed after ChangeCipherSpec is written and before Finished, which must be the first
  // message under the new keys. ChangeCipherSpec is not a handshake message and stays out of the
  // transcript.
  io.SetWriteCipher(std::move(*writeCipher));
  out.ClientFinished = FinishedVerifyData12(suite.Hash, out.MasterSecret, true, transcript.Sum());
  Bytes fin = MarshalHandshake(kTypeFinished, out.ClientFinished);
  // The server's Finished covers ours, so ours has to be in the transcript before the expected
  // value is computed.
  transcript.Write(fin);
  w = co_await io.WriteHandshake(fin);
  if (!w) co_return w.error();

  // Server flight: [NewSessionTicket], ChangeCipherSpec, Finished.
  if (params.TicketExpected) {
    msg = co_await io.ReadHandshake();
    if (!msg) co_return msg.error();
    if (msg->Type != kTypeNewSessionTicket) co_return Unexpected(msg->Type);
    auto t = ParseNewSessionTicket12(msg->Body);
    if (!t) co_return t.error();
    transcript.Write(msg->Raw);
  }
  auto ccs = co_await io.ReadChangeCipherSpec();
  if (!ccs) co_return ccs.error();
  // The server's Finished arrives encrypted, so the read cipher must be in place before the next
  // ReadHandshake.
  io.SetReadCipher(std::move(*readCipher));
  // Computed before the message is read, while the transcript still ends just short of the
  // server's Finished.
  Bytes expected = FinishedVerifyData12(suite.Hash, out.MasterSecret, false, transcript.Sum());
  msg = co_await io.ReadHandshake();
  if (!msg) co_return msg.error();
  if (msg->Type != kTypeFinished) co_return Unexpected(msg->Type);
  if (!ConstantTimeEqual(msg->Body, expected)) co_return Error::New("tls: server's Finished message was incorrect");
  transcript.Write(msg->Raw);
  co_return out;
}

}  // namespace krav::component::utls
