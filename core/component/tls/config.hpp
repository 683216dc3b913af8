// The standard TLS client configuration of the core and the state of an
// established connection.
//
// Every outbound TLS connection starts from a Config that the certificate
// policy (ca::GetTLSConfig) has completed: clock, roots, pinning, client
// certificate. Fingerprinted clients, REALITY and ECH convert or extend the
// same record; they add their fields when they arrive.
#pragma once

#include "common/result.hpp"
#include "component/tls/x509.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krav::component::tls {

inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// What a connection knows after its handshake.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  std::string ServerName;
  // As the peer sent them, leaf first.
  std::vector<X509Certificate> PeerCertificates;
};

// The server's request for a client certificate.
struct CertificateRequestInfo {
  uint16_t Version = 0;
};

struct Config {
  // The current time for certificate checks; unset: the local clock.
  std::function<SystemTime()> Time;
  // Presented when there is no GetClientCertificate (the first one).
  std::vector<Certificate> Certificates;
  // Asked when the server requests a client certificate; an error fails
  // the handshake, a certificate without chain sends none.
  std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  // After the ordinary checks (or instead of them when skipped): the raw DER
  // certificates of the peer, leaf first.
  std::function<Status(const std::vector<std::string>& rawCerts)> VerifyPeerCertificate;
  // Last check of every handshake, also when verification is skipped.
  std::function<Status(const ConnectionState&)> VerifyConnection;
  // Null: the system's roots.
  CertPoolPtr RootCAs;
  // ALPN, in order of preference.
  std::vector<std::string> NextProtos;
  // SNI and the name the server's certificate must match.
  std::string ServerName;
  bool InsecureSkipVerify = false;
  // 0: TLS 1.2 and TLS 1.3.
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  bool SessionTicketsDisabled = false;
};
using ConfigPtr = std::shared_ptr<Config>;

// A copy whose callbacks and pools are shared with c.
inline ConfigPtr Clone(const Config& c) { return std::make_shared<Config>(c); }

}  // namespace krav::component::tls
