// Our rarer AEADs (AES-GCM-SIV, AEGIS-128L/256, Deoxys-II, AEZ, LEA-GCM)
// against published vectors and independent implementations: the npm
// oracles seal and open the same random cases (lengths 0 to 70,000 bytes),
// Crypto++ checks LEA and GCM over it, EVP checks our GCM over AES. The
// portable path (forced) gives the bytes of the instruction path.
#include "transport/shadowsocks/aead/aead.hpp"
#include "transport/shadowsocks/aead/aez_core.hpp"

#include "common/structure/value.hpp"
#include "component/tests/oracles/oracle.hpp"
#include "testing/files.hpp"

#include <cryptopp/gcm.h>
#include <cryptopp/lea.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace krav::transport::shadowsocks::aead {
namespace {

using Bytes = std::vector<uint8_t>;
namespace oracle = krav::testsupport::oracle;

// An empty input becomes "-", so a field never vanishes from the space-separated lines sent to the
// oracle or from the vector tables. Unhex turns "-" back into an empty buffer.
std::string Hex(std::span<const uint8_t> b) { return b.empty() ? "-" : oracle::Hex(b.data(), b.size()); }
Bytes Unhex(std::string_view h) {
  if (h == "-") return {};
  auto v = oracle::Unhex(h);
  return Bytes(v.begin(), v.end());
}

// One table row: the byte sizes for the random keys and nonces, and a factory that builds a keyed
// sealer. A name may occur twice with different key sizes, so traces that must tell such rows
// apart also print the key length.
struct Alg {
  const char* name;    // the oracle's name
  size_t keyLen, nonceLen;
  std::function<std::unique_ptr<SealerAD>(std::span<const uint8_t>)> make;
};

// The oracle's forms: AEGIS with the draft's 32-byte tag (libsodium's).
const std::vector<Alg>& OracleAlgs() {
  // Static storage matters here: each Case keeps a pointer to its row, so the table must outlive
  // the function call and must not move.
  static const std::vector<Alg> algs = {
      {"gcmsiv", 16, 12, [](auto k) { return NewAesGcmSiv(k); }},
      {"gcmsiv", 32, 12, [](auto k) { return NewAesGcmSiv(k); }},
      {"aegis128l", 16, 16, [](auto k) { return NewAegis128L(k, 32); }},
      {"aegis256", 32, 32, [](auto k) { return NewAegis256(k, 32); }},
      {"deoxysii", 32, 15, [](auto k) { return NewDeoxysII(k); }},
      {"aez", 48, 12, [](auto k) { return NewAez(k); }},
  };
  return algs;
}

// The methods' forms, 16-byte tags.
const std::vector<Alg>& MethodAlgs() {
  // FlippedBitsFail and PortableMatchesInstructions hard-code 16 as the tag size, so a row with
  // another tag length would break their offsets and buffer sizes.
  static const std::vector<Alg> algs = {
      {"aes-128-gcm-siv", 16, 12, [](auto k) { return NewAesGcmSiv(k); }},
      {"aes-256-gcm-siv", 32, 12, [](auto k) { return NewAesGcmSiv(k); }},
      {"aegis-128l", 16, 16, [](auto k) { return NewAegis128L(k); }},
      {"aegis-256", 32, 32, [](auto k) { return NewAegis256(k); }},
      {"deoxys-ii-256-128", 32, 15, [](auto k) { return NewDeoxysII(k); }},
      {"aez-384", 48, 12, [](auto k) { return NewAez(k); }},
      {"lea-128-gcm", 16, 12, [](auto k) { return NewGcm(NewLea(k)); }},
      {"lea-192-gcm", 24, 12, [](auto k) { return NewGcm(NewLea(k)); }},
      {"lea-256-gcm", 32, 12, [](auto k) { return NewGcm(NewLea(k)); }},
  };
  return algs;
}

// Takes one generator draw per byte and keeps its low 8 bits. With a fixed seed a failure repeats
// exactly, but adding, removing or reordering draws changes all the later cases of that test.
Bytes Random(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Returns the ciphertext with the tag directly after it, the layout every comparison here expects.
// Only a pointer to the nonce is passed, so the caller must supply a nonce of the length the
// algorithm needs.
Bytes SealWith(SealerAD& a, const Bytes& nonce, const Bytes& ad, const Bytes& pt) {
  Bytes out(pt.size() + a.TagSize());
  a.SealAD(nonce.data(), ad, pt, out.data());
  return out;
}

// Runs both paths (where the CPU has the instructions).
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The switch belongs to no test object and would outlive the test, so TearDown resets it.
  // Otherwise a portable run would leak into later tests, such as the one that compares both
  // paths.
  void SetUp() override { ForcePortable(GetParam()); }
  void TearDown() override { ForcePortable(false); }
};
INSTANTIATE_TEST_SUITE_P(Paths, BothPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "instructions"; });

