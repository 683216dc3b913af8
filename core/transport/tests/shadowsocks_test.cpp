// The Shadowsocks ciphers: the name table, the key derivation, the AEAD
// chunk and packet layout byte by byte, the stream ciphers' round trips,
// and our ChaCha and RC4 against published vectors and libsodium.
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/crypto.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/shadowsocks/shadowstream.hpp"

#include "component/tests/oracles/oracle.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace krav::transport::shadowsocks {
namespace {

using namespace krav::testsupport;

// Takes the characters alone, without a closing zero, so B("hello") is 5 bytes and the packet
// sizes worked out below hold.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives two lowercase digits per byte, high half first (0x0a becomes "0a"), so a failed comparison
// prints bytes that can be set beside a published vector.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One lookup. The key is the preset one: left empty it passes for every supported name below,
// otherwise its length must fit the cipher exactly, as the 15 and 20 byte rows show against the 16
// byte one.
struct TableCase {
  std::string name;
  Bytes key;
  std::string want;  // "aead N", "stream N", "dummy" or the error text
};

// Names match whatever their case, and the choice is read from the outside: by the error text, by
// IsDummy, or by a kind and size worked back from the packet overhead.
TEST(ShadowsocksCipherTable, Lookups) {
  const std::vector<TableCase> cases = {
      {"aes-128-gcm", {}, "aead 16"},
      {"AEAD_AES_128_GCM", {}, "aead 16"},
      {"Aes-256-Gcm", {}, "aead 32"},
      {"chacha20-ietf-poly1305", {}, "aead 32"},
      {"xchacha8-ietf-poly1305", {}, "aead 32"},
      {"aes-192-ccm", {}, "aead 24"},
      {"rc4-md5", {}, "stream 16"},
      {"CHACHA20", {}, "stream 8"},
      {"xchacha20", {}, "stream 24"},
      {"dummy", {}, "dummy"},
      {"DuMmY", {}, "dummy"},
      {"none", {}, "cipher not supported"},
      {"aes-128-gcm-siv", {}, "cipher not supported"},
      {"2022-blake3-aes-128-gcm", {}, "cipher not supported"},
      {"aes-128-cfb", Bytes(20, 1), "key size error: need 16 bytes"},
      {"aes-128-gcm", Bytes(15, 1), "key size error: need 16 bytes"},
      {"aes-128-cfb", Bytes(16, 1), "stream 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PickCipher(c.name, c.key, "pw");
    if (!r.ok()) {
      // An unexpected refusal lands here too and shows as its error text against the kind that was
      // wanted.
      EXPECT_EQ(r.error().Message(), c.want);
      continue;
    }
    // Must come before the overhead is looked at, because the formatting below knows just two
    // kinds, aead and stream.
    if ((*r)->IsDummy()) {
      EXPECT_EQ(c.want, "dummy");
      continue;
    }
    // The packet overhead tells the kind: salt + tag, or the IV alone.
    size_t o = (*r)->Overhead();
    // The smallest AEAD overhead here is 32 (a 16-byte salt and a 16-byte tag), the largest IV 24,
    // so 31 parts them. For aes-192-ccm, 40 gives "aead 24"; for chacha20, 8 gives "stream 8". A
    // new cipher whose IV reaches 32 bytes would be misread as an AEAD.
    std::string got = o > 16 + 15 ? fmt::format("aead {}", o - 16) : fmt::format("stream {}", o);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ShadowsocksCipherTable, DummyPassesConnectionsThrough) {
  auto c = PickCipher("DUMMY", {}, "");
  ASSERT_TRUE(c.ok());
  auto conn = std::make_shared<RecordingConn>();
  // Compares the pointers: the dummy must hand back the very same connection, not a wrapper that
  // happens to copy bytes through.
  EXPECT_EQ((*c)->StreamConn(conn), conn);
}

// Two ciphers share a key but differ in password. One packs and the other unpacks, which can
// succeed only if neither mixed its password into the key.
TEST(ShadowsocksCipherTable, PresetKeyIgnoresPassword) {
  Bytes key(16, 7);
  auto a = PickCipher("aes-128-gcm", key, "one");
  auto b = PickCipher("aes-128-gcm", key, "two");
  ASSERT_TRUE(a.ok() && b.ok());
  // Room to spare: the packet takes 16 bytes of salt, 5 of text and 16 of tag, 37 in all.
  Bytes packet(64);
  auto p = (*a)->Pack(packet, B("hello"));
  ASSERT_TRUE(p.ok());
  Bytes copy(p->begin(), p->end());
  auto u = (*b)->Unpack(copy);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(Bytes(u->begin(), u->end()), B("hello"));
}

// The key is built from MD5 blocks: the first hashes the password, the next hashes the previous
// digest followed by the password, and the joined digests are cut to the length asked for.
TEST(ShadowsocksKdf, OpenSslBytesToKey) {
  auto empty = MD5({});
  EXPECT_EQ(Kdf("", 16), Bytes(empty.begin(), empty.end()));
  Bytes pw = B("foobar");
  auto d1 = MD5(pw);
  // The two-argument form hashes its parts one after the other, as if d1 and pw were a single
  // buffer.
  auto d2 = MD5(d1, pw);
  Bytes want(d1.begin(), d1.end());
  want.insert(want.end(), d2.begin(), d2.end());
  EXPECT_EQ(Kdf("foobar", 32), want);
  // A 24-byte key is the whole first digest and 8 bytes of the second, so the cut falls inside a
  // block.
  EXPECT_EQ(Kdf("foobar", 24), Bytes(want.begin(), want.begin() + 24));
  EXPECT_EQ(Hex(Kdf("foobar", 16)), "3858f62230ac3c915f300c664312c63f");
}

// Block counter 7 rather than 0 makes sure that the counter reaches the state; a version that
// ignored it would still agree at 0.
TEST(ShadowsocksChaCha, TwentyRoundsMatchLibsodiumAndEightDiffer) {
  uint8_t key[32], nonce[12];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  for (int i = 0; i < 12; ++i) nonce[i] = uint8_t(0x40 + i);
  // The zeros in theirs matter: libsodium's call XORs its keystream into the input, and over zeros
  // the result is the bare keystream that ChaChaBlock writes.
  uint8_t ours[64], theirs[64] = {};
  ChaChaBlock(key, 7, nonce, 20, ours);
  crypto_stream_chacha20_ietf_xor_ic(theirs, theirs, 64, nonce, 7, key);
  EXPECT_EQ(Hex(ours), Hex(theirs));
  uint8_t eight[64];
  ChaChaBlock(key, 7, nonce, 8, eight);
  // Guards the round count: if it were ignored, the comparison above would still pass, but these
  // two blocks would come out equal.
  EXPECT_NE(Hex(eight), Hex(ours));

  uint8_t hOurs[32], hTheirs[32];
  uint8_t n16[16];
  // HChaCha takes a 16-byte nonce, so the 12 bytes from above are filled up with four nines.
  std::memcpy(n16, nonce, 12);
  std::memset(n16 + 12, 9, 4);
  HChaCha(key, n16, 20, hOurs);
  // The null last argument selects libsodium's built-in constants, the ones ChaCha normally uses.
  crypto_core_hchacha20(hTheirs, n16, key, nullptr);
  EXPECT_EQ(Hex(hOurs), Hex(hTheirs));
}

// ChaCha8-Poly1305 (ours) and XChaCha8 (libsodium's 20 rounds) seal exactly
// as @noble/ciphers does, over lengths around the block and tag edges.
TEST(ShadowsocksChaCha, SealsLikeNobleCiphers) {
  // The expected bytes come from a JavaScript library run as a helper. Where that is not installed
  // the test is skipped with the reason, not failed.
  if (auto why = oracle::Missing("@noble/ciphers"); !why.empty()) GTEST_SKIP() << why;
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  for (bool x : {false, true}) {
    auto aead = NewAEAD(x ? AeadKind::XChaCha20Poly1305 : AeadKind::ChaCha8Poly1305, key);
    ASSERT_TRUE(aead.ok());
    // The size comes from the cipher itself, since the two kinds in this loop take nonces of
    // different lengths.
    Bytes nonce((*aead)->NonceSize());
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(i * 3 + 1);
    // Poly1305 works in 16-byte blocks and ChaCha in 64-byte ones, so 15, 16, 17 and 63, 64, 65
    // stand on both sides of each edge. 0 leaves nothing but the tag.
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
      SCOPED_TRACE(fmt::format("{} {}", x ? "xchacha" : "chacha8", n));
      Bytes plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 11);
      Bytes sealed(n + 16);
      ASSERT_TRUE((*aead)->Seal(nonce.data(), plain, sealed.data()));
      // An empty plaintext is passed as "-", so the script still gets three visible arguments.
      auto out = oracle::Run("chacha8.mjs", {Hex(key), Hex(nonce), n ? Hex(plain) : "-"});
      ASSERT_TRUE(out);
      EXPECT_EQ(Hex(sealed), oracle::Field(*out, "sealed"));
    }
  }
}

// Encrypting zeros exposes the first 16 bytes of the keystream, which is what the published
// vectors list for a key.
TEST(ShadowsocksRc4, Rfc6229FortyBitKey) {
  const uint8_t key[] = {1, 2, 3, 4, 5};
  Rc4 rc4(key);
  uint8_t out[16] = {};
  rc4.XOR(out, 16);
  EXPECT_EQ(Hex(out), "b2396305f03dc027ccc3524a0a1118a8");
}

// CFB decryption runs whole blocks as one ECB pass: for every key size, the
// SP 800-38A vector, then a stream cut at odd places (partial blocks on
// either side of long runs) against a one-shot decryption of the same bytes.
TEST(ShadowsocksStreamCipher, CfbDecryptionInPiecesMatchesOneShot) {
  const Bytes iv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  {
    const Bytes key = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    Bytes c = {0x3b, 0x3f, 0xd9, 0x2e, 0xb7, 0x2d, 0xad, 0x20, 0x33, 0x34, 0x49, 0xf8, 0xe8, 0x3c, 0xfb, 0x4a};
    // The last argument picks decryption. It matters for CFB, where the ciphertext feeds the next
    // block: that is the output when encrypting but the input when decrypting. AES itself runs
    // forward in both directions.
    auto dec = NewKeystream(StreamKind::AesCfb, key, iv, true);
    ASSERT_TRUE(dec.ok());
    (*dec)->XOR(c.data(), c.size());
    // A single block depends on the key and IV alone, so a fault in the feedback would not show
    // here; the long stream below covers that.
    EXPECT_EQ(Hex(c), "6bc1bee22e409f96e93d7e117393172a");
  }
  // Encrypts in one call and decrypts in pieces, then compares with the original plaintext. Key
  // and plaintext are random on each run, while the IV stays fixed.
  for (size_t keyLen : {16, 24, 32}) {
    SCOPED_TRACE(keyLen);
    Bytes key(keyLen);
    randombytes_buf(key.data(), key.size());
    Bytes plain(70000);
    randombytes_buf(plain.data(), plain.size());
    Bytes sealed = plain;
    auto enc = NewKeystream(StreamKind::AesCfb, key, iv, false);
    ASSERT_TRUE(enc.ok());
    (*enc)->XOR(sealed.data(), sealed.size());
    auto dec = NewKeystream(StreamKind::AesCfb, key, iv, true);
    ASSERT_TRUE(dec.ok());
    Bytes opened = sealed;
    size_t at = 0;
    // The steps add up to 13309 bytes. After 1 and 15 the stream stands on a block edge; 1, 15, 16
    // and 17 leave it 1 byte into a block, 5000 more leave it 9 in. The 0 checks that an empty
    // call leaves the state alone, and the last 56691 bytes follow in one run that starts 13 bytes
    // into a block.
    for (size_t step : {1, 15, 16, 17, 5000, 3, 4096, 4097, 31, 0, 33}) {
      // Keeps the pointer inside the buffer should the list of steps ever outgrow the plaintext.
      step = std::min(step, opened.size() - at);
      (*dec)->XOR(opened.data() + at, step);
      at += step;
    }
    (*dec)->XOR(opened.data() + at, opened.size() - at);
    EXPECT_EQ(opened, plain);
  }
}

// Every AEAD of the table seals and opens its own packets, and a flipped
// bit fails.
TEST(ShadowsocksAead, PacketsOfEveryCipher) {
  // The list mixes AEADs with stream ciphers. Both must give back the plaintext, but the tampering
  // check further down applies to the AEADs alone.
  for (const char* name : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
                           "xchacha8-ietf-poly1305", "rc4-md5", "aes-128-ctr", "aes-256-cfb", "chacha20",
                           "chacha20-ietf", "xchacha20"}) {
    SCOPED_TRACE(name);
    auto c = PickCipher(name, {}, "secret");
    ASSERT_TRUE(c.ok());
    Bytes plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
    Bytes packet(2000);
    auto p = (*c)->Pack(packet, plain);
    ASSERT_TRUE(p.ok());
    // Pack must return just the used part of the 2000-byte buffer: for aes-128-gcm 16 + 1000 + 16
    // = 1032 bytes.
    EXPECT_EQ(p->size(), plain.size() + (*c)->Overhead());
    // Unpack works on a copy, so the packet behind p is still whole for the tampering check even
    // if unpacking writes into its input.
    Bytes copy(p->begin(), p->end());
    auto u = (*c)->Unpack(copy);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(Bytes(u->begin(), u->end()), plain);
    // Picks out the AEADs: their overhead is at least 32, a stream cipher's at most the 24-byte IV
    // of xchacha20. Without a tag a flipped bit just decrypts to other bytes and raises no error.
    if ((*c)->Overhead() > 24) {
      Bytes bad(p->begin(), p->end());
      // The middle of the packet lies in the sealed body, well past the salt: byte 516 of 1032
      // with a 16-byte salt.
      bad[bad.size() / 2] ^= 1;
      EXPECT_FALSE((*c)->Unpack(bad).ok());
    }
  }
}

