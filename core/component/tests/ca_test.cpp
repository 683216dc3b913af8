#include "component/ca/ca.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/x509.hpp"
#include "testing/certs.hpp"
#include "testing/temp_home.hpp"
#include "common/path.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace krav::component::ca {
namespace {

using namespace std::chrono_literals;
using tls::X509Certificate;

using Made = testsupport::MadeCert;
using testsupport::MakeCert;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The pin as 32 colon-separated upper-case pairs.
std::string ColonPin(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += Upper(hex.substr(i, 2));
  }
  return out;
}

std::string Fp(const X509Certificate& c) { return CalculateFingerprint(c.Raw()); }

class CaPool : public ::testing::Test {
 protected:
  void TearDown() override { Init(Settings::FromProcess()); }

  // Settings whose system store and bundle are made by the test.
  static Settings Fake(const std::string& bundle, const std::string& systemPem, bool noEmbed, bool noSystem) {
    Settings s;
    s.DisableEmbedCA = noEmbed;
    s.DisableSystemCA = noSystem;
    s.BuiltinCertificates = [bundle] { return bundle; };
    s.SystemRoots = [systemPem]() -> Result<tls::CertPoolPtr> {
      auto p = std::make_shared<tls::CertPool>();
      p->AppendCertsFromPEM(systemPem);
      return p;
    };
    return s;
  }
};