// Byte strings are in hex, with "-" for empty. The sealed field is ciphertext then tag: 8 bytes of
// plaintext with a 16-byte tag make 24 bytes, or 48 hex digits.
struct Vector {
  const char* alg;
  size_t tagLen;
  const char *key, *nonce, *ad, *pt, *sealed;
};

// RFC 8452 appendix C and the AEGIS draft's test vectors (both tags).
TEST_P(BothPaths, PublishedVectors) {
  const Vector vectors[] = {
      {"gcmsiv", 16, "01000000000000000000000000000000", "030000000000000000000000", "-", "-",
       "dc20e2d83f25705bb49e439eca56de25"},
      {"gcmsiv", 16, "01000000000000000000000000000000", "030000000000000000000000", "-", "0100000000000000",
       "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"aegis128l", 16, "10010000000000000000000000000000", "10000200000000000000000000000000", "-",
       "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"aegis128l", 32, "10010000000000000000000000000000", "10000200000000000000000000000000", "-",
       "00000000000000000000000000000000",
       "c1c0e58bd913006feba00f4b3cc3594e25835bfbb21632176cf03840687cb968cace4617af1bd0f7d064c639a5c79ee4"},
      {"aegis128l", 16, "10010000000000000000000000000000", "10000200000000000000000000000000", "-", "-",
       "c2b879a67def9d74e6c14f708bbcc9b4"},
      {"aegis128l", 16, "10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84cc6f3372f6aa1bb82388d695c3962d9a"},
      {"aegis256", 16, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "-", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"aegis256", 32, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "-", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b2361181a1d18091082bf0266f66297d167d2e68b845f61a3b0527d31fc7b7b89f13"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(std::string(v.alg) + " " + v.pt);
    Bytes key = Unhex(v.key), nonce = Unhex(v.nonce), ad = Unhex(v.ad), pt = Unhex(v.pt);
    // Stays null if a row's name matches none of the three branches, and the assertion then stops
    // the test before the pointer is used. AES-GCM-SIV ignores tagLen, so its rows must use 16.
    std::unique_ptr<SealerAD> a;
    if (std::string_view(v.alg) == "gcmsiv") a = NewAesGcmSiv(key);
    if (std::string_view(v.alg) == "aegis128l") a = NewAegis128L(key, v.tagLen);
    if (std::string_view(v.alg) == "aegis256") a = NewAegis256(key, v.tagLen);
    ASSERT_TRUE(a);
    Bytes sealed = SealWith(*a, nonce, ad, pt);
    EXPECT_EQ(Hex(sealed), v.sealed);
    Bytes back(pt.size());
    ASSERT_TRUE(a->OpenAD(nonce.data(), ad, sealed, back.data()));
    EXPECT_EQ(back, pt);
  }
}

// The lengths every comparison covers: block and chunk edges, 70,000.
std::vector<size_t> Lengths() {
  return {0, 1, 2, 15, 16, 17, 18, 31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 255, 256, 1000, 4097, 16383,
          16401, 70000};
}

// Holds the inputs and our sealed output, so that the oracle run and the later checks work on the
// same bytes. The alg pointer is borrowed from the table passed to MakeCases.
struct Case {
  const Alg* alg;
  Bytes key, nonce, ad, pt, ours;
};

// Crosses each algorithm with each length: the 6 oracle rows and 26 lengths give 156 cases. The
// algs argument must outlive the result, because the cases point into it.
std::vector<Case> MakeCases(const std::vector<Alg>& algs, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Case> cases;
  for (const auto& alg : algs)
    for (size_t n : Lengths()) {
      // Braced initialisers are evaluated left to right, so the draws come in a fixed order: key,
      // nonce, associated data, plaintext. With plain function arguments the order could differ
      // between compilers. The associated data is 0 to 69 bytes long, and one draw in three makes
      // it empty outright.
      Case c{&alg, Random(rng, alg.keyLen), Random(rng, alg.nonceLen), Random(rng, rng() % 3 ? rng() % 70 : 0),
             Random(rng, n), {}};
      auto a = alg.make(c.key);
      c.ours = SealWith(*a, c.nonce, c.ad, c.pt);
      cases.push_back(std::move(c));
    }
  return cases;
}

// Our seal equals the oracle's seal of the same case; the oracle opens ours
// and we open the oracle's.
TEST_P(BothPaths, AgreesWithTheOracles) {
  for (const char* pkg : {"@noble/ciphers", "libsodium-wrappers", "@oasisprotocol/deoxysii", "aez"})
    if (auto why = oracle::Missing(pkg); !why.empty()) GTEST_SKIP() << why;
  // The seed is the same for both parameters, so the instruction and portable runs meet identical
  // cases.
  auto cases = MakeCases(OracleAlgs(), 89);
  testsupport::TempDir dir("krav-aeads");
  std::string file = (dir.path() / "cases.txt").string();
  {
    // The stream lives in its own block so that it is flushed and closed before the oracle reads
    // the file. Without that, the oracle could see a cut-off case list.
    std::ofstream f(file);
    for (const auto& c : cases) {
      std::string common = std::string(c.alg->name) + " " + Hex(c.key) + " " + Hex(c.nonce) + " " + Hex(c.ad) + " ";
      f << "seal " << common << Hex(c.pt) << "\n";
      f << "open " << common << Hex(c.ours) << "\n";
    }
  }
  // The oracle must answer one line per request in the same order, because replies are matched to
  // cases by position alone: first the seal reply, then the open reply. One extra line of output
  // would shift all the comparisons after it.
  auto out = oracle::Run("rare_aeads.mjs", {file});
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alg->name) + " key " + std::to_string(c.key.size()) + " n " +
                 std::to_string(c.pt.size()));
    std::string sealed, opened;
    ASSERT_TRUE(std::getline(lines, sealed));
    ASSERT_TRUE(std::getline(lines, opened));
    EXPECT_EQ(sealed, Hex(c.ours));
    EXPECT_EQ(opened, Hex(c.pt));
    // Opens the oracle's bytes rather than our own, with a newly built sealer, so nothing left
    // over from our seal can help the open succeed.
    Bytes theirs = Unhex(sealed);
    auto a = c.alg->make(c.key);
    Bytes back(c.pt.size());
    EXPECT_TRUE(a->OpenAD(c.nonce.data(), c.ad, theirs, back.data()));
    EXPECT_EQ(back, c.pt);
  }
}