// A packet sealed under one name opens under the other, which needs the same round count in both.
// Giving XChaCha8 eight rounds would break this test and every peer that relies on the present
// bytes.
TEST(ShadowsocksAead, XChaCha8IsXChaCha20) {
  Bytes key(32, 3);
  auto a = shadowaead::XChacha8Poly1305(key);
  auto b = shadowaead::XChacha20Poly1305(key);
  ASSERT_TRUE(a.ok() && b.ok());
  Bytes packet(100);
  auto p = shadowaead::Pack(packet, B("same"), **a);
  ASSERT_TRUE(p.ok());
  Bytes out(100);
  auto u = shadowaead::Unpack(out, *p, **b);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(Bytes(u->begin(), u->end()), B("same"));
}

// Our XChaCha20-Poly1305 (HChaCha20 and OpenSSL) seals and opens exactly
// as libsodium's, for empty, short, odd and chunk-sized inputs.
TEST(ShadowsocksAead, XChaCha20SealsLikeLibsodium) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(3 * i + 1);
  auto aead = NewAEAD(AeadKind::XChaCha20Poly1305, key);
  ASSERT_TRUE(aead.ok());
  // 16383 is the largest payload a chunk carries, 63 and 64 stand at the edge of a ChaCha block,
  // and 0 leaves the tag alone.
  for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1000), size_t(16383)}) {
    SCOPED_TRACE(n);
    uint8_t nonce[24];
    // The start value depends on n, so each length is sealed under a nonce of its own.
    for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = uint8_t(n + 5 * i);
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 7);
    Bytes ours(n + 16), theirs(n + 16);
    ASSERT_TRUE((*aead)->Seal(nonce, plain, ours.data()));
    // The detached call writes ciphertext and tag to separate places; pointing the tag at offset n
    // gives the joined layout that Seal writes.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(theirs.data(), theirs.data() + n, nullptr, plain.data(), n,
                                                        nullptr, 0, nullptr, nonce, key.data());
    EXPECT_EQ(ours, theirs);
    Bytes back(n);
    // Opens libsodium's output rather than our own, so a mistake made alike in Seal and Open
    // cannot hide.
    ASSERT_TRUE((*aead)->Open(nonce, theirs, back.data()));
    EXPECT_EQ(back, plain);
    // For n = 0 this flips a bit of the tag, as the buffer holds nothing else; for the other
    // lengths it hits the ciphertext.
    theirs[n / 2] ^= 1;
    EXPECT_FALSE((*aead)->Open(nonce, theirs, back.data()));
  }
}

