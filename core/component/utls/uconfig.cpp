/*
 * Converts the standard TLS client's configuration into the engine's and sets up engine
 * connections on an existing stream. Client and UClient share one checked constructor and differ
 * in the fingerprint and the flag that says whether it applies. The two Build functions edit the
 * hello a connection has prepared and build it again, so they belong between construction and
 * handshake. GetTLSConnectionState reads the state back from either kind of connection.
 */
#include "component/utls/uconfig.hpp"

#include "component/tls/client.hpp"

namespace krav::component::utls {

Certificate UCertificate(const tls::Certificate& c) {
  Certificate out;
  for (const auto& x : c.Chain) out.Certificate.push_back(x.Raw());
  out.PrivateKey = c.PrivateKey;
  // The leaf named by c wins. Without one the first certificate of the chain takes its place, and
  // an empty chain gives an empty certificate.
  out.Leaf = c.Leaf ? c.Leaf : (c.Chain.empty() ? tls::X509Certificate() : c.Chain.front());
  return out;
}

ConfigPtr UConfig(const tls::Config& c) {
  auto u = std::make_shared<Config>();
  for (const auto& cert : c.Certificates) u->Certificates.push_back(UCertificate(cert));
  u->Time = c.Time;
  u->VerifyPeerCertificate = c.VerifyPeerCertificate;
  u->RootCAs = c.RootCAs;
  u->NextProtos = c.NextProtos;
  u->ServerName = c.ServerName;
  u->InsecureSkipVerify = c.InsecureSkipVerify;
  u->MinVersion = c.MinVersion;
  u->MaxVersion = c.MaxVersion;
  u->SessionTicketsDisabled = c.SessionTicketsDisabled;
  if (c.GetClientCertificate) {
    auto cb = c.GetClientCertificate;
    // cb is captured by value, so the callback does not depend on the lifetime of c. A null
    // certificate is handed on as null, because UCertificate needs an object to read.
    u->GetClientCertificate = [cb](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
      tls::CertificateRequestInfo std;
      std.Version = info.Version;
      auto r = cb(std);
      if (!r) return r.error();
      if (!*r) return CertificatePtr();
      return std::make_shared<const Certificate>(UCertificate(**r));
    };
  }
  if (c.VerifyConnection) {
    auto cb = c.VerifyConnection;
    u->VerifyConnection = [cb](const ConnectionState& st) -> Status {
      return cb(static_cast<const tls::ConnectionState&>(st));
    };
  }
  return u;
}

namespace {

Result<UConnPtr> NewConn(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp, bool fingerprinted) {
  // An empty configuration replaces a null one, so that the check below has something to read.
  if (!config) config = std::make_shared<Config>();
  if (config->ServerName.empty() && !config->InsecureSkipVerify)
    return Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  if (!conn) return Error::New("tls: no connection");
  return std::make_shared<UConn>(std::move(conn), std::move(config), std::move(fp), fingerprinted);
}

}  // namespace

Result<UConnPtr> Client(StreamConnPtr conn, ConfigPtr config) {
  return NewConn(std::move(conn), std::move(config), HelloFingerprint{}, false);
}

Result<UConnPtr> UClient(StreamConnPtr conn, ConfigPtr config, HelloFingerprint fp) {
  // The empty fingerprint has no shape of its own: the default hello.
  const bool fingerprinted = !fp.Empty();
  // fp is moved here, which is why its emptiness is read beforehand.
  return NewConn(std::move(conn), std::move(config), std::move(fp), fingerprinted);
}

::krav::Status BuildWebsocketHandshakeState(UConn& u) {
  // The hello is edited between two builds: the first makes the prepared state available, the
  // second takes the edit in.
  if (auto s = u.BuildHandshakeState(); !s) return s;
  ApplyWebsocketALPN(u.PreparedState()->Hello);
  return u.BuildHandshakeState();
}

::krav::Status BuildRemovedX25519MLKEM768HandshakeState(UConn& u) {
  if (auto s = u.BuildHandshakeState(); !s) return s;
  RemoveX25519MLKEM768(*u.PreparedState());
  return u.BuildHandshakeState();
}

utls::ConnectionState GetTLSConnectionState(const StreamConnPtr& s) {
  if (!s) return {};
  if (auto* u = dynamic_cast<UConn*>(s.get())) return u->ConnectionState();
  if (auto* t = dynamic_cast<tls::TLSConn*>(s.get())) {
    utls::ConnectionState out;
    static_cast<tls::ConnectionState&>(out) = t->ConnectionState();
    // Key export gets a stub here, so calling it gives an error result.
    out.ExportKeyingMaterial = [](std::string_view, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
      return Error::New("crypto/tls: ExportKeyingMaterial is not available on this connection");
    };
    return out;
  }
  return {};
}

}  // namespace krav::component::utls