// One flipped bit in the tag, the ciphertext, the associated data or the
// nonce fails the open and leaves no plaintext.
TEST_P(BothPaths, FlippedBitsFail) {
  std::mt19937_64 rng(7);
  for (const auto& alg : MethodAlgs()) {
    for (size_t n : {size_t(0), size_t(1), size_t(17), size_t(33), size_t(1000)}) {
      SCOPED_TRACE(std::string(alg.name) + " " + std::to_string(n));
      auto a = alg.make(Random(rng, alg.keyLen));
      Bytes nonce = Random(rng, alg.nonceLen), ad = Random(rng, 20), pt = Random(rng, n);
      Bytes sealed = SealWith(*a, nonce, ad, pt);
      Bytes back(n);
      // The untouched message must open first; otherwise the failures below could come from a
      // broken open rather than from the flipped bit.
      ASSERT_TRUE(a->OpenAD(nonce.data(), ad, sealed, back.data()));
      EXPECT_EQ(back, pt);
      for (int where = 0; where < 4; ++where) {
        Bytes s = sealed, d = ad, no = nonce;
        // One draw picks both the byte and the bit. With n = 17 and a draw of 29, the tag case
        // flips byte 17 + 29 % 16 = 30, using mask 1 << (29 % 8) = 0x20.
        size_t bit = rng();
        if (where == 0) s[n + bit % 16] ^= uint8_t(1 << (bit % 8));
        if (where == 1) {
          // An empty message has no ciphertext byte to flip, and bit % n would divide by zero.
          if (n == 0) continue;
          s[bit % n] ^= uint8_t(1 << (bit % 8));
        }
        if (where == 2) d[bit % d.size()] ^= uint8_t(1 << (bit % 8));
        if (where == 3) no[bit % no.size()] ^= uint8_t(1 << (bit % 8));
        // The 0xEE fill makes writes visible. A failed open may leave the buffer alone or clear it
        // to zero, so those two values are accepted and any other byte counts as released output.
        Bytes out(n, 0xEE);
        EXPECT_FALSE(a->OpenAD(no.data(), d, s, out.data())) << where;
        for (uint8_t b : out) ASSERT_TRUE(b == 0 || b == 0xEE) << where;
      }
      // Truncated and empty inputs.
      Bytes out(n + 16);
      // 15 bytes cannot hold even the tag. The open has to reject this before taking the tag size
      // from the length, since 15 - 16 wraps round in size_t.
      EXPECT_FALSE(a->OpenAD(nonce.data(), ad, std::span<const uint8_t>(sealed.data(), 15), out.data()));
    }
  }
}