TEST(ShadowsocksAead, ShortPackets) {
  auto c = shadowaead::AESGCM(Bytes(16, 1));
  ASSERT_TRUE(c.ok());
  Bytes out(100);
  // 10 bytes do not even fill the 16-byte salt. The 20 in the next call do, but leave 4 where at
  // least a 16-byte tag is needed.
  EXPECT_EQ(shadowaead::Unpack(out, Bytes(10), **c).error().Message(), "short packet");
  EXPECT_EQ(shadowaead::Unpack(out, Bytes(20), **c).error().Message(), "short packet");
  Bytes small(20);
  // The 20 bytes of room are fewer than the 37 (16 + 5 + 16) that the packet needs, and Pack must
  // say so instead of writing past the end.
  EXPECT_EQ(shadowaead::Pack(small, B("hello"), **c).error().Message(), "short buffer");
}

// 40000 bytes leave as the salt alone, then chunks of 16383, 16383 and 7234
// bytes, whose lengths and payloads open on nonces 0 to 5.
TEST(ShadowsocksAead, ChunkLayout) {
  // The test keeps the key so that it can open the chunks by itself, without the reading side of
  // Conn. A mistake shared by writer and reader would otherwise go unseen.
  Bytes key(16, 5);
  auto c = shadowaead::AESGCM(key);
  ASSERT_TRUE(c.ok());
  auto raw = std::make_shared<RecordingConn>();
  shadowaead::Conn conn(raw, *c);
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  auto w = Await(conn.Write(data));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, data.size());
  // The salt alone, then the three chunks together in one write.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0].size(), 16u);
  const size_t sizes[] = {16383, 16383, 7234};
  // The chunks are sealed under a key derived from the cipher's key and the salt just sent, so
  // nothing can be opened before the first write is known.
  auto aead = NewAEAD(AeadKind::AesGcm, SubKey(key, raw->writes[0]));
  ASSERT_TRUE(aead.ok());
  uint8_t nonce[12] = {};
  const Bytes& chunks = raw->writes[1];
  // Each chunk adds 34 bytes, a 2-byte length and two 16-byte tags: 102 + 40000 = 40102.
  ASSERT_EQ(chunks.size(), 3 * (2 + 16 + 16) + 16383 + 16383 + 7234);
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::span<const uint8_t> chunk(chunks.data() + at, 2 + 16 + sizes[i] + 16);
    at += chunk.size();
    // The nonce is a counter with its low byte first, raised once per sealing. Chunk i uses 2i for
    // the length and 2i + 1 for the payload; six sealings never leave the first byte.
    nonce[0] = uint8_t(2 * i);
    uint8_t len[2];
    ASSERT_TRUE((*aead)->Open(nonce, std::span<const uint8_t>(chunk.data(), 18), len));
    // The length is big-endian and counts the payload without its tag: 16383 is sent as 3F FF.
    EXPECT_EQ(size_t(len[0] << 8 | len[1]), sizes[i]);
    nonce[0] = uint8_t(2 * i + 1);
    Bytes body(sizes[i]);
    // A successful Open proves key, nonce and place; the content itself is compared after the read
    // below.
    ASSERT_TRUE((*aead)->Open(nonce, std::span<const uint8_t>(chunk.data() + 18, sizes[i] + 16), body.data()));
  }

  // The receiving side gives the bytes back whole.
  auto in = std::make_shared<RecordingConn>();
  in->input = raw->All();
  shadowaead::Conn reader(in, *c);
  Bytes got;
  Bytes buf(5000);
  for (;;) {
    auto n = Await(reader.Read(buf));
    // Any failed read ends the loop, the normal end as well as a bad tag. An early failure then
    // shows as missing bytes in the comparison.
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, data);

  // Salt of 32 bytes with a 32-byte key.
  auto c32 = shadowaead::AESGCM(Bytes(32, 1));
  auto raw32 = std::make_shared<RecordingConn>();
  shadowaead::Conn conn32(raw32, *c32);
  ASSERT_TRUE(Await(conn32.Write(B("x"))));
  EXPECT_EQ(raw32->writes[0].size(), 32u);
  // A one-byte write still costs both tags: 2 + 16 + 1 + 16 = 35 bytes.
  EXPECT_EQ(raw32->writes[1].size(), 2u + 16 + 1 + 16);
}

