// The server's handshake messages reach the TLS client before anything about
// the server is known: framing and every parser must stay inside the input,
// and whatever they accept must keep the limits they promise.
#include "component/utls/messages.hpp"
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace utls_messages_fuzz {

namespace {

using namespace krav::component::utls;

void ParseOne(const HandshakeMessage& m, bool tls13) {
  FUZZ_CHECK(m.Raw.size() == m.Body.size() + 4);
  FUZZ_CHECK(m.Body.size() <= kMaxHandshakeMessage);
  const size_t n = m.Body.size();
  switch (m.Type) {
    case kTypeServerHello:
      if (auto r = ParseServerHello(m.Body)) {
        FUZZ_CHECK(r->SessionId.size() <= 32);
        FUZZ_CHECK(r->KeyShareData.size() < n);
        FUZZ_CHECK(!r->HasALPN || !r->ALPNProtocol.empty());
      }
      break;
    case kTypeEncryptedExtensions:
      if (auto r = ParseEncryptedExtensions(m.Body)) {
        FUZZ_CHECK(r->RecordSizeLimit == 0 || r->RecordSizeLimit >= 64);
        FUZZ_CHECK(r->ECHRetryConfigs.size() < n);
      }
      break;
    case kTypeCertificate:
      if (auto r = ParseCertificate(m.Body, tls13)) {
        size_t total = 0;
        for (const auto& e : r->Certificates) {
          FUZZ_CHECK(!e.Data.empty());
          total += e.Data.size() + e.OCSPStaple.size();
        }
        FUZZ_CHECK(total <= n);
      }
      break;
    case kTypeCertificateVerify:
      if (auto r = ParseCertificateVerify(m.Body)) FUZZ_CHECK(r->Signature.size() + 4 == n);
      break;
    case kTypeCertificateRequest:
      if (auto r = ParseCertificateRequest(m.Body, tls13)) FUZZ_CHECK(!r->SignatureSchemes.empty());
      break;
    case kTypeServerKeyExchange:
      if (auto r = ParseServerKeyExchange(m.Body)) {
        FUZZ_CHECK(r->Params.size() == 4 + r->PublicKey.size());
        FUZZ_CHECK(r->Params.size() + 4 + r->Signature.size() == n);
      }
      break;
    case kTypeServerHelloDone:
      FUZZ_CHECK(ParseServerHelloDone(m.Body).ok() == (n == 0));
      break;
    case kTypeNewSessionTicket:
      (void)ParseNewSessionTicket13(m.Body);
      (void)ParseNewSessionTicket12(m.Body);
      break;
    case kTypeCertificateStatus:
      if (auto r = ParseCertificateStatus(m.Body)) FUZZ_CHECK(r->size() + 4 == n);
      break;
    case kTypeKeyUpdate:
      FUZZ_CHECK(ParseKeyUpdate(m.Body).ok() == (n == 1 && m.Body[0] <= 1));
      break;
    default:
      break;
  }
}

}  // namespace

// Byte 0: bit 0 selects the TLS 1.3 forms, the rest where the input is cut
// into two "records"; then the handshake bytes.
int TestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool tls13 = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t cut = in.empty() ? 0 : (data[0] >> 1) % (in.size() + 1);
  HandshakeReader reader;
  size_t seen = 0;
  for (auto part : {in.first(cut), in.subspan(cut)}) {
    reader.Feed(part);
    for (;;) {
      auto m = reader.Next();
      if (!m) return 0;  // over the cap: the connection fails
      if (!*m) break;
      seen += (*m)->Raw.size();
      FUZZ_CHECK(seen <= in.size());
      ParseOne(**m, tls13);
    }
  }
  return 0;
}

}  // namespace utls_messages_fuzz