// The portable path gives the instruction path's bytes, in place too.
TEST(ShadowsocksRareAeads, PortableMatchesInstructions) {
  // Without the instructions both sealers would take the portable path and the comparison would
  // prove nothing.
  if (!UseInstructions()) GTEST_SKIP() << "this CPU has no AES-NI/PCLMULQDQ: the portable path runs alone";
  std::mt19937_64 rng(11);
  for (const auto& alg : MethodAlgs()) {
    for (size_t n : Lengths()) {
      SCOPED_TRACE(std::string(alg.name) + " " + std::to_string(n));
      Bytes key = Random(rng, alg.keyLen), nonce = Random(rng, alg.nonceLen), ad = Random(rng, rng() % 40),
            pt = Random(rng, n);
      auto fast = alg.make(key);
      // The switch is set only while the second sealer is built and is already reset when both
      // seal. The comparison therefore relies on a sealer keeping the path that was in force at
      // its construction.
      ForcePortable(true);
      auto slow = alg.make(key);
      ForcePortable(false);
      Bytes a = SealWith(*fast, nonce, ad, pt), b = SealWith(*slow, nonce, ad, pt);
      EXPECT_EQ(a, b);
      Bytes inplace = pt;
      // The buffer grows by 16 so that the tag fits behind the ciphertext when input and output
      // start at the same address.
      inplace.resize(n + 16);
      slow->SealAD(nonce.data(), ad, std::span<const uint8_t>(inplace.data(), n), inplace.data());
      EXPECT_EQ(inplace, a);
      // Crosses the paths as well: the instruction sealer opens, in place, what the portable one
      // sealed. Only the first n bytes are compared, because the tag's place holds no plaintext.
      ASSERT_TRUE(fast->OpenAD(nonce.data(), ad, inplace, inplace.data()));
      EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + long(n)), pt);
    }
  }
}

// AEZ's own parts (hash, prf, the whole scheme with several strings and
// tau 0 or 16) against the vectors the aez package ships.
Result<structure::Value> OracleJson(const std::string& name) {
  // If the file cannot be opened, the parser receives an empty string, so callers check the result
  // before using it.
  std::ifstream f(oracle::Modules() / "aez/test/test-vectors" / name);
  std::stringstream ss;
  ss << f.rdbuf();
  return structure::ParseJSON(ss.str());
}

// The member must exist and hold a string, as both lookups are dereferenced unchecked.
std::string Str(const structure::Map& m, const char* k) { return *m.Find(k)->IfString(); }