// The adapter-only AEAD methods: the salt alone (as long as the key, at
// least 16 bytes), then a 40,000-byte write as chunks of 16383, 16383 and
// 7234 bytes that open on nonces 0 to 5 of the method's own nonce length;
// a datagram is the salt and one body on the zero nonce.
TEST(ShadowsocksAead, RareMethodsChunksAndPackets) {
  // nonceLen is checked against the cipher and also sizes the test's own nonce. The salt length is
  // not listed, as it follows from keyLen.
  struct Row {
    const char* name;
    size_t keyLen, nonceLen;
    AeadKind kind;
  } rows[] = {
      {"aes-128-gcm-siv", 16, 12, AeadKind::AesGcmSiv}, {"aes-256-gcm-siv", 32, 12, AeadKind::AesGcmSiv},
      {"aegis-128l", 16, 16, AeadKind::Aegis128L},      {"aegis-256", 32, 32, AeadKind::Aegis256},
      {"aez-384", 48, 12, AeadKind::Aez},               {"deoxys-ii-256-128", 32, 15, AeadKind::DeoxysII},
      {"lea-128-gcm", 16, 12, AeadKind::LeaGcm},        {"lea-192-gcm", 24, 12, AeadKind::LeaGcm},
      {"lea-256-gcm", 32, 12, AeadKind::LeaGcm},
  };
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = Method::New(row.name, "rare-pw");
    ASSERT_TRUE(m.ok()) << m.error().Message();
    const CipherPtr& c = (*m)->GetCipher();
    auto raw = std::make_shared<RecordingConn>();
    auto conn = c->StreamConn(raw);
    ASSERT_TRUE(Await(conn->Write(data)));
    ASSERT_EQ(raw->writes.size(), 2u);
    const Bytes& salt = raw->writes[0];
    // aes-128-gcm-siv gets 16 bytes, aez-384 gets 48.
    EXPECT_EQ(salt.size(), std::max<size_t>(16, row.keyLen));
    // Repeats the path from password to session key step by step: Kdf stretches the password to
    // keyLen bytes, then SubKey mixes in the salt found on the wire.
    auto aead = NewAEAD(row.kind, SubKey(Kdf("rare-pw", row.keyLen), salt));
    ASSERT_TRUE(aead.ok());
    EXPECT_EQ((*aead)->NonceSize(), row.nonceLen);
    const size_t sizes[] = {16383, 16383, 7234};
    const Bytes& chunks = raw->writes[1];
    ASSERT_EQ(chunks.size(), 3 * (2 + 16 + 16) + data.size());
    Bytes nonce(row.nonceLen), got;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      nonce[0] = uint8_t(2 * i);
      uint8_t len[2];
      ASSERT_TRUE((*aead)->Open(nonce.data(), std::span<const uint8_t>(chunks.data() + at, 18), len));
      EXPECT_EQ(size_t(len[0] << 8 | len[1]), sizes[i]);
      nonce[0] = uint8_t(2 * i + 1);
      Bytes body(sizes[i]);
      ASSERT_TRUE((*aead)->Open(nonce.data(), std::span<const uint8_t>(chunks.data() + at + 18, sizes[i] + 16),
                                body.data()));
      got.insert(got.end(), body.begin(), body.end());
      // The stride is the sealed length and the sealed payload: chunks start at 0, 16417 and
      // 32834, and the last one ends at 40102.
      at += 2 + 16 + sizes[i] + 16;
    }
    EXPECT_EQ(got, data);

    // Back through the cipher's own reading side.
    auto in = std::make_shared<RecordingConn>();
    in->input = raw->All();
    auto reader = c->StreamConn(in);
    Bytes back(data.size());
    ASSERT_TRUE(Await(net::ReadFull(*reader, back)));
    EXPECT_EQ(back, data);

    // The buffer has exactly the size needed, so this also shows that Pack wants no spare room.
    Bytes packet(1000 + c->Overhead());
    auto p = c->Pack(packet, std::span<const uint8_t>(data.data(), 1000));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->size(), salt.size() + 1000 + 16);
    Bytes copy(p->begin(), p->end());
    auto u = c->Unpack(copy);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(Bytes(u->begin(), u->end()), Bytes(data.begin(), data.begin() + 1000));
    // Starts from the packed bytes again, because the earlier copy has already been through
    // Unpack.
    copy = Bytes(p->begin(), p->end());
    copy[copy.size() - 3] ^= 4;
    EXPECT_FALSE(c->Unpack(copy).ok());
  }
}