TEST(CaFingerprint, PinTexts) {
  auto leaf = MakeCert("leaf", "DNS:a.test", false, nullptr);
  std::string hex = Fp(leaf.parsed);
  struct Case {
    std::string pin;
    std::string error;  // empty: accepted
  } cases[] = {
      {" " + ColonPin(hex) + " ", ""},
      {hex, ""},
      {hex.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"chrome120", "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'"},
      {"abc", "fingerprint string decode error: encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto v = NewFingerprintVerifier(c.pin, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.pin << ": " << v.error().Message();
      EXPECT_TRUE(v->Verify({leaf.parsed}, "anything").ok()) << c.pin;
    } else {
      ASSERT_FALSE(v) << c.pin;
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

TEST(CaFingerprint, PinnedLeafAndIntermediate) {
  auto root = MakeCert("root", "", true, nullptr);
  auto inter = MakeCert("inter", "", true, &root);
  auto expired = MakeCert("leaf", "DNS:a.test", false, &inter, -7200s, -3600s);
  auto leaf = MakeCert("leaf", "DNS:a.test", false, &inter);

  // A pinned leaf needs no name, date or chain.
  auto pinLeaf = NewFingerprintVerifier(Fp(expired.parsed), nullptr);
  ASSERT_TRUE(pinLeaf);
  EXPECT_TRUE(pinLeaf->Verify({expired.parsed, inter.parsed}, "other.test").ok());

  auto pinInter = NewFingerprintVerifier(Fp(inter.parsed), [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(pinInter);
  EXPECT_TRUE(pinInter->Verify({leaf.parsed, inter.parsed, root.parsed}, "a.test").ok());
  auto wrongName = pinInter->Verify({leaf.parsed, inter.parsed}, "b.test");
  EXPECT_EQ(wrongName.error().Message(), "x509: certificate is valid for a.test, not b.test");
  auto old = pinInter->Verify({expired.parsed, inter.parsed}, "a.test");
  EXPECT_NE(old.error().Message().find("x509: certificate has expired or is not yet valid"), std::string::npos);

  auto other = MakeCert("x", "DNS:a.test", false, nullptr);
  auto pinOther = NewFingerprintVerifier(Fp(other.parsed), nullptr);
  EXPECT_EQ(pinOther->Verify({leaf.parsed, inter.parsed}, "a.test").error().Message(),
            "certificate fingerprints do not match");
}

TEST(CaFingerprint, TimeSourceDecides) {
  auto root = MakeCert("root", "", true, nullptr);
  auto inter = MakeCert("inter", "", true, &root, -30 * 86400s, 30 * 86400s);
  auto leaf = MakeCert("leaf", "DNS:a.test", false, &inter, -7200s, -3600s);  // expired an hour ago
  auto twoHoursAgo = [] { return std::chrono::system_clock::now() - 2h + 30min; };
  auto v = NewFingerprintVerifier(Fp(inter.parsed), twoHoursAgo);
  EXPECT_TRUE(v->Verify({leaf.parsed, inter.parsed}, "a.test").ok());
}

TEST_F(CaPool, GetTLSConfigCompletesTheConfiguration) {
  auto leaf = MakeCert("leaf", "DNS:a.test", false, nullptr);
  Option o;
  o.TLSConfig = std::make_shared<tls::Config>();
  o.Fingerprint = Fp(leaf.parsed);
  auto c = GetTLSConfig(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), o.TLSConfig.get());
  EXPECT_TRUE((*c)->InsecureSkipVerify);
  ASSERT_TRUE((*c)->Time);
  ASSERT_TRUE((*c)->VerifyConnection);
  tls::ConnectionState st;
  st.PeerCertificates = {leaf.parsed};
  EXPECT_TRUE((*c)->VerifyConnection(st).ok());
  EXPECT_EQ((*c)->RootCAs, GetCertPool());

  o.Fingerprint = "safari";
  EXPECT_FALSE(GetTLSConfig(o));
  o.Fingerprint.clear();
  o.Certificate = "not a certificate";
  o.PrivateKey = "not a key";
  auto bad = GetTLSConfig(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u);
}

TEST_F(CaPool, ZeroTrustWithoutBundleTrustsNothing) {
  auto sys = MakeCert("system root", "", true, nullptr);
  Init(Fake("", sys.certPem, false, false));
  Option o;
  o.ZeroTrust = true;
  auto c = GetTLSConfig(o);
  ASSERT_TRUE(c);
  ASSERT_NE((*c)->RootCAs, nullptr);
  EXPECT_EQ((*c)->RootCAs->Len(), 0u);
  EXPECT_EQ(GetCertPool()->Len(), 1u);

  auto bundled = MakeCert("bundled root", "", true, nullptr);
  Init(Fake(bundled.certPem, sys.certPem, false, false));
  auto z = GetTLSConfig(o);
  ASSERT_EQ((*z)->RootCAs->Len(), 1u);
  EXPECT_EQ((*z)->RootCAs->Certs()[0], bundled.parsed);
}

TEST_F(CaPool, SwitchesChooseThePoolSources) {
  auto sys = MakeCert("system", "", true, nullptr);
  auto emb = MakeCert("embedded", "", true, nullptr);
  struct Case {
    bool noEmbed, noSystem;
    size_t want;
  } cases[] = {{false, false, 2}, {true, false, 1}, {false, true, 1}, {true, true, 0}};
  for (auto c : cases) {
    Init(Fake(emb.certPem, sys.certPem, c.noEmbed, c.noSystem));
    EXPECT_EQ(GetCertPool()->Len(), c.want) << c.noEmbed << c.noSystem;
  }
  EXPECT_FALSE(ParseEnvBool("yes"));
  EXPECT_TRUE(ParseEnvBool("True"));
}

TEST_F(CaPool, AddAndReset) {
  auto sys = MakeCert("system", "", true, nullptr);
  auto custom = MakeCert("custom", "", true, nullptr);
  auto der = MakeCert("der", "", true, nullptr);
  Init(Fake("", sys.certPem, false, false));
  // The first addition builds the pool (system roots) first.
  ASSERT_TRUE(AddCertificate(custom.certPem).ok());
  auto before = GetCertPool();
  EXPECT_EQ(before->Len(), 2u);
  ASSERT_TRUE(AddCertificate(der.parsed.Raw()).ok());
  EXPECT_EQ(before->Len(), 3u);
  EXPECT_EQ(AddCertificate("").error().Message(), "certificate is empty");
  EXPECT_EQ(AddCertificate("garbage").error().Message(), "add certificate failed");

  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Len(), 1u);
  EXPECT_EQ(before->Len(), 3u);  // earlier configurations keep their pool
}

// --- key pairs and files ----------------------------------------------------

class CaKeyPair : public testsupport::TempHomeTest {
 protected:
  CaKeyPair() : TempHomeTest("krav-ca-") {}
};

TEST_F(CaKeyPair, RandomPairs) {
  struct Case {
    std::string type;
    int pkeyId;
    int bits;
  } cases[] = {{"rsa", EVP_PKEY_RSA, 2048},   {"ed25519", EVP_PKEY_ED25519, 0}, {"p256", EVP_PKEY_EC, 256},
               {"p384", EVP_PKEY_EC, 384},   {"P256", EVP_PKEY_RSA, 2048},     {"", EVP_PKEY_RSA, 2048}};
  for (const auto& c : cases) {
    auto p = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(p) << c.type;
    auto pair = tls::X509KeyPair(p->CertificatePEM, p->PrivateKeyPEM);
    ASSERT_TRUE(pair) << c.type << ": " << pair.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->PrivateKey.Native()), c.pkeyId) << c.type;
    if (c.bits) {
      EXPECT_EQ(EVP_PKEY_get_bits(pair->PrivateKey.Native()), c.bits) << c.type;
    }
    EXPECT_EQ(p->Fingerprint, tls::Sha256Hex(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(pair->Leaf.Raw().data()), pair->Leaf.Raw().size())));
    EXPECT_EQ(p->Fingerprint.size(), 64u);
    EXPECT_NE(p->PrivateKeyPEM.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  }
}

TEST_F(CaKeyPair, EmptyTextsMakeASelfSignedRsaPair) {
  auto l = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(l);
  auto c = (*l)->Current();
  ASSERT_TRUE(c);
  const auto& leaf = (*c)->Leaf;
  EXPECT_EQ(leaf.SerialNumber(), "1");
  EXPECT_EQ(EVP_PKEY_get_bits((*c)->PrivateKey.Native()), 2048);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(leaf.NotBefore() - (now - 8760h)), 5min);
  EXPECT_LT(std::chrono::abs(leaf.NotAfter() - (now + 8760h)), 5min);
}