TEST_P(BothPaths, AezShippedVectors) {
  if (auto why = oracle::Missing("aez"); !why.empty()) GTEST_SKIP() << why;
  // Calls the primitives directly instead of going through NewAez, since the shipped vectors vary
  // the number of associated strings and the value of tau.
  aez::Fns f = UseInstructions() ? aez::FnsNi() : aez::FnsSoft();
  // Splits the key into three 16-byte parts, so it needs at least 48 bytes. The hash loop skips
  // vectors with keys of other sizes for this reason.
  auto keyOf = [](const Bytes& k) {
    aez::Key key;
    std::memcpy(key.i, k.data(), 16), std::memcpy(key.j, k.data() + 16, 16), std::memcpy(key.l, k.data() + 32, 16);
    return key;
  };
  // The JSON writes an empty string as "", which is mapped to "-" for Unhex. Empty strings stay in
  // the list as elements, so they still count towards the number passed to the hash.
  auto strings = [](const structure::List& l) {
    std::vector<Bytes> out;
    for (const auto& v : l) out.push_back(Unhex(v.IfString()->empty() ? "-" : *v.IfString()));
    return out;
  };
  // The hash takes parallel arrays of pointers and lengths. They borrow from ad, which must stay
  // alive and unchanged during the call. The tau argument is in bits, and the result is the
  // 16-byte delta that prf and encipher take.
  auto hashOf = [&](const aez::Key& k, uint64_t tauBits, const Bytes& nonce, const std::vector<Bytes>& ad) {
    std::vector<const uint8_t*> p;
    std::vector<size_t> l;
    for (const auto& s : ad) p.push_back(s.data()), l.push_back(s.size());
    Bytes delta(16);
    f.hash(k, tauBits, nonce.data(), nonce.size(), p.data(), l.data(), ad.size(), delta.data());
    return delta;
  };
  auto hash = OracleJson("hash.json");
  ASSERT_TRUE(hash.ok());
  for (const auto& v : *hash->IfList()) {
    const auto& m = *v.IfMap();
    Bytes key = Unhex(Str(m, "key"));
    if (key.size() != 48) continue;
    auto ad = strings(*m.Find("ad")->IfList());
    // In these vectors the first string of the list is the nonce and the rest are associated data.
    // Their tau is handed over unchanged as bits, unlike the byte count in encrypt.json.
    Bytes nonce = ad.front();
    ad.erase(ad.begin());
    EXPECT_EQ(Hex(hashOf(keyOf(key), uint64_t(m.Find("tau")->AsInt()), nonce, ad)), Str(m, "result"));
  }
  auto prf = OracleJson("prf.json");
  ASSERT_TRUE(prf.ok());
  for (const auto& v : *prf->IfList()) {
    const auto& m = *v.IfMap();
    Bytes key = Unhex(Str(m, "key")), delta = Unhex(Str(m, "delta"));
    Bytes out(size_t(m.Find("tau")->AsInt()));
    f.prf(keyOf(key), delta.data(), out.data(), out.size());
    // Hex would give "-" for an empty output where the vector has an empty string, hence the
    // special case.
    EXPECT_EQ(out.empty() ? std::string() : Hex(out), Str(m, "result"));
  }
  auto enc = OracleJson("encrypt.json");
  ASSERT_TRUE(enc.ok());
  size_t checked = 0;
  for (const auto& v : *enc->IfList()) {
    const auto& m = *v.IfMap();
    Bytes key = Unhex(Str(m, "key")), nonce = Unhex(Str(m, "nonce"));
    std::string msg = Str(m, "message");
    Bytes pt = Unhex(msg.empty() ? "-" : msg);
    size_t tau = size_t(m.Find("tau")->AsInt());
    auto k = keyOf(key);
    // Here tau counts bytes while the hash wants bits, so 16 becomes 128.
    Bytes delta = hashOf(k, tau * 8, nonce, strings(*m.Find("ad")->IfList()));
    Bytes out(pt.size() + tau);
    // An empty message is not enciphered: the whole output is tau bytes of prf over delta.
    if (pt.empty()) {
      f.prf(k, delta.data(), out.data(), tau);
    } else {
      // The buffer starts zeroed, so copying the message to its front leaves tau zero bytes behind
      // it, and both are enciphered together in place. A 5-byte message with tau 16 is enciphered
      // as 21 bytes.
      std::memcpy(out.data(), pt.data(), pt.size());
      f.encipher(k, delta.data(), out.data(), out.size(), out.data(), false);
      Bytes back(out.size());
      f.encipher(k, delta.data(), out.data(), out.size(), back.data(), true);
      EXPECT_EQ(Bytes(back.begin(), back.begin() + long(pt.size())), pt);
    }
    EXPECT_EQ(out.empty() ? std::string() : oracle::Hex(out.data(), out.size()), Str(m, "result"))
        << "n " << pt.size() << " tau " << tau;
    ++checked;
  }
  // Guards against a shortened or empty vector list, which would otherwise pass without comparing
  // enough, or anything.
  EXPECT_EQ(checked, 1024u);
}