TEST(ShadowsocksAead, EndMarkOnlyByEmptyWrite) {
  // A 32-byte key, hence a 32-byte salt in the counts below.
  auto c = shadowaead::Chacha20Poly1305(Bytes(32, 2));
  ASSERT_TRUE(c.ok());
  auto raw = std::make_shared<RecordingConn>();
  shadowaead::Conn conn(raw, *c);
  ASSERT_TRUE(Await(conn.Write({})));
  ASSERT_EQ(raw->writes.size(), 2u);
  // An empty write still produces a sealed length of 0: 2 bytes and a 16-byte tag, with no payload
  // after it.
  EXPECT_EQ(raw->writes[1].size(), 18u);
  auto in = std::make_shared<RecordingConn>();
  in->input = raw->All();
  shadowaead::Conn reader(in, *c);
  Bytes buf(100);
  auto n = Await(reader.Read(buf));
  ASSERT_FALSE(n);
  // The reader reports the mark as an error of its own, so a caller can tell it from a plain end
  // of the stream.
  EXPECT_EQ(n.error().Message(), "zero chunk");

  // A copy from a source that is empty at once sends the salt alone: the
  // upload ended, it did not mark an end.
  auto raw2 = std::make_shared<RecordingConn>();
  shadowaead::Conn conn2(raw2, *c);
  // With no input set, this source is at its end from the first read.
  RecordingConn empty;
  auto copied = Await(conn2.ReadFrom(empty));
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 0u);
  ASSERT_EQ(raw2->writes.size(), 1u);
  EXPECT_EQ(raw2->writes[0].size(), 32u);
}