TEST_F(CaKeyPair, MismatchedTextsAndUnsafePaths) {
  auto a = MakeCert("a", "DNS:a.test", false, nullptr);
  auto b = MakeCert("b", "DNS:b.test", false, nullptr);
  auto l = NewTLSKeyPairLoader(a.certPem, b.keyPem);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message().rfind(
                "parse certificate failed, maybe format error:tls: private key does not match public key, or path "
                "error: ",
                0),
            0u);

  auto outside = NewTLSKeyPairLoader("/etc/ssl/certs/ca-certificates.crt", "/etc/hostname");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(IsErrNotSafePath(outside.error()));
  EXPECT_NE(outside.error().Message().find("path is not subpath of home directory or SAFE_PATHS"), std::string::npos);
}

TEST_F(CaKeyPair, WatchedFilesReloadAndKeepTheLastGoodPair) {
  auto first = MakeCert("first", "DNS:a.test", false, nullptr);
  Write("cert.pem", first.certPem);
  Write("key.pem", first.keyPem);
  auto l = NewTLSKeyPairLoader("cert.pem", "key.pem");  // relative to the home directory
  ASSERT_TRUE(l) << l.error().Message();
  auto* watched = dynamic_cast<WatchedKeyPairLoader*>(l->get());
  ASSERT_NE(watched, nullptr);
  ASSERT_TRUE(watched->Watching());
  EXPECT_EQ(watched->certPath, (std::filesystem::canonical(dir_) / "cert.pem").string());
  EXPECT_EQ((*watched->Current())->Leaf, first.parsed);

  auto reloads = watched->Reloads();
  Write("cert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(WaitFor([&] { return watched->Reloads() > reloads; }));
  EXPECT_EQ((*watched->Current())->Leaf, first.parsed);

  auto second = MakeCert("second", "DNS:a.test", false, nullptr);
  Write("key.pem", second.keyPem);
  Write("cert.pem", second.certPem);
  ASSERT_TRUE(WaitFor([&] { return (*watched->Current())->Leaf == second.parsed; }));
}

TEST_F(CaKeyPair, LoadCertificates) {
  auto a = MakeCert("a", "", true, nullptr);
  auto fromText = LoadCertificates(a.certPem);
  ASSERT_TRUE(fromText);
  EXPECT_EQ((*fromText)->Len(), 1u);

  Write("ca.pem", a.certPem);
  auto fromFile = LoadCertificates("ca.pem");
  ASSERT_TRUE(fromFile) << fromFile.error().Message();
  EXPECT_EQ((*fromFile)->Len(), 1u);

  Write("empty.pem", "no certificates here\n");
  auto empty = LoadCertificates("empty.pem");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message().rfind("parse certificate failed, maybe format error:invalid certificate: empty.pem", 0),
            0u);

  auto outside = LoadCertificates("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(IsErrNotSafePath(outside.error()));
}

}  // namespace
}  // namespace krav::component::ca
