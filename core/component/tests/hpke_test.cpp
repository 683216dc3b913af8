// HPKE base mode, checked against @hpke/core with @hpke/dhkem-x25519 (run by
// Node) in both directions, and against RFC 9180's first test vector (whose
// values the same oracle reproduces).
#include "component/ech/hpke.hpp"
#include "oracles/oracle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::component::ech::hpke {
namespace {

namespace oracle = testsupport::oracle;

Bytes B(std::string_view hex) {
  auto v = oracle::Unhex(hex);
  return Bytes(v.begin(), v.end());
}
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string HexOrDash(const Bytes& b) { return b.empty() ? "-" : oracle::Hex(b); }

TEST(Hkdf, Rfc5869CaseOne) {
  Bytes prk = HkdfExtract(B("000102030405060708090a0b0c"), Bytes(22, 0x0b));
  EXPECT_EQ(oracle::Hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = HkdfExpand(prk, B("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(oracle::Hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_FALSE(HkdfExpand(prk, {}, 255 * 32 + 1).ok());
}

// RFC 9180 A.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
TEST(Hpke, Rfc9180BaseVector) {
  const Bytes ikmR = B("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
  const Bytes ikmE = B("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
  const Bytes info = B("4f6465206f6e2061204772656369616e2055726e");
  auto r = DeriveKeyPair(ikmR);
  ASSERT_TRUE(r);
  EXPECT_EQ(oracle::Hex(r->publicKey), "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
  Suite suite;
  auto s = SetupBaseSDeterministic(suite, r->publicKey, info, ikmE);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(oracle::Hex(s->enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  auto ct = s->context.Seal(T("Count-0"), T("Beauty is truth, truth beauty"));
  ASSERT_TRUE(ct);
  EXPECT_EQ(oracle::Hex(*ct),
            "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
  auto exp = s->context.Export({}, 32);
  ASSERT_TRUE(exp);
  EXPECT_EQ(oracle::Hex(*exp), "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee");

  auto recv = SetupBaseR(suite, s->enc, r->privateKey, info);
  ASSERT_TRUE(recv);
  auto pt = recv->Open(T("Count-0"), *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, T("Beauty is truth, truth beauty"));
  EXPECT_EQ(*recv->Export({}, 32), *exp);
}

struct AeadCase {
  AeadId aead;
  const char* name;
};
class HpkeOracle : public ::testing::TestWithParam<AeadCase> {};

const Bytes kIkmR = B("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
const Bytes kInfo = T("tls ech info");
const Bytes kAad = T("outer hello");
const Bytes kExpCtx = T("exporter context");
const std::vector<Bytes> kMessages = {T("first"), Bytes(), Bytes(1024, 0x42)};

std::string Joined(const std::vector<Bytes>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : ",") + HexOrDash(items[i]);
  return s;
}

TEST_P(HpkeOracle, TheyOpenWhatWeSeal) {
  if (auto why = oracle::Missing("@hpke/core"); !why.empty()) GTEST_SKIP() << "HPKE oracle: " << why;
  Suite suite{KemId::DhkemX25519HkdfSha256, KdfId::HkdfSha256, GetParam().aead};
  auto r = DeriveKeyPair(kIkmR);
  ASSERT_TRUE(r);
  auto s = SetupBaseS(suite, r->publicKey, kInfo);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<Bytes> cts;
  for (const auto& m : kMessages) {
    auto ct = s->context.Seal(kAad, m);
    ASSERT_TRUE(ct);
    cts.push_back(*ct);
  }
  EXPECT_EQ(s->context.Sequence(), 3u);
  auto exp = s->context.Export(kExpCtx, 45);
  ASSERT_TRUE(exp);
  auto out = oracle::Run("hpke.mjs", {"open", std::to_string(static_cast<int>(suite.aead)), oracle::Hex(kIkmR),
                                      oracle::Hex(s->enc), HexOrDash(kInfo), HexOrDash(kAad), HexOrDash(kExpCtx),
                                      "45", Joined(cts)});
  ASSERT_TRUE(out) << "node failed";
  EXPECT_EQ(oracle::Field(*out, "pkR"), oracle::Hex(r->publicKey));
  auto pts = oracle::List(*out, "pts");
  ASSERT_EQ(pts.size(), kMessages.size()) << *out;
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], oracle::Hex(kMessages[i])) << i;
  EXPECT_EQ(oracle::Field(*out, "export"), oracle::Hex(*exp));
}

TEST_P(HpkeOracle, WeOpenWhatTheySealAndAgreeByteForByte) {
  if (auto why = oracle::Missing("@hpke/core"); !why.empty()) GTEST_SKIP() << "HPKE oracle: " << why;
  Suite suite{KemId::DhkemX25519HkdfSha256, KdfId::HkdfSha256, GetParam().aead};
  const Bytes ikmE = B("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  auto out = oracle::Run("hpke.mjs", {"seal", std::to_string(static_cast<int>(suite.aead)), oracle::Hex(kIkmR),
                                      oracle::Hex(ikmE), HexOrDash(kInfo), HexOrDash(kAad), HexOrDash(kExpCtx), "45",
                                      Joined(kMessages)});
  ASSERT_TRUE(out) << "node failed";
  auto r = DeriveKeyPair(kIkmR);
  ASSERT_TRUE(r);
  Bytes enc = B(oracle::Field(*out, "enc"));
  auto cts = oracle::List(*out, "cts");
  ASSERT_EQ(cts.size(), kMessages.size()) << *out;

  auto recv = SetupBaseR(suite, enc, r->privateKey, kInfo);
  ASSERT_TRUE(recv) << recv.error().Message();
  for (size_t i = 0; i < cts.size(); ++i) {
    auto pt = recv->Open(kAad, B(cts[i]));
    ASSERT_TRUE(pt) << i;
    EXPECT_EQ(*pt, kMessages[i]);
  }
  EXPECT_EQ(oracle::Hex(*recv->Export(kExpCtx, 45)), oracle::Field(*out, "export"));

  auto s = SetupBaseSDeterministic(suite, r->publicKey, kInfo, ikmE);
  ASSERT_TRUE(s);
  EXPECT_EQ(oracle::Hex(s->enc), oracle::Hex(enc));
  for (size_t i = 0; i < cts.size(); ++i) EXPECT_EQ(oracle::Hex(*s->context.Seal(kAad, kMessages[i])), cts[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Aeads, HpkeOracle,
                         ::testing::Values(AeadCase{AeadId::Aes128Gcm, "Aes128Gcm"},
                                           AeadCase{AeadId::Aes256Gcm, "Aes256Gcm"},
                                           AeadCase{AeadId::ChaCha20Poly1305, "ChaCha20Poly1305"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hpke, ExportOnlyMatchesOracle) {
  if (auto why = oracle::Missing("@hpke/core"); !why.empty()) GTEST_SKIP() << "HPKE oracle: " << why;
  Suite suite{KemId::DhkemX25519HkdfSha256, KdfId::HkdfSha256, AeadId::ExportOnly};
  const Bytes ikmE(32, 0x33);
  auto out = oracle::Run("hpke.mjs", {"seal", "65535", oracle::Hex(kIkmR), oracle::Hex(ikmE), HexOrDash(kInfo), "-",
                                      HexOrDash(kExpCtx), "32", ""});
  ASSERT_TRUE(out) << "node failed";
  auto r = DeriveKeyPair(kIkmR);
  auto s = SetupBaseSDeterministic(suite, r->publicKey, kInfo, ikmE);
  ASSERT_TRUE(s);
  EXPECT_EQ(oracle::Hex(*s->context.Export(kExpCtx, 32)), oracle::Field(*out, "export"));
  EXPECT_FALSE(s->context.Seal({}, T("x")).ok());
}

TEST(Hpke, FailedOpenKeepsSequenceAndBadInputsFail) {
  Suite suite{KemId::DhkemX25519HkdfSha256, KdfId::HkdfSha256, AeadId::ChaCha20Poly1305};
  auto r = GenerateKeyPair();
  ASSERT_TRUE(r);
  auto s = SetupBaseS(suite, r->publicKey, kInfo);
  ASSERT_TRUE(s);
  auto c0 = s->context.Seal(kAad, T("zero"));
  auto c1 = s->context.Seal(kAad, T("one"));
  ASSERT_TRUE(c0 && c1);
  auto recv = SetupBaseR(suite, s->enc, r->privateKey, kInfo);
  ASSERT_TRUE(recv);
  EXPECT_FALSE(recv->Open(T("other aad"), *c0).ok());
  EXPECT_FALSE(recv->Open(kAad, *c1).ok());  // out of order
  auto cut = *c0;
  cut.pop_back();
  EXPECT_FALSE(recv->Open(kAad, cut).ok());
  EXPECT_FALSE(recv->Open(kAad, Bytes(15)).ok());
  EXPECT_EQ(recv->Sequence(), 0u);
  EXPECT_EQ(*recv->Open(kAad, *c0), T("zero"));
  EXPECT_EQ(*recv->Open(kAad, *c1), T("one"));

  // Another info gives another key.
  auto wrongInfo = SetupBaseR(suite, s->enc, r->privateKey, T("other"));
  ASSERT_TRUE(wrongInfo);
  EXPECT_FALSE(wrongInfo->Open(kAad, *c0).ok());

  EXPECT_FALSE(SetupBaseR(suite, Bytes(31), r->privateKey, kInfo).ok());
  EXPECT_FALSE(SetupBaseR(suite, Bytes(32, 0), r->privateKey, kInfo).ok());  // low-order point
  EXPECT_FALSE(SetupBaseS(suite, Bytes(32, 0), kInfo).ok());
  EXPECT_FALSE(SetupBaseS(Suite{KemId::DhkemX25519HkdfSha256, KdfId::HkdfSha256, static_cast<AeadId>(4)},
                          r->publicKey, kInfo)
                   .ok());
  EXPECT_TRUE(SupportedAead(3));
  EXPECT_FALSE(SupportedAead(4));
  EXPECT_FALSE(SupportedKem(0x0010));
}

}  // namespace
}  // namespace krav::component::ech::hpke