// A sealed length above 16383 (the top bits set) is no chunk a writer makes:
// the read fails at once instead of waiting for the bytes it announces.
TEST(ShadowsocksAead, LengthAboveTheLimitFailsTheRead) {
  // The length is sealed correctly, with the right key, salt and nonce 0. Authentication therefore
  // passes, and the failure must come from the range check.
  Bytes key(16, 9);
  auto c = shadowaead::AESGCM(key);
  Bytes salt(16, 4);
  // These are 49153, 65535 and 16384, the last being the first value over the limit. A reader that
  // masked off the top two bits would take them for 1, 16383 and 0.
  for (Bytes length : {Bytes{0xC0, 0x01}, Bytes{0xFF, 0xFF}, Bytes{0x40, 0x00}}) {
    auto aead = NewAEAD(AeadKind::AesGcm, SubKey(key, salt));
    ASSERT_TRUE(aead.ok());
    uint8_t nonce[12] = {};
    Bytes wire = salt;
    Bytes sealed(length.size() + 16);
    (*aead)->Seal(nonce, length, sealed.data());
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    auto in = std::make_shared<RecordingConn>();
    // Nothing follows the sealed length. A reader that asked for the payload before checking would
    // meet the end of the input and report another error.
    in->input = wire;
    shadowaead::Conn reader(in, *c);
    Bytes buf(100);
    auto n = Await(reader.Read(buf));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), shadowaead::ErrChunkTooLong());
  }
}

