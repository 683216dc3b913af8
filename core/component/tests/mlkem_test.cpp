// ML-KEM-768 and the X25519MLKEM768 key share, checked against
// @noble/post-quantum (run by Node) and against the defining formulas.
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "oracles/oracle.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace krav::component::tls {
namespace {

namespace oracle = testsupport::oracle;

// A repeatable pattern modulo 256: base 0x5a gives 0x5a, 0x67, 0x74 and so on. KeyGen takes all 64
// bytes as its only randomness, so changing the formula invalidates the digests in KnownAnswer.
std::array<uint8_t, 64> Seed(uint8_t base) {
  std::array<uint8_t, 64> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(base + 13 * i);
  return s;
}

// Stands in for the random message of encapsulation, which makes ciphertext and secret repeatable.
// Base 0x5a starts 0x5a, 0x5d, 0x54.
std::array<uint8_t, 32> Message(uint8_t base) {
  std::array<uint8_t, 32> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(base ^ (7 * i));
  return m;
}

std::string Sha256Hex(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d;
  SHA256(b.data(), b.size(), d.data());
  return oracle::Hex(d);
}

TEST(MlKem768, MatchesNobleForSeeds) {
  if (auto why = oracle::Missing("@noble/post-quantum"); !why.empty()) GTEST_SKIP() << "ML-KEM oracle: " << why;
  const uint8_t bases[] = {0x00, 0x01, 0x5a, 0xa5, 0xff};
  std::vector<std::string> args;
  // Each argument is the seed and the message in hex, joined by a colon. A single run of the
  // script handles the whole batch.
  for (uint8_t b : bases) args.push_back(oracle::Hex(Seed(b)) + ":" + oracle::Hex(Message(b)));
  auto out = oracle::Run("mlkem.mjs", args);
  ASSERT_TRUE(out) << "node failed";
  std::istringstream lines(*out);
  std::string line;
  // The output is read one line per argument, so this loop must go through the bases in the same
  // order as the one that built the arguments.
  for (uint8_t b : bases) {
    SCOPED_TRACE(static_cast<int>(b));
    ASSERT_TRUE(std::getline(lines, line));
    auto seed = Seed(b);
    auto m = Message(b);
    auto kp = mlkem768::KeyGen(seed);
    EXPECT_EQ(oracle::Hex(kp.ek), oracle::Field(line, "ek"));
    EXPECT_EQ(oracle::Hex(kp.dk), oracle::Field(line, "dk"));
    auto enc = mlkem768::Encaps(kp.ek, m);
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(oracle::Hex(enc->ct), oracle::Field(line, "ct"));
    EXPECT_EQ(oracle::Hex(enc->ss), oracle::Field(line, "ss"));
    auto ss = mlkem768::Decaps(kp.dk, enc->ct);
    ASSERT_TRUE(ss);
    EXPECT_EQ(*ss, enc->ss);
    // A changed ciphertext of the right length is not reported as an error. Decaps returns a
    // different secret derived from the key and the ciphertext, and that too must match the
    // oracle.
    auto tampered = enc->ct;
    tampered[0] ^= 1;
    auto rejected = mlkem768::Decaps(kp.dk, tampered);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(oracle::Hex(*rejected), oracle::Field(line, "rejected"));
  }
}

// Digests of the oracle's output for seed base 0x5a, kept so the check runs
// without Node too.
TEST(MlKem768, KnownAnswer) {
  auto kp = mlkem768::KeyGen(Seed(0x5a));
  auto enc = mlkem768::Encaps(kp.ek, Message(0x5a));
  ASSERT_TRUE(enc);
  // Keys and ciphertext are long, so only their SHA-256 digests are kept; the 32-byte shared
  // secret is compared directly.
  EXPECT_EQ(Sha256Hex(kp.ek), "8136a2b1ea5d3c9e2bc370881e3fe2c87195683e8a4081f1f63439e4ab6050f4");
  EXPECT_EQ(Sha256Hex(kp.dk), "0b9d6243e46b6fe1be0b212d9026f98c88de2d56f6d5896534b3df0aa6de37fe");
  EXPECT_EQ(Sha256Hex(enc->ct), "cec0098b14a07037078f23f234fae860e3287a4da0b96c1e04b667a0505749c0");
  EXPECT_EQ(oracle::Hex(enc->ss), "be27147dc48c86e7fa48d7437e8a5a9d1c4318baa2f63f9adce0c357d94f35c6");
}

TEST(MlKem768, ImplicitRejectionIsShakeOfZAndCiphertext) {
  auto kp = mlkem768::GenerateKey();
  ASSERT_TRUE(kp);
  auto enc = mlkem768::Encaps(kp->ek);
  ASSERT_TRUE(enc);
  // Flip bits at the start, the middle and the very end of the ciphertext.
  for (size_t at : {size_t{0}, size_t{600}, mlkem768::kCiphertextSize - 1}) {
    // The ciphertext is 960 bytes of compressed vector followed by 128 bytes for the second part.
    // Offsets 0 and 600 hit the vector and 1087 hits the last byte of the second part, so both
    // parts are shown to matter.
    auto bad = enc->ct;
    bad[at] ^= 0x80;
    auto ss = mlkem768::Decaps(kp->dk, bad);
    ASSERT_TRUE(ss);
    EXPECT_NE(*ss, enc->ss);
    // J(z || c) = SHAKE256(z || c, 32), z the last 32 bytes of dk.
    std::array<uint8_t, 32> want;
    // The expected value is computed with OpenSSL alone, independently of the code under test.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    // The decapsulation key is 2400 bytes, so z starts at offset 2368.
    EVP_DigestUpdate(ctx, kp->dk.data() + mlkem768::kDecapsulationKeySize - 32, 32);
    EVP_DigestUpdate(ctx, bad.data(), bad.size());
    EVP_DigestFinalXOF(ctx, want.data(), want.size());
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(*ss, want) << at;
  }
}

TEST(MlKem768, KeyAndInputChecks) {
  auto kp = mlkem768::KeyGen(Seed(3));
  EXPECT_TRUE(mlkem768::CheckEncapsulationKey(kp.ek));
  EXPECT_TRUE(mlkem768::CheckDecapsulationKey(kp.dk));

  auto unreduced = kp.ek;
  unreduced[0] = 0xff;  // first coefficient 0x?ff | ... >= q
  // Coefficients are packed in 12 bits, the first one using byte 0 and the low half of byte 1.
  // Both set to ones give 4095, above q = 3329. The high half of byte 1 belongs to the second
  // coefficient and is left as it was.
  unreduced[1] |= 0x0f;
  EXPECT_FALSE(mlkem768::CheckEncapsulationKey(unreduced));
  EXPECT_FALSE(mlkem768::Encaps(unreduced, Message(1)).ok());
  // One byte short of the 1184 that an encapsulation key has.
  EXPECT_FALSE(mlkem768::CheckEncapsulationKey(std::span<const uint8_t>(kp.ek).first(1183)));

  auto badDk = kp.dk;
  // The key holds 1152 bytes of secret vector, then the 1184-byte ek, then the hash of ek, so
  // offset 2336 is the first hash byte.
  badDk[1152 + 1184] ^= 1;  // the stored hash of ek
  EXPECT_FALSE(mlkem768::CheckDecapsulationKey(badDk));
  auto enc = mlkem768::Encaps(kp.ek, Message(2));
  ASSERT_TRUE(enc);
  // A damaged key or a ciphertext of the wrong length is a real error, unlike a ciphertext with
  // altered content, which is answered with a substitute secret.
  EXPECT_FALSE(mlkem768::Decaps(badDk, enc->ct).ok());
  EXPECT_FALSE(mlkem768::Decaps(kp.dk, std::span<const uint8_t>(enc->ct).first(1087)).ok());
}

TEST(X25519MLKEM768, SharesAndSecretLayout) {
  std::array<uint8_t, 32> clientX{}, serverX{};
  // Fixed private keys make the X25519 half repeatable: the client's bytes run from 1 to 32, the
  // server's from 200 down to 169.
  for (size_t i = 0; i < 32; ++i) clientX[i] = static_cast<uint8_t>(i + 1), serverX[i] = static_cast<uint8_t>(200 - i);
  auto client = NewX25519MLKEM768ClientKey(Seed(9), clientX);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_EQ(client->share.size(), 1216u);
  auto kp = mlkem768::KeyGen(Seed(9));
  auto clientPub = X25519PublicKey(clientX);
  ASSERT_TRUE(clientPub);
  // The client share is the 1184-byte ML-KEM key followed by the 32-byte X25519 public key, 1216
  // bytes together.
  EXPECT_TRUE(std::equal(kp.ek.begin(), kp.ek.end(), client->share.begin()));
  EXPECT_TRUE(std::equal(clientPub->begin(), clientPub->end(), client->share.begin() + 1184));

  auto server = X25519MLKEM768Encapsulate(client->share, Message(4), serverX);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_EQ(server->share.size(), 1120u);
  ASSERT_EQ(server->sharedSecret.size(), 64u);
  // Repeating the encapsulation with the same key and message gives the same ciphertext and
  // secret, so each half of the server's output can be checked on its own.
  auto enc = mlkem768::Encaps(kp.ek, Message(4));
  auto serverPub = X25519PublicKey(serverX);
  auto x = X25519SharedSecret(clientX, *serverPub);
  ASSERT_TRUE(enc && serverPub && x);
  // The server share is the 1088-byte ciphertext followed by its X25519 public key, 1120 bytes
  // together. The 64-byte secret keeps the same order, with ML-KEM in the first 32 bytes and
  // X25519 in the last.
  EXPECT_TRUE(std::equal(enc->ct.begin(), enc->ct.end(), server->share.begin()));
  EXPECT_TRUE(std::equal(serverPub->begin(), serverPub->end(), server->share.begin() + 1088));
  EXPECT_TRUE(std::equal(enc->ss.begin(), enc->ss.end(), server->sharedSecret.begin()));
  EXPECT_TRUE(std::equal(x->begin(), x->end(), server->sharedSecret.begin() + 32));

  auto secret = X25519MLKEM768Decapsulate(*client, server->share);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(*secret, server->sharedSecret);
}

TEST(X25519MLKEM768, RandomRoundTripAndBadShares) {
  // Without given seeds the keys differ on each run, so only agreement between the two sides can
  // be checked.
  auto client = NewX25519MLKEM768ClientKey();
  ASSERT_TRUE(client);
  auto server = X25519MLKEM768Encapsulate(client->share);
  ASSERT_TRUE(server);
  auto secret = X25519MLKEM768Decapsulate(*client, server->share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, server->sharedSecret);

  std::vector<uint8_t> shortShare(client->share.begin(), client->share.end() - 1);
  EXPECT_FALSE(X25519MLKEM768Encapsulate(shortShare).ok());
  std::vector<uint8_t> shortReply(server->share.begin(), server->share.end() - 1);
  EXPECT_FALSE(X25519MLKEM768Decapsulate(*client, shortReply).ok());
  // An X25519 half of zeros is a low-order point: no all-zero secret.
  auto zeroPoint = server->share;
  // Only the last 32 bytes are cleared. The ML-KEM ciphertext stays valid, so the refusal must
  // come from the X25519 half.
  std::fill(zeroPoint.end() - 32, zeroPoint.end(), 0);
  EXPECT_FALSE(X25519MLKEM768Decapsulate(*client, zeroPoint).ok());
}

}  // namespace
}  // namespace krav::component::tls
