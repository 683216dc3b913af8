// The engine's certificate checks: the server's chain (or, after a rejected
// ECH, the public name's) and the client certificate it may send.
#include "component/utls/engine_impl.hpp"

#include <openssl/x509.h>

namespace krav::component::utls {

// Parses the server's chain into peerCerts, decides whether to accept it, and builds the client's
// certificate reply. Parsing comes first because the chain check and PeerPublicKey both read
// peerCerts, and one unparsable or missing certificate ends the check. A rejected ECH takes its
// own route; otherwise the chain check is followed by the configured callbacks, and the first
// error wins. On the client side, ClientCertificate picks a certificate and clientCertificate13
// encodes and signs with it.
Status UConn::Impl::VerifyServerCertificates(const CertificateMsg& certs) {
  const Config& cfg = *config;
  peerCerts.clear();
  for (const auto& e : certs.Certificates) {
    auto c = tls::X509Certificate::ParseDER(e.Data);
    if (!c) return wrapf(c.error(), "tls: failed to parse certificate from server: {}", c.error());
    peerCerts.push_back(std::move(*c));
  }
  if (peerCerts.empty()) return Error::New("tls: server sent no certificate");
  // Tested before InsecureSkipVerify, so that setting has no effect on this path.
  if (echRejected()) return verifyECHProvider();
  if (!cfg.InsecureSkipVerify) {
    if (auto v = verifyChainFor(cfg.ServerName); !v) return v;
  }
  // Both callbacks run even when InsecureSkipVerify left out the chain check; verified is then
  // still false.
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

Status UConn::Impl::verifyECHProvider() {
  const Config& cfg = *config;
  if (cfg.EncryptedClientHelloRejectionVerify) return cfg.EncryptedClientHelloRejectionVerify(state());
  return verifyChainFor(ech->PublicName);
}

Status UConn::Impl::verifyChainFor(const std::string& name) {
  const Config& cfg = *config;
  tls::VerifyOptions o;
  o.DNSName = name;
  // Needs at least one entry in peerCerts, which the empty check in VerifyServerCertificates
  // ensures. With a lone leaf the range is empty.
  o.Intermediates.assign(peerCerts.begin() + 1, peerCerts.end());
  o.Roots = cfg.RootCAs;
  if (cfg.Time) o.CurrentTime = cfg.Time();
  auto v = tls::Verify(peerCerts[0], o);
  if (!v) return wrapf(v.error(), "tls: failed to verify certificate: {}", v.error());
  verified = true;
  return Status{};
}

evp_pkey_st* UConn::Impl::PeerPublicKey() {
  // The key is borrowed from the leaf in peerCerts: the caller must not free it or use it after
  // peerCerts is cleared.
  return peerCerts.empty() ? nullptr : X509_get0_pubkey(peerCerts[0].Native());
}

Result<std::shared_ptr<const Certificate>> UConn::Impl::ClientCertificate(const CertificateRequestMsg& req,
                                                             uint16_t v) {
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
  // Takes the first configured certificate without comparing it to the request, as a copy that
  // does not depend on the configuration's lifetime.
  if (!cfg.Certificates.empty()) return std::make_shared<const Certificate>(cfg.Certificates.front());
  return std::shared_ptr<const Certificate>();
}

Status UConn::Impl::clientCertificate13(const CertificateRequestMsg& req, const CertificatePtr& cert, Bytes& flight) {
  Bytes body;
  body.push_back(static_cast<uint8_t>(req.RequestContext.size()));
  body.insert(body.end(), req.RequestContext.begin(), req.RequestContext.end());
  Bytes list;
  const bool have = cert && !cert->Certificate.empty() && cert->PrivateKey;
  if (have)
    for (const auto& der : cert->Certificate) {
      // Lengths are three bytes, high byte first: a 1000-byte certificate gives 00 03 E8. With its
      // prefix and the empty extension block below, it adds 1005 bytes to the list.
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
  // Without a usable certificate the message still goes out with an empty list, and no
  // CertificateVerify follows.
  if (!have) return Status{};
  uint16_t scheme = 0;
  // The server's order decides: the first scheme that the certificate allows and the key can make
  // is used.
  for (uint16_t s : req.SignatureSchemes) {
    bool allowed = cert->SupportedSignatureAlgorithms.empty() || Contains(cert->SupportedSignatureAlgorithms, s);
    if (allowed && KeyMatchesScheme(cert->PrivateKey.Native(), s, true)) {
      scheme = s;
      break;
    }
  }
  if (scheme == 0) return Error::New("tls: no supported signature algorithm for the client certificate");
  // The signature covers the transcript up to and including the Certificate message, so that
  // message must be written to it first.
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

}  // namespace krav::component::utls