TEST(ShadowsocksAead, SmallReads) {
  Bytes key(16, 9);
  auto c = shadowaead::AESGCM(key);
  Bytes salt(16, 4);
  auto aead = NewAEAD(AeadKind::AesGcm, SubKey(key, salt));
  ASSERT_TRUE(aead.ok());
  Bytes wire = salt;
  uint8_t nonce[12] = {};
  // Appends one sealed piece and raises the nonce. The calls must therefore stand in wire order,
  // each length before its payload.
  auto seal = [&](Bytes plain) {
    Bytes out(plain.size() + 16);
    (*aead)->Seal(nonce, plain, out.data());
    nonce[0]++;
    wire.insert(wire.end(), out.begin(), out.end());
  };
  seal({0x00, 0x01});
  seal({'z'});
  Bytes big(5000, 'q');
  // 5000 is 0x1388, sent as 13 88.
  seal({uint8_t(5000 >> 8), uint8_t(5000 & 255)});
  seal(big);
  auto in = std::make_shared<RecordingConn>();
  in->input = wire;
  shadowaead::Conn reader(in, *c);
  Bytes buf(100);
  auto n = Await(reader.Read(buf));
  ASSERT_TRUE(n) << n.error().Message();
  // One byte comes back although more has arrived and the buffer holds 100: a small read stops at
  // the end of a chunk.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 'z');
  n = Await(reader.Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  // Taken once the first 100 bytes of the big chunk are out, when the chunk has been fetched and
  // opened as a whole.
  size_t readsAfterFirst = in->reads;
  size_t total = 100;
  while (total < 5000) {
    n = Await(reader.Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    total += *n;
  }
  // The other 4900 bytes came in 49 calls from what the reader kept, without touching the
  // connection again.
  EXPECT_EQ(in->reads, readsAfterFirst);
}

// Stream ciphers over a real socket pair, both directions at once.
// Reads ahead: the salt and chunks that arrived together cost one read of
// the connection; a bulk reader gets every chunk already there at once, a
// small reader one chunk per call; an end inside a chunk is unexpected.
TEST(ShadowsocksAead, ReadAheadAndBulkReads) {
  auto c = shadowaead::Chacha20Poly1305(Bytes(32, 6));
  ASSERT_TRUE(c.ok());
  auto raw = std::make_shared<RecordingConn>();
  shadowaead::Conn w(raw, *c);
  for (const char* piece : {"one", "two", "three"}) ASSERT_TRUE(Await(w.Write(B(piece))));
  Bytes wire = raw->All();
  // The same 145 bytes (a 32-byte salt and chunks of 37, 37 and 39) are read with a small buffer
  // and with a bulk one.
  for (size_t room : {size_t(100), size_t(32768)}) {
    SCOPED_TRACE(room);
    auto in = std::make_shared<RecordingConn>();
    in->input = wire;
    shadowaead::Conn r(in, *c);
    Bytes buf(room);
    std::vector<std::string> reads;
    for (;;) {
      auto n = Await(r.Read(buf));
      if (!n) {
        // An end that falls between chunks is the ordinary EOF, unlike the cuts further down.
        EXPECT_EQ(n.error(), ErrEof());
        break;
      }
      reads.emplace_back(buf.begin(), buf.begin() + long(*n));
    }
    if (room == 100)
      EXPECT_EQ(reads, (std::vector<std::string>{"one", "two", "three"}));
    else
      EXPECT_EQ(reads, (std::vector<std::string>{"onetwothree"}));
    EXPECT_EQ(in->reads, 2u);  // everything, then the end
  }
  // Cut inside the last chunk, and inside the first header.
  for (size_t cut : {size_t(5), wire.size() - (2 + 16 + 5 + 16) + 3}) {
    auto in = std::make_shared<RecordingConn>();
    in->input = Bytes(wire.begin(), wire.end() - long(cut));
    shadowaead::Conn r(in, *c);
    Bytes buf(32768);
    // Starts as a success so that the loop runs at all; it reads until the first failure, and that
    // error is the one compared.
    Result<size_t> n = size_t(0);
    while (n) n = Await(r.Read(buf));
    EXPECT_EQ(n.error().Message(), "unexpected EOF") << cut;
  }
}

TEST(ShadowsocksStream, RoundTripsOverTcp) {
  for (const char* name : {"rc4-md5", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",
                           "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20", "aes-128-gcm",
                           "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "xchacha20-ietf-poly1305",
                           "aes-128-ccm", "aes-192-ccm", "aes-256-ccm"}) {
    SCOPED_TRACE(name);
    auto c = PickCipher(name, {}, "pw");
    ASSERT_TRUE(c.ok());
    auto p = MakeTcpPair();
    auto a = (*c)->StreamConn(p.client);
    auto b = (*c)->StreamConn(p.server);
    // 100001 is one more than a multiple of 16, so the block modes end on a partial block, and the
    // AEADs need six full chunks and one of 1703 bytes.
    std::string data = RandomBytes(100001, 3);
    // The write finishes before the first read starts, so the reader finds ciphertext that already
    // waits and must cope with whatever pieces the socket gives.
    auto w = Await(a->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(w);
    std::string got(data.size(), '\0');
    auto st = Await(net::ReadFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, data);
  }
}

// The IVs of a stream connection, and its copies in both directions: the
// IV alone in the first write, then pieces of 2048 bytes.
TEST(ShadowsocksStream, IVsAndCopies) {
  auto cipher = shadowstream::AESCFB(Kdf("pw", 32));
  ASSERT_TRUE(cipher.ok());
  std::string data = RandomBytes(5000, 4);
  auto plain = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());

  // ReadFrom: the IV obtained before is the one sent.
  auto out = std::make_shared<RecordingConn>();
  shadowstream::Conn w(out, *cipher);
  auto iv = w.ObtainWriteIV();
  ASSERT_TRUE(iv.ok());
  // Asking again returns the same IV. A fresh one each time would leave the caller holding an IV
  // that the peer never sees.
  EXPECT_EQ(*w.ObtainWriteIV(), *iv);
  RecordingConn src;
  src.input.assign(plain.begin(), plain.end());
  auto copied = Await(w.ReadFrom(src));
  ASSERT_TRUE(copied) << copied.error().Message();
  EXPECT_EQ(*copied, 5000u);
  // The IV and three pieces, 2048 + 2048 + 904 = 5000. Obtaining the IV twice beforehand has sent
  // nothing by itself.
  ASSERT_EQ(out->writes.size(), 4u);
  EXPECT_EQ(out->writes[0], *iv);
  EXPECT_EQ(out->writes[1].size(), 2048u);
  EXPECT_EQ(out->writes[2].size(), 2048u);
  EXPECT_EQ(out->writes[3].size(), 904u);

  // WriteTo on the other side: the read IV first, then the plaintext.
  auto in = std::make_shared<RecordingConn>();
  in->input = out->All();
  shadowstream::Conn r(in, *cipher);
  // Takes the 16 IV bytes off the connection and keeps them for WriteTo. Were the second call to
  // read again, it would swallow ciphertext and spoil all that follows.
  auto riv = Await(r.ObtainReadIV());
  ASSERT_TRUE(riv);
  EXPECT_EQ(*riv, *iv);
  EXPECT_EQ(*Await(r.ObtainReadIV()), *iv);  // read once
  RecordingConn dst;
  auto moved = Await(r.WriteTo(dst));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, 5000u);
  EXPECT_EQ(dst.All(), Bytes(plain.begin(), plain.end()));
  for (const auto& piece : dst.writes) EXPECT_LE(piece.size(), 2048u);

  // A stream that ends inside the IV.
  struct Case {
    // Bytes on hand before the end: none gives a plain EOF, while 7 of the 16 mean that the IV was
    // cut off.
    size_t have;
    std::string error;
  } cases[] = {{0, "EOF"}, {7, "unexpected EOF"}};
  for (const auto& c : cases) {
    auto shortIn = std::make_shared<RecordingConn>();
    shortIn->input = Bytes(c.have, 1);
    shadowstream::Conn s(shortIn, *cipher);
    auto e = Await(s.ObtainReadIV());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.error);
  }
}

// Unlike PickCipher, this lookup minds the case of names.
TEST(ShadowsocksMethod, Names) {
  EXPECT_EQ(Method::New("AES-128-GCM", "pw").error().Message(), "unknown method: AES-128-GCM");
  EXPECT_EQ(Method::New("aes-128-gcm", "").error().Message(), "missing password");
  EXPECT_TRUE(Method::New("none", "").ok());
  // These names are recognised but cannot be built, and their error differs from that of an
  // unknown method, so a user can tell a typo from a missing cipher.
  for (const char* left : {"rabbit128-poly1305", "ascon128", "ascon128a"})
    EXPECT_EQ(Method::New(left, "pw").error().Message(), std::string(left) + ": not part of this build");
  EXPECT_EQ(Method::New("aegis-256", "").error().Message(), "missing password");
  EXPECT_TRUE(Method::New("aegis-256", "pw").ok());
  EXPECT_TRUE(Method::New("xchacha8-ietf-poly1305", "pw").ok());
}

}  // namespace
}  // namespace krav::transport::shadowsocks