// LEA against the standard's block vector and Crypto++; GCM over LEA
// against Crypto++'s GCM<LEA>; our GCM over AES against EVP's AES-GCM.
class AesBlock128 final : public Block128 {
 public:
  // Lets our GCM run over OpenSSL's AES, so a mismatch with EVP's AES-GCM points to the mode and
  // not the cipher. ECB on a single block is the bare block cipher and carries no chaining between
  // calls, so one context serves them all. Any key length other than 16 is treated as 32.
  explicit AesBlock128(std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesBlock128() override { EVP_CIPHER_CTX_free(ctx_); }
  void Encrypt(const uint8_t in[16], uint8_t out[16]) const override {
    int len = 0;
    EVP_EncryptUpdate(ctx_, out, &len, in, 16);
  }

 private:
  // Owned by this object and freed in the destructor. Encrypt is const yet works through this
  // mutable context, so one object must not be used from several threads at once.
  EVP_CIPHER_CTX* ctx_;
};

TEST_P(BothPaths, LeaAndGcm) {
  struct {
    const char *key, *pt, *ct;
  } standard[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& v : standard) {
    Bytes key = Unhex(v.key), pt = Unhex(v.pt), ct(16);
    NewLea(key)->Encrypt(pt.data(), ct.data());
    EXPECT_EQ(Hex(ct), v.ct);
  }

  std::mt19937_64 rng(5);
  for (size_t kl : {16, 24, 32}) {
    Bytes k = Random(rng, kl), block = Random(rng, 16), ours(16), theirs(16);
    // The bare block is compared before the mode, so a fault in LEA shows up here and not only as
    // a GCM mismatch.
    NewLea(k)->Encrypt(block.data(), ours.data());
    CryptoPP::LEA::Encryption e(k.data(), k.size());
    e.ProcessBlock(block.data(), theirs.data());
    EXPECT_EQ(ours, theirs) << kl;
    for (size_t n : Lengths()) {
      SCOPED_TRACE(std::to_string(kl) + " " + std::to_string(n));
      Bytes nonce = Random(rng, 12), ad = Random(rng, rng() % 50), p = Random(rng, n);
      Bytes sealed = SealWith(*NewGcm(NewLea(k)), nonce, ad, p);
      CryptoPP::GCM<CryptoPP::LEA>::Encryption g;
      g.SetKeyWithIV(k.data(), k.size(), nonce.data(), nonce.size());
      // Crypto++ writes ciphertext and tag to separate places; pointing the tag at offset n
      // reproduces our joined layout.
      Bytes want(n + 16);
      g.EncryptAndAuthenticate(want.data(), want.data() + n, 16, nonce.data(), 12, ad.data(), ad.size(), p.data(), n);
      EXPECT_EQ(sealed, want);
      CryptoPP::GCM<CryptoPP::LEA>::Decryption gd;
      gd.SetKeyWithIV(k.data(), k.size(), nonce.data(), nonce.size());
      Bytes back(n);
      // Checks the other direction: Crypto++ must accept our tag and recover the plaintext from
      // our ciphertext.
      EXPECT_TRUE(gd.DecryptAndVerify(back.data(), sealed.data() + n, 16, nonce.data(), 12, ad.data(), ad.size(),
                                      sealed.data(), n));
      EXPECT_EQ(back, p);
    }
  }
  // 24 is left out because AesBlock128 selects only AES-128 or AES-256.
  for (size_t kl : {16, 32}) {
    for (size_t n : Lengths()) {
      Bytes k = Random(rng, kl), nonce = Random(rng, 12), ad = Random(rng, rng() % 50), p = Random(rng, n);
      Bytes sealed = SealWith(*NewGcm(std::make_unique<AesBlock128>(k)), nonce, ad, p);
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(c, kl == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, k.data(), nonce.data());
      int len = 0;
      Bytes want(n + 16);
      // A null output buffer marks this data as associated data. EVP needs it before any
      // plaintext, and the tag can be read only after the final call. GCM's final step writes no
      // bytes, so want gets n bytes of ciphertext and then the tag.
      EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
      EVP_EncryptUpdate(c, want.data(), &len, p.data(), int(n));
      EVP_EncryptFinal_ex(c, want.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, want.data() + n);
      EVP_CIPHER_CTX_free(c);
      EXPECT_EQ(sealed, want) << kl << " " << n;
    }
  }
}

}  // namespace
}  // namespace krav::transport::shadowsocks::aead
