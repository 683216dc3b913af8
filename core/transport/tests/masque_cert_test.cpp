// The tunnel's client certificate and server key pin.
#include "transport/masque/cert.hpp"

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::masque {
namespace {

// EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a NUL.
// Four bytes of input need 4 * 2 + 1 = 9 bytes of room. The return value leaves out the NUL, so
// the resize to 8 cuts it off.
std::string masqueBase64(const std::vector<uint8_t>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Runs an OpenSSL i2d function twice: a null pointer asks for the length, and the second call
// writes the bytes. That call moves the pointer it is given, so it gets a separate variable and
// not the vector's own pointer.
template <class F>
std::vector<uint8_t> masqueDer(F encode) {
  const int n = encode(nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  encode(&p);
  return der;
}

EvpKey masqueEcKey(const char* curve = "P-256") { return EvpKey(EVP_EC_gen(curve)); }

// The encoding names the algorithm beside the key, so the same helper serves the RSA and Ed25519
// keys that the parser has to turn down.
std::vector<uint8_t> masqueSpki(EVP_PKEY* k) {
  return masqueDer([k](unsigned char** p) { return i2d_PUBKEY(k, p); });
}

TEST(MasqueCert, KeysFromBase64) {
  EvpKey client = masqueEcKey();
  // i2d_PrivateKey writes the key type's own form, which for an EC key is ECPrivateKey and not
  // PKCS#8.
  const std::string priv = masqueBase64(masqueDer([&](unsigned char** p) { return i2d_PrivateKey(client.get(), p); }));
  auto parsed = ParsePrivateKey(priv);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // EVP_PKEY_eq returns 1 for equal keys but may return a negative number when it cannot compare
  // them. Testing for 1 exactly keeps such a result from passing as true.
  EXPECT_EQ(EVP_PKEY_eq(parsed->get(), client.get()), 1);

  auto pub = ParsePublicKey(masqueBase64(masqueSpki(client.get())));
  ASSERT_TRUE(pub.ok()) << pub.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), client.get()), 1);

  EvpKey rsa(EVP_RSA_gen(2048));
  EvpKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // The cases fail at different stages. The first two are valid keys of the wrong algorithm,
  // "AAAA" decodes to three zero bytes that are no key, and "!!!!" is not base64 at all.
  const std::pair<std::string, std::string> publicCases[] = {
      {masqueBase64(masqueSpki(rsa.get())), "failed to assert public key as ECDSA"},
      {masqueBase64(masqueSpki(ed.get())), "failed to assert public key as ECDSA"},
      {"AAAA", "failed to parse public key: "},
      {"!!!!", "failed to decode public key: illegal base64 data at input byte 0"},
  };
  for (const auto& [text, error] : publicCases) {
    auto got = ParsePublicKey(text);
    ASSERT_FALSE(got.ok()) << error;
    // rfind with position 0 is a prefix test. It is needed because the parse error goes on with
    // details after the colon.
    EXPECT_EQ(got.error().Message().rfind(error, 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(ParsePrivateKey("AAAA").error().Message().rfind("failed to parse private key: ", 0), 0u);
  EXPECT_EQ(ParsePrivateKey("!!!!").error().Message(), "failed to decode private key: illegal base64 data at input byte 0");
}

TEST(MasqueCert, GeneratedCertIsSelfSignedForADay) {
  EvpKey key = masqueEcKey();
  auto der = GenerateCert(key.get());
  ASSERT_TRUE(der.ok()) << der.error().Message();
  // d2i_X509 moves this pointer past what it read, so it works on a copy of the data address.
  const unsigned char* p = der->data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  ASSERT_TRUE(x);
  // Verifying with the certificate's own key is what shows that it is self-signed. Subject and
  // issuer are both empty and could not tell.
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x.get()), key.get()), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_ext_count(x.get()), 0);
  // Starting at -1 keeps an output that was never written from matching the expected values.
  int days = -1;
  int secs = -1;
  // The difference comes as whole days plus leftover seconds, so exactly 24 hours reads as 1 and
  // 0.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(secs, 0);
  // A fresh certificate each time.
  auto again = GenerateCert(key.get());
  ASSERT_TRUE(again.ok());
  EvpKey rsa(EVP_RSA_gen(2048));
  // A key that is not EC is an error, not a certificate of another kind.
  EXPECT_FALSE(GenerateCert(rsa.get()).ok());
}

TEST(MasqueCert, PinnedKeyChecksEveryCertificate) {
  EvpKey pinned = masqueEcKey();
  EvpKey other = masqueEcKey();
  EvpKey otherCurve = masqueEcKey("P-384");
  EvpKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto mine = GenerateCert(pinned.get());
  auto theirs = GenerateCert(other.get());
  // GenerateCert accepts P-384 too, so the curve mismatch is left for the pin check to find.
  auto theirCurve = GenerateCert(otherCurve.get());
  ASSERT_TRUE(mine.ok() && theirs.ok() && theirCurve.ok());
  // A certificate with an Ed25519 key, made by hand.
  std::unique_ptr<X509, decltype(&X509_free)> edx(X509_new(), X509_free);
  X509_gmtime_adj(X509_getm_notBefore(edx.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(edx.get()), 60);
  X509_set_pubkey(edx.get(), ed.get());
  // Ed25519 has its hash built in, so the digest has to be null. X509_sign returns the signature
  // size, and anything above zero means success.
  ASSERT_GT(X509_sign(edx.get(), ed.get(), nullptr), 0);
  const auto edDer = masqueDer([&](unsigned char** p) { return i2d_X509(edx.get(), p); });

  const std::string differs =
      "x509: no valid chains built: remote endpoint has a different public key than what we trust";
  const std::string unimplemented = "x509: cannot verify signature: algorithm unimplemented";
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> certs;
    std::string error;
  };
  // Each presented certificate must carry the pinned key, so a matching leaf does not excuse a
  // different one after it. When several fail, their errors are joined by a newline in the order
  // presented. An empty list is an error too, since otherwise a server that shows no certificate
  // would pass.
  const Case cases[] = {
      {"Pinned", {*mine}, ""},
      {"PinnedTwice", {*mine, *mine}, ""},
      {"OtherKey", {*theirs}, differs},
      {"OtherCurve", {*theirCurve}, differs},
      {"NotEcdsa", {edDer}, unimplemented},
      {"LeafPinnedThenOther", {*mine, *theirs}, differs},
      {"BothFailJoined", {*theirs, edDer}, differs + "\n" + unimplemented},
      {"Garbage", {{0x30, 0x03, 0x02, 0x01, 0x00}}, "x509: malformed certificate"},
      {"None", {}, "x509: no valid chains built: remote endpoint presented no certificate"},
  };
  // Success is an Error with an empty message, which lets one comparison cover good and bad cases.
  for (const Case& c : cases) EXPECT_EQ(CheckPinnedKey(c.certs, pinned.get()).Message(), c.error) << c.name;
}

TEST(MasqueCert, TlsConfigCarriesTheCertificateAndThePin) {
  EvpKey client = masqueEcKey();
  EvpKey server = masqueEcKey();
  EvpKey stranger = masqueEcKey();
  auto serverCert = GenerateCert(server.get());
  auto strangerCert = GenerateCert(stranger.get());
  ASSERT_TRUE(serverCert.ok() && strangerCert.ok());
  // The verify callback takes the DER bytes as strings, unlike CheckPinnedKey, which takes byte
  // vectors.
  const std::string good(serverCert->begin(), serverCert->end());
  const std::string other(strangerCert->begin(), strangerCert->end());
  struct Case {
    bool insecure;
    std::vector<std::string> presented;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {false, {good}, ""},
      {false, {other}, "x509: no valid chains built: remote endpoint has a different public key than what we trust"},
      {false, {good, other}, "x509: no valid chains built: remote endpoint has a different public key than what we trust"},
      {true, {other}, ""},
  };
  for (const Case& c : cases) {
    auto cfg = PrepareTlsConfig(client.get(), server.get(), "masque.test", c.insecure);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ((*cfg)->ServerName, "masque.test");
    EXPECT_EQ((*cfg)->NextProtos, std::vector<std::string>{"h3"});
    // This is true in both modes. Ordinary chain checks would refuse a self-signed certificate, so
    // they are off, and the pin callback takes their place unless the caller asked for insecure.
    EXPECT_TRUE((*cfg)->InsecureSkipVerify);
    ASSERT_EQ((*cfg)->Certificates.size(), 1u);
    EXPECT_EQ(EVP_PKEY_eq((*cfg)->Certificates[0].PrivateKey.Native(), client.get()), 1);
    // Insecure mode leaves the callback unset, so there is nothing to call. This is how the
    // stranger's certificate counts as accepted in the last case.
    if (c.insecure) {
      EXPECT_FALSE((*cfg)->VerifyPeerCertificate);
      continue;
    }
    ASSERT_TRUE((*cfg)->VerifyPeerCertificate);
    auto st = (*cfg)->VerifyPeerCertificate(c.presented);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace krav::transport::masque
