// The client engine's building blocks: the key schedule against the trace of
// RFC 8448 (simple 1-RTT handshake), the TLS 1.2 PRF, record protection
// round trips and tampering, and the handshake-message parsers.
#include "component/tls/hybrid.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/keyschedule.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "component/utls/tls12.hpp"
#include "component/utls/uconfig.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace krav::component::utls {
namespace {

// Decodes pairs of hex digits after dropping spaces and newlines. A leftover single digit is
// ignored, so "abc" gives the one byte 0xab.
Bytes Hex(std::string_view s) {
  Bytes out;
  std::string clean;
  for (char c : s)
    if (c != ' ' && c != '\n') clean.push_back(c);
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}

// Two lowercase digits per byte, high half first, so 0x0f becomes "0f". Comparing in this form
// makes a failed expectation readable next to the published vectors.
std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// The values follow the order in which the schedule derives them, each resting on earlier ones, so
// the first line that fails shows where the derivation goes wrong.
TEST(UtlsKeySchedule, Rfc8448SimpleHandshake) {
  const Bytes ecdhe = Hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
  // The SHA-256 hash of ClientHello and ServerHello, given directly so that the test needs no
  // transcript.
  const Bytes helloHash = Hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  // This is the early secret when there is no pre-shared key. The standard feeds a hash length of
  // zero bytes as the input key, so HkdfExtract has to treat an empty input key as 32 zeros; an
  // HMAC over no bytes would give another value.
  EXPECT_EQ(ToHex(HkdfExtract(Hash::SHA256, {}, {})),
            "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  KeySchedule13 ks(Hash::SHA256);
  ks.SetSharedSecret(ecdhe, helloHash);
  EXPECT_EQ(ToHex(ks.HandshakeSecret()), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
  EXPECT_EQ(ToHex(ks.ClientHandshakeTrafficSecret()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(ToHex(ks.ServerHandshakeTrafficSecret()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(ToHex(ks.MasterSecret()), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");

  // The 16 is the key length of the trace's AES-128 suite. The IV has no length argument and is 12
  // bytes for every TLS 1.3 suite.
  auto server = DeriveTrafficKeys(Hash::SHA256, ks.ServerHandshakeTrafficSecret(), 16);
  EXPECT_EQ(ToHex(server.Key), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(ToHex(server.IV), "5d313eb2671276ee13000b30");
  auto client = DeriveTrafficKeys(Hash::SHA256, ks.ClientHandshakeTrafficSecret(), 16);
  EXPECT_EQ(ToHex(client.Key), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(ToHex(client.IV), "5bd3c71b836e0b76bb73265f");
  // Callers pass the bare label. The expected value includes the "tls13 " prefix that
  // HkdfExpandLabel puts in front.
  EXPECT_EQ(ToHex(HkdfExpandLabel(Hash::SHA256, ks.ServerHandshakeTrafficSecret(), "finished", {}, 32)),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");
}

TEST(UtlsKeySchedule, FinishedKeyUpdateAndExporterAreDistinct) {
  const Bytes secret(32, 7);
  Bytes next = NextTrafficSecret(Hash::SHA256, secret);
  // A key update is one more labelled expansion of the current secret, with an empty context and
  // the full hash length.
  EXPECT_EQ(next, HkdfExpandLabel(Hash::SHA256, secret, "traffic upd", {}, 32));
  EXPECT_NE(next, secret);
  Bytes th = Digest(Hash::SHA384, {});
  // With SHA-384 both the base key and the result are 48 bytes, so a length fixed at 32 would show
  // up here.
  EXPECT_EQ(FinishedVerifyData(Hash::SHA384, Bytes(48, 1), th).size(), 48u);
  // The exporter returns exactly the number of bytes asked for, here fewer than one hash, and a
  // different label must give unrelated output.
  Bytes a = ExportKeyingMaterial13(Hash::SHA256, secret, "EXPORTER-test", {}, 20);
  Bytes b = ExportKeyingMaterial13(Hash::SHA256, secret, "EXPORTER-other", {}, 20);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

// After a HelloRetryRequest, TLS 1.3 replaces the first ClientHello in the transcript by a made-up
// message of type 254 whose body is the hash of that hello. The header {254, 0, 0, 32} is the type
// and a three-byte length of 32 for SHA-256.
TEST(UtlsKeySchedule, TranscriptMessageHash) {
  Transcript t;
  const Bytes hello = {1, 0, 0, 2, 0xaa, 0xbb};
  t.Write(hello);
  Bytes h = Digest(Hash::SHA256, hello);
  t.ReplaceWithMessageHash();
  Bytes expected = {254, 0, 0, 32};
  expected.insert(expected.end(), h.begin(), h.end());
  EXPECT_EQ(t.Data(), expected);
  // The running hash must be restarted over the replacement as well; changing the stored bytes
  // alone would leave the old hello in Sum.
  EXPECT_EQ(t.Sum(), Digest(Hash::SHA256, expected));
}

TEST(UtlsKeySchedule, Tls12Prf) {
  // 100 bytes need four HMAC-SHA256 blocks, 3 * 32 plus 4 bytes of the last, so the test covers
  // both chaining and cutting off.
  Bytes out = PRF12(Hash::SHA256, Hex("9bbe436ba940f017b17652849a71db35"), "test label",
                    Hex("a0ba9f936cda311827a6f796ffd5198c"), 100);
  EXPECT_EQ(ToHex(out),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f70"
            "77def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
}

// Each side combines its own private key with the other's public value, and both must reach one
// secret. The hybrid group is tested separately, since there the two sides do different work.
TEST(UtlsKeySchedule, KeyExchangeAgreesForEveryGroup) {
  for (uint16_t g : {kGroupX25519, kGroupP256, kGroupP384, kGroupP521}) {
    auto a = GenerateKeyExchange(g);
    auto b = GenerateKeyExchange(g);
    ASSERT_TRUE(a && b) << g;
    auto s1 = (*a)->Agree((*b)->Public());
    auto s2 = (*b)->Agree((*a)->Public());
    ASSERT_TRUE(s1 && s2) << g;
    EXPECT_EQ(*s1, *s2) << g;
    // A public value one byte short must be refused, not padded or read past its end.
    Bytes bad = (*b)->Public();
    bad.pop_back();
    EXPECT_FALSE((*a)->Agree(bad)) << g;
  }
}

// The hello builder keeps key shares as raw public and private bytes, and the engine turns them
// back into a key exchange. The reloaded object must report the same public value, because that is
// what went out in the hello.
TEST(UtlsKeySchedule, SharesInTheHelloFormAgree) {
  for (uint16_t g : {kGroupX25519, kGroupP256, kGroupP384, kGroupP521, kGroupX25519MLKEM768}) {
    auto share = NewKeySharePrivate(g);
    ASSERT_TRUE(share) << g;
    auto kx = KeyExchangeFromPrivate(g, share->Public, share->Private);
    ASSERT_TRUE(kx) << g << ": " << kx.error().Message();
    EXPECT_EQ((*kx)->Public(), share->Public) << g;
    if (g == kGroupX25519MLKEM768) {
      // In the hybrid group the server does not answer with an ordinary public key. It
      // encapsulates a secret to the client's share, and Agree on the client has to recover that
      // same secret from the server's reply.
      auto server = tls::X25519MLKEM768Encapsulate(share->Public);
      ASSERT_TRUE(server);
      auto secret = (*kx)->Agree(server->share);
      ASSERT_TRUE(secret);
      EXPECT_EQ(*secret, server->sharedSecret);
      continue;
    }
    auto peer = GenerateKeyExchange(g);
    ASSERT_TRUE(peer);
    auto a = (*kx)->Agree((*peer)->Public());
    auto b = (*peer)->Agree(share->Public);
    ASSERT_TRUE(a && b) << g;
    EXPECT_EQ(*a, *b) << g;
  }
  // The builder's own shares load the same way.
  HelloFingerprint fp;
  ASSERT_TRUE(GetFingerprint("firefox", fp));
  auto st = BuildHandshakeState(fp, HelloParams{"example.test", {}, 0x0304});
  ASSERT_TRUE(st) << st.error().Message();
  // Without this check a hello with no shares would skip the loop and pass.
  ASSERT_FALSE(st->KeyShares.empty());
  for (const auto& k : st->KeyShares) {
    auto kx = KeyExchangeFromPrivate(k.Group, k.Public, k.Private);
    ASSERT_TRUE(kx) << k.Group << ": " << kx.error().Message();
    EXPECT_EQ((*kx)->Public(), k.Public) << k.Group;
  }
}

// The version is needed beside the suite because it selects the record format: 0x0304 hides the
// content type inside the encryption, 0x0303 leaves it in the header.
struct SuiteCase {
  uint16_t version;
  uint16_t suite;
};

class UtlsRecord : public ::testing::TestWithParam<SuiteCase> {};

// The key and IV bytes are fixed, so two ciphers made for the same case match each other and both
// begin at sequence number 0. A sealer and an opener made this way stay in step as long as records
// are opened in the order they were sealed.
std::unique_ptr<RecordCipher> MakeCipher(const SuiteCase& c) {
  const CipherSuite* s = LookupCipherSuite(c.suite);
  // EXPECT is used because the ASSERT macros work only in functions that return void.
  EXPECT_NE(s, nullptr);
  Bytes key(s->KeyLen, 0x11), iv(s->IVLen, 0x22);
  auto r = RecordCipher::New(c.version, *s, key, iv);
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Parses with the TLS 1.2 limit, the larger of the two, so that one helper serves both versions.
// The result holds an optional, which is empty while the header is incomplete; hence the double
// dereference.
RecordHeader HeaderOf(const Bytes& rec) {
  auto h = ParseRecordHeader(rec, kMaxCiphertext12);
  EXPECT_TRUE(h && *h);
  return **h;
}

TEST_P(UtlsRecord, RoundTripsAndDetectsTampering) {
  auto sealer = MakeCipher(GetParam());
  auto opener = MakeCipher(GetParam());
  const bool tls13 = GetParam().version == 0x0304;
  // The sizes include an empty record and the largest one allowed. The same pair of ciphers is
  // used throughout, so the sequence numbers advance together from one size to the next.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, kMaxPlaintext}) {
    Bytes payload(n, static_cast<uint8_t>(n));
    // Padding is requested only for TLS 1.3; AEAD records of TLS 1.2 have no room for it.
    auto rec = sealer->Seal(ContentType::ApplicationData, payload, tls13 ? 5 : 0);
    ASSERT_TRUE(rec);
    auto h = HeaderOf(*rec);
    EXPECT_EQ(h.Type, ContentType::ApplicationData);
    // The length field does not count the five header bytes.
    EXPECT_EQ(h.Length + kRecordHeaderSize, rec->size());
    auto opened = opener->Open(h, ByteView(*rec).subspan(kRecordHeaderSize));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->Type, ContentType::ApplicationData);
    EXPECT_EQ(opened->Data, payload);
  }
  // TLS 1.3 hides the type inside; TLS 1.2 keeps it on the record.
  auto alert = sealer->Seal(ContentType::Alert, Bytes{1, 0});
  ASSERT_TRUE(alert);
  EXPECT_EQ(HeaderOf(*alert).Type, tls13 ? ContentType::ApplicationData : ContentType::Alert);
  auto opened = opener->Open(HeaderOf(*alert), ByteView(*alert).subspan(kRecordHeaderSize));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Type, ContentType::Alert);

  // One flipped bit anywhere after the header, or a replay, fails.
  auto rec = MakeCipher(GetParam())->Seal(ContentType::ApplicationData, Bytes(64, 9));
  ASSERT_TRUE(rec);
  // The positions are the first byte after the header, one in the middle and the last one. A new
  // opener is made for each, so a refusal comes from the changed bit and not from a sequence
  // number that has moved on.
  for (size_t at : {kRecordHeaderSize, rec->size() / 2, rec->size() - 1}) {
    Bytes bad = *rec;
    bad[at] ^= 1;
    auto o = MakeCipher(GetParam());
    auto r = o->Open(HeaderOf(bad), ByteView(bad).subspan(kRecordHeaderSize));
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().Message(), "tls: bad record MAC");
  }
  auto fresh = MakeCipher(GetParam());
  EXPECT_TRUE(fresh->Open(HeaderOf(*rec), ByteView(*rec).subspan(kRecordHeaderSize)));
  // The first success moved the opener to sequence 1, which changes the nonce, so the same bytes
  // no longer authenticate.
  EXPECT_FALSE(fresh->Open(HeaderOf(*rec), ByteView(*rec).subspan(kRecordHeaderSize))) << "a replay must not open";
  // One byte over 2^14 is refused by the sealer rather than split; dividing data into records is
  // left to the caller.
  EXPECT_FALSE(sealer->Seal(ContentType::ApplicationData, Bytes(kMaxPlaintext + 1, 0)));
}

// Each version runs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. TLS 1.2 needs all of them
// because its GCM records carry part of the nonce on the wire, while its ChaCha20 records do not.
INSTANTIATE_TEST_SUITE_P(Suites, UtlsRecord,
                         ::testing::Values(SuiteCase{0x0304, TLS_AES_128_GCM_SHA256},
                                           SuiteCase{0x0304, TLS_AES_256_GCM_SHA384},
                                           SuiteCase{0x0304, TLS_CHACHA20_POLY1305_SHA256},
                                           SuiteCase{0x0303, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
                                           SuiteCase{0x0303, TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
                                           SuiteCase{0x0303, TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256}));

TEST(UtlsRecordLayer, HeaderLimitsAndPlainRecords) {
  // Lengths are tested on both sides of each limit: 0x4001 is 16385, one over the plaintext limit,
  // 0x4100 is 16640, the TLS 1.3 maximum of 2^14 + 256, and 0x4101 is one more. A header of only
  // three bytes is no error but an empty optional, telling the caller to read on.
  struct Case {
    Bytes header;
    size_t max;
    bool complete;
    const char* error;
  } cases[] = {
      {{22, 3, 1, 0, 5}, kMaxPlaintext, true, nullptr},
      {{22, 3, 3}, kMaxPlaintext, false, nullptr},
      {{23, 3, 3, 0x40, 0x01}, kMaxPlaintext, false, "tls: oversized record received"},
      {{23, 3, 3, 0x41, 0x00}, kMaxCiphertext13, true, nullptr},
      {{23, 3, 3, 0x41, 0x01}, kMaxCiphertext13, false, "tls: oversized record received"},
      {{24, 3, 3, 0, 1}, kMaxPlaintext, false, "tls: unexpected record type"},
      {{22, 2, 0, 0, 1}, kMaxPlaintext, false, "tls: unexpected record version"},
  };
  for (const auto& c : cases) {
    auto h = ParseRecordHeader(c.header, c.max);
    if (c.error) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
    } else {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->has_value(), c.complete);
    }
  }
  // 16394 bytes do not fit in one record, so PlainRecords makes two, of 16384 and 10 bytes. With
  // two headers of five bytes the total is 16404.
  Bytes big(kMaxPlaintext + 10, 1);
  Bytes recs = PlainRecords(ContentType::Handshake, 0x0301, big);
  EXPECT_EQ(recs.size(), big.size() + 2 * kRecordHeaderSize);
  // Bytes 3 and 4 are the big-endian length of the first record, which must be full before a
  // second one starts.
  EXPECT_EQ(recs[3] << 8 | recs[4], static_cast<int>(kMaxPlaintext));
  EXPECT_EQ(RemoteAlertError(kAlertHandshakeFailure).Message(), "remote error: tls: handshake failure");
  EXPECT_TRUE(RemoteAlertError(kAlertHandshakeFailure).Is(ErrRemoteAlert()));
  // An error with the very same text does not count as a remote alert, so callers have to test
  // with Is and not compare messages.
  EXPECT_FALSE(errorf("remote error: tls: handshake failure").Is(ErrRemoteAlert()));
}

TEST(UtlsRecordLayer, Tls13InnerPlaintextRules) {
  const CipherSuite* s = LookupCipherSuite(TLS_AES_128_GCM_SHA256);
  Bytes key(16, 1), iv(12, 2);
  // All padding, no content type: refused.
  auto sealer = RecordCipher::New(0x0304, *s, key, iv);
  auto opener = RecordCipher::New(0x0304, *s, key, iv);
  ASSERT_TRUE(sealer && opener);
  auto rec = (*sealer)->Seal(ContentType::Handshake, Bytes{1, 2, 3}, 100);
  ASSERT_TRUE(rec);
  // 5 header + 3 data + 1 content type + 100 padding + 16 tag = 125 bytes. The type byte and the
  // padding are encrypted with the data, and the opener has to strip both.
  EXPECT_EQ(rec->size(), kRecordHeaderSize + 3 + 1 + 100 + 16);
  auto o = (*opener)->Open(HeaderOf(*rec), ByteView(*rec).subspan(kRecordHeaderSize));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Type, ContentType::Handshake);
  EXPECT_EQ(o->Data, (Bytes{1, 2, 3}));
  // A TLS 1.3 record must travel as application_data.
  Bytes wrongType = *rec;
  wrongType[0] = 22;
  EXPECT_FALSE((*opener)->Open(HeaderOf(wrongType), ByteView(wrongType).subspan(kRecordHeaderSize)));
}

// ---- CBC records ----

constexpr uint16_t kCbcSuites[] = {TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,    TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,
                                   TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,      TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,
                                   TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256, TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256};

// The helpers give two independent ways to make a record: Cipher() uses the engine's sealer, and
// ByHand builds one from the library's HMAC and AES-CBC. ByHand confirms that the engine agrees
// with another implementation, and it can produce malformed records that the sealer would not.
class UtlsCbcRecord : public ::testing::TestWithParam<uint16_t> {
 protected:
  const CipherSuite& Suite() const { return *LookupCipherSuite(GetParam()); }
  Bytes Key() const { return Bytes(Suite().KeyLen, 0x31); }
  Bytes MacKey() const { return Bytes(Suite().MacLen, 0x42); }
  // Every call returns a new cipher at sequence 0 with the same keys. The IV argument is empty
  // because each CBC record brings its own.
  std::unique_ptr<RecordCipher> Cipher() const {
    auto r = RecordCipher::New(0x0303, Suite(), Key(), {}, MacKey());
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }

  // A record built here with the library's HMAC and AES-CBC: data || MAC
  // (with one bit flipped when asked) || padding, which must fill whole blocks.
  Bytes ByHand(ContentType type, const Bytes& data, const Bytes& padding, bool flipMac = false,
               uint64_t seq = 0) const {
    const CipherSuite& s = Suite();
    Bytes in(8);
    // The MAC input starts with the sequence number in eight bytes, most significant first, so
    // sequence 1 sets only the last of them.
    for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    // Type, version and the length of the plain data follow, although the length is not that of
    // the record on the wire. The number is bound into the MAC without being sent, which is how a
    // record at the wrong position is detected.
    in.insert(in.end(), {static_cast<uint8_t>(type), 3, 3, static_cast<uint8_t>(data.size() >> 8),
                         static_cast<uint8_t>(data.size())});
    in.insert(in.end(), data.begin(), data.end());
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int macLen = 0;
    const Bytes macKey = MacKey();
    // A MAC length of 20 means HMAC-SHA1; the other CBC suites here use HMAC-SHA256 with 32 bytes.
    HMAC(s.MacLen == 20 ? EVP_sha1() : EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()), in.data(),
         in.size(), mac.data(), &macLen);
    mac.resize(macLen);
    // The bit is flipped before encryption, so the record decrypts with valid padding and only the
    // MAC is wrong.
    if (flipMac) mac[3] ^= 1;
    Bytes plain = data;
    plain.insert(plain.end(), mac.begin(), mac.end());
    plain.insert(plain.end(), padding.begin(), padding.end());
    // The caller chooses padding that completes the last block. The encryption below runs without
    // library padding and would leave out a partial block.
    EXPECT_EQ(plain.size() % 16, 0u);
    Bytes body(16, 0x07);  // the IV
    body.resize(16 + plain.size());
    const Bytes key = Key();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The IV is read from the front of body and the ciphertext written behind it. The buffer was
    // resized before these pointers were taken, so they stay valid.
    EVP_EncryptInit_ex(ctx, s.KeyLen == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr, key.data(),
                       body.data());
    // TLS padding is already part of plain. With the library's own padding on, an extra block
    // would be due at the end; with it off no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, body.data() + 16, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    Bytes rec = {static_cast<uint8_t>(type), 3, 3, static_cast<uint8_t>(body.size() >> 8),
                 static_cast<uint8_t>(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
  }

  // Opens with a new cipher, so the record must have been made for sequence 0. A header that does
  // not parse gives its own message, which cannot be mistaken for the record error the tests look
  // for.
  Result<OpenedRecord> OpenFresh(const Bytes& rec) const {
    auto h = ParseRecordHeader(rec, kMaxCiphertext12);
    if (!h || !*h) return Error::New("no header");
    return Cipher()->Open(**h, ByteView(rec).subspan(kRecordHeaderSize));
  }
};

// TLS padding of length n is n + 1 bytes, all with the value n, the last being the length byte: n
// = 0 gives {0} and n = 3 gives {3, 3, 3, 3}.
Bytes Padding(size_t n) { return Bytes(n + 1, static_cast<uint8_t>(n)); }

TEST_P(UtlsCbcRecord, RoundTripsUpToTheMaximumSize) {
  auto sealer = Cipher();
  auto opener = Cipher();
  const size_t mac = Suite().MacLen;
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1000}, kMaxPlaintext}) {
    // The two values ask for the least and the most padding. The sealer still has to end on a
    // block boundary, so the amount it really adds is a range.
    for (size_t padding : {size_t{0}, size_t{255}}) {
      Bytes payload(n, static_cast<uint8_t>(n + padding));
      auto rec = sealer->Seal(ContentType::ApplicationData, payload, padding);
      ASSERT_TRUE(rec);
      auto h = HeaderOf(*rec);
      EXPECT_EQ(h.Length + kRecordHeaderSize, rec->size());
      EXPECT_EQ(h.Length % 16, 0u);
      EXPECT_LE(h.Length, kMaxCiphertext12);
      // IV, payload, MAC, then 1..256 bytes of padding.
      const size_t padded = h.Length - 16 - n - mac;
      EXPECT_GE(padded, padding == 255 ? 241u : 1u) << n;
      EXPECT_LE(padded, 256u) << n;
      auto opened = opener->Open(h, ByteView(*rec).subspan(kRecordHeaderSize));
      ASSERT_TRUE(opened) << n << ": " << opened.error().Message();
      EXPECT_EQ(opened->Type, ContentType::ApplicationData);
      EXPECT_EQ(opened->Data, payload);
    }
  }
  // The type stays on the record and is under the MAC; each record has its
  // own IV.
  auto a = sealer->Seal(ContentType::Alert, Bytes{1, 0});
  auto b = sealer->Seal(ContentType::Alert, Bytes{1, 0});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(HeaderOf(*a).Type, ContentType::Alert);
  // Bytes 5 to 20 are the IV. Two records with equal content must still differ there.
  EXPECT_NE(Bytes(a->begin() + 5, a->begin() + 21), Bytes(b->begin() + 5, b->begin() + 21));
  // Record a is the next one the opener expects after the loop, so it opens with the same cipher.
  auto opened = opener->Open(HeaderOf(*a), ByteView(*a).subspan(kRecordHeaderSize));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Type, ContentType::Alert);
  EXPECT_FALSE(sealer->Seal(ContentType::ApplicationData, Bytes(kMaxPlaintext + 1, 0)));
}

TEST_P(UtlsCbcRecord, EveryPaddingLengthOpensAndBadPaddingIsABadMac) {
  const size_t mac = Suite().MacLen;
  for (size_t p = 0; p < 256; ++p) {
    // Picks the smallest n from 40 up that makes data, MAC and padding fill whole blocks. With a
    // 20-byte MAC and p = 0, 40 + 20 + 1 = 61 is 3 short of 64, so n = 43. The outer remainder
    // keeps n at 40 when nothing is missing.
    const size_t n = 40 + (16 - (40 + mac + p + 1) % 16) % 16;
    Bytes data(n, static_cast<uint8_t>(p));
    // The sealer pads to exactly p here.
    auto rec = Cipher()->Seal(ContentType::ApplicationData, data, p);
    ASSERT_TRUE(rec);
    // For that example the record is 5 + 16 + 43 + 20 + 1 = 85 bytes. The exact size shows that no
    // extra block of padding was added.
    EXPECT_EQ(rec->size(), kRecordHeaderSize + 16 + n + mac + p + 1) << p;
    auto opened = OpenFresh(*rec);
    ASSERT_TRUE(opened) << p << ": " << opened.error().Message();
    EXPECT_EQ(opened->Data, data);

    // The same data sealed by hand must open too, so the opener is not merely consistent with its
    // own sealer.
    auto good = OpenFresh(ByHand(ContentType::ApplicationData, data, Padding(p)));
    ASSERT_TRUE(good) << p << ": " << good.error().Message();
    EXPECT_EQ(good->Data, data);
    Bytes badPadding = Padding(p);
    // Changes the padding byte furthest from the end. When p is 0 this is the length byte itself,
    // which then claims 16 bytes of padding before it.
    badPadding[0] ^= 0x10;
    // A wrong MAC under good padding and good MAC under wrong padding must give the same message
    // for every padding length.
    Bytes records[] = {ByHand(ContentType::ApplicationData, data, Padding(p), true),
                       ByHand(ContentType::ApplicationData, data, badPadding)};
    for (const auto& r : records) {
      auto bad = OpenFresh(r);
      ASSERT_FALSE(bad) << p;
      EXPECT_EQ(bad.error().Message(), "tls: bad record MAC") << p;
    }
  }
}

TEST_P(UtlsCbcRecord, TamperedRecordsGiveOneError) {
  const size_t mac = Suite().MacLen;
  // With a 20-byte MAC the data is 32 bytes and with a 32-byte MAC it is 20; adding the 12 padding
  // bytes gives 64 either way. The whole record is then 5 + 16 + 64 = 85 bytes.
  const Bytes data(64 - mac - 12, 0x5a);  // four blocks with 11 bytes of padding
  const Bytes good = ByHand(ContentType::ApplicationData, data, Padding(11));
  ASSERT_TRUE(OpenFresh(good));
  // Shortens the record and writes the new length into the header, so that the header still fits
  // and the refusal comes from opening the contents.
  auto cut = [&](size_t drop) {
    Bytes r(good.begin(), good.end() - static_cast<std::ptrdiff_t>(drop));
    r[3] = static_cast<uint8_t>((r.size() - 5) >> 8);
    r[4] = static_cast<uint8_t>(r.size() - 5);
    return r;
  };
  auto flip = [&](size_t at) {
    Bytes r = good;
    r[at] ^= 0x01;
    return r;
  };
  Bytes wrongType = good;
  wrongType[0] = static_cast<uint8_t>(ContentType::Handshake);
  // The padding length byte says more than the record holds.
  Bytes tooLong = ByHand(ContentType::ApplicationData, data, Bytes(12, 200));
  // Consistent padding that reaches into the MAC.
  Bytes intoMac = ByHand(ContentType::ApplicationData, {}, Bytes(64 - mac, static_cast<uint8_t>(64 - mac)));
  // Twelve bytes of 200 claim 201 bytes of padding in a plaintext of 64. The case without room for
  // the MAC is off by one: with a 20-byte MAC there are 44 padding bytes of value 44, which claim
  // 45 and leave 19 bytes.
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"mac", ByHand(ContentType::ApplicationData, data, Padding(11), true)},
      {"padding", flip(good.size() - 17)},  // the previous block's byte flips a padding byte
      {"last byte", flip(good.size() - 1)},
      {"iv", flip(kRecordHeaderSize)},
      {"type", wrongType},
      {"length not in blocks", cut(1)},
      {"one block less", cut(16)},
      {"only the iv", cut(good.size() - kRecordHeaderSize - 16)},
      {"padding longer than the record", tooLong},
      {"no room for the mac", intoMac},
      {"other sequence number", ByHand(ContentType::ApplicationData, data, Padding(11), false, 1)},
  };
  for (const auto& c : cases) {
    auto r = OpenFresh(c.record);
    ASSERT_FALSE(r) << c.name;
    // Whatever was changed, the caller learns only that the record did not verify, so the cases
    // cannot be told apart by message.
    EXPECT_EQ(r.error().Message(), "tls: bad record MAC") << c.name;
  }
  // A replay does not open either.
  auto once = Cipher();
  EXPECT_TRUE(once->Open(HeaderOf(good), ByteView(good).subspan(kRecordHeaderSize)));
  EXPECT_FALSE(once->Open(HeaderOf(good), ByteView(good).subspan(kRecordHeaderSize)));
  // Authentic but over 2^14 bytes of data.
  const size_t big = kMaxPlaintext + 16;
  // 16400 bytes of data and a 20-byte MAC are 4 past a block boundary, so Padding(15 - 4) adds 12
  // bytes and reaches 16432, a multiple of 16.
  Bytes over = ByHand(ContentType::ApplicationData, Bytes(big, 1), Padding(15 - (big + mac) % 16));
  auto r = OpenFresh(over);
  ASSERT_FALSE(r);
  // The MAC is correct here, so the error has to come from the size check on the decrypted data.
  // The header limit alone does not catch this record, since it leaves room for the IV, MAC and
  // padding.
  EXPECT_EQ(r.error().Message(), "tls: oversized record received");
}

// Together the six suites cover both AES key sizes and both MAC lengths.
INSTANTIATE_TEST_SUITE_P(Suites, UtlsCbcRecord, ::testing::ValuesIn(kCbcSuites));

TEST(UtlsCbcRecordLayer, KeysAndSuites) {
  for (uint16_t id : kCbcSuites) {
    const CipherSuite* s = LookupCipherSuite(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_FALSE(s->TLS13);
    EXPECT_EQ(s->Hash, Hash::SHA256);
    EXPECT_EQ(s->IVLen, 0u);
    // MAC keys come first in the key block, and there are no IVs.
    const Bytes master(48, 3), cr(32, 4), sr(32, 5);
    KeyBlock12 kb = DeriveKeyBlock12(*s, master, cr, sr);
    // In the key expansion the server random comes first, the reverse of the order in which
    // DeriveKeyBlock12 takes the two values.
    Bytes seed = sr;
    seed.insert(seed.end(), cr.begin(), cr.end());
    // Two MAC keys and two cipher keys: for AES-128 with SHA-1 that is 2 * 20 + 2 * 16 = 72 bytes.
    Bytes block = PRF12(Hash::SHA256, master, "key expansion", seed, 2 * s->MacLen + 2 * s->KeyLen);
    // Checking the first and the last part of the block is enough to fix the layout: the client's
    // MAC key opens it, and with no IVs behind them the server's cipher key ends it.
    EXPECT_EQ(kb.ClientMAC, Bytes(block.begin(), block.begin() + s->MacLen));
    EXPECT_EQ(kb.ServerKey, Bytes(block.end() - s->KeyLen, block.end()));
    EXPECT_TRUE(kb.ClientIV.empty() && kb.ServerIV.empty());
    // A CBC suite without a MAC key is refused, and so is a CBC suite under TLS 1.3, which has
    // AEAD suites only.
    EXPECT_FALSE(RecordCipher::New(0x0303, *s, kb.ClientKey, {}, {}));
    EXPECT_FALSE(RecordCipher::New(0x0304, *s, kb.ClientKey, {}, kb.ClientMAC));
    EXPECT_TRUE(RecordCipher::New(0x0303, *s, kb.ClientKey, {}, kb.ClientMAC));
  }
  // Nothing that the engine leaves out on purpose.
  for (uint16_t id : {0x0005, 0x0004, 0x000a, 0x002f, 0x0035, 0x003c, 0x0033, 0x0039, 0xc007})
    EXPECT_EQ(LookupCipherSuite(id), nullptr) << id;
}

// ---- messages ----

Bytes Body(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A ServerHello body without its handshake header: version, a 32-byte random at offset 2, the
// session id, suite 0x1301, no compression and the extensions with their two-byte length. The
// session id length is a parameter so that a test can go over the limit of 32.
Bytes ServerHelloBody(const Bytes& extensions, size_t sidLen = 32) {
  Bytes b = {3, 3};
  b.insert(b.end(), 32, 0x42);
  b.push_back(static_cast<uint8_t>(sidLen));
  b.insert(b.end(), sidLen, 0x55);
  b.insert(b.end(), {0x13, 0x01, 0});
  b.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  b.push_back(static_cast<uint8_t>(extensions.size()));
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

TEST(UtlsMessages, ServerHello) {
  // The extension is 36 bytes long: two for group 29 (X25519), two for the key length and 32 of
  // key.
  Bytes keyShare = Body({{0, 51, 0, 36, 0, 29, 0, 32}, Bytes(32, 7)});
  Bytes versions = {0, 43, 0, 2, 3, 4};
  auto sh = ParseServerHello(ServerHelloBody(Body({versions, keyShare})));
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_EQ(sh->SupportedVersion, 0x0304);
  EXPECT_EQ(sh->KeyShareGroup, kGroupX25519);
  EXPECT_EQ(sh->KeyShareData, Bytes(32, 7));
  EXPECT_EQ(sh->CipherSuite, 0x1301);
  EXPECT_FALSE(sh->IsHelloRetryRequest);
  // The types are listed in the order they appeared in the message.
  EXPECT_EQ(sh->ExtensionTypes, (std::vector<uint16_t>{43, 51}));

  // A HelloRetryRequest: the special random, a group and a cookie.
  Bytes hrr = ServerHelloBody(Body({versions, {0, 51, 0, 2, 0, 23}, {0, 44, 0, 5, 0, 3, 1, 2, 3}}));
  // The fixed random value is what marks the message as a retry request; its type and layout are
  // those of an ordinary ServerHello.
  std::copy(kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end(), hrr.begin() + 2);
  auto r = ParseServerHello(hrr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsHelloRetryRequest);
  EXPECT_EQ(r->KeyShareGroup, kGroupP256);
  EXPECT_EQ(r->Cookie, (Bytes{1, 2, 3}));

  // TLS 1.2 without any extensions block.
  Bytes plain = ServerHelloBody({});
  // Dropping the final two bytes removes the empty extension length, so the message ends after the
  // compression byte as old servers may send it. The supported version then stays 0, meaning
  // absent.
  plain.resize(plain.size() - 2);
  auto p = ParseServerHello(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SupportedVersion, 0);
}

TEST(UtlsMessages, MalformedMessagesAreRefused) {
  Bytes versions = {0, 43, 0, 2, 3, 4};
  Bytes good = ServerHelloBody(versions);
  // In the duplicate case both extensions are well formed, so the repetition alone has to be
  // refused. The extension that is longer than its block announces nine bytes where two follow.
  struct Case {
    const char* name;
    Bytes body;
  } serverHellos[] = {
      {"empty", {}},
      {"truncated random", Bytes(good.begin(), good.begin() + 20)},
      {"session id over 32", ServerHelloBody(versions, 33)},
      {"extensions block longer than the message", Body({Bytes(good.begin(), good.end() - 6), {0, 7}, versions})},
      {"extension longer than its block", ServerHelloBody({0, 43, 0, 9, 3, 4})},
      {"supported_versions with trailing bytes", ServerHelloBody({0, 43, 0, 3, 3, 4, 0})},
      {"duplicate extension", ServerHelloBody(Body({versions, versions}))},
      {"key share overlong", ServerHelloBody({0, 51, 0, 6, 0, 29, 0, 9, 1, 2})},
      {"trailing bytes after extensions", Body({good, {0}})},
  };
  for (const auto& c : serverHellos) {
    auto r = ParseServerHello(c.body);
    EXPECT_FALSE(r) << c.name;
    // The message is read only when there is an error, so a case that wrongly parses is reported
    // without stopping the rest.
    if (!r) {
      EXPECT_EQ(r.error().Message(), "tls: invalid ServerHello message") << c.name;
    }
  }

  // The parsers return different types, so each is wrapped to give a plain yes or no. The flag
  // passed to the Certificate and CertificateRequest parsers selects the TLS 1.3 layout. Among the
  // values, a record size limit of 10 is under the minimum of 64, and KeyUpdate knows only 0 and
  // 1.
  struct Other {
    const char* name;
    std::function<bool(const Bytes&)> parse;
    Bytes body;
  } others[] = {
      {"EE overlong", [](const Bytes& b) { return ParseEncryptedExtensions(b).ok(); }, {0, 8, 0, 16, 0, 1}},
      {"EE ALPN two names", [](const Bytes& b) { return ParseEncryptedExtensions(b).ok(); },
       {0, 10, 0, 16, 0, 6, 0, 4, 1, 'a', 1, 'b'}},
      {"EE record size limit too small", [](const Bytes& b) { return ParseEncryptedExtensions(b).ok(); },
       {0, 6, 0, 28, 0, 2, 0, 10}},
      {"Certificate list overlong", [](const Bytes& b) { return ParseCertificate(b, true).ok(); },
       {0, 0, 0, 9, 0, 0, 2, 1, 2}},
      {"Certificate entry without extensions", [](const Bytes& b) { return ParseCertificate(b, true).ok(); },
       {0, 0, 0, 5, 0, 0, 2, 1, 2}},
      {"Certificate empty entry", [](const Bytes& b) { return ParseCertificate(b, false).ok(); },
       {0, 0, 3, 0, 0, 0}},
      {"CertificateVerify short", [](const Bytes& b) { return ParseCertificateVerify(b).ok(); }, {4, 3, 0, 5, 1}},
      {"CertificateVerify trailing", [](const Bytes& b) { return ParseCertificateVerify(b).ok(); },
       {4, 3, 0, 1, 1, 0}},
      {"ServerKeyExchange not named curve", [](const Bytes& b) { return ParseServerKeyExchange(b).ok(); },
       {1, 0, 29, 1, 4, 4, 3, 0, 1, 1}},
      {"ServerKeyExchange point overlong", [](const Bytes& b) { return ParseServerKeyExchange(b).ok(); },
       {3, 0, 29, 9, 4}},
      {"ServerHelloDone with body", [](const Bytes& b) { return ParseServerHelloDone(b).ok(); }, {0}},
      {"NewSessionTicket truncated", [](const Bytes& b) { return ParseNewSessionTicket13(b).ok(); },
       {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 5}},
      {"KeyUpdate bad value", [](const Bytes& b) { return ParseKeyUpdate(b).ok(); }, {2}},
      {"CertificateRequest without schemes", [](const Bytes& b) { return ParseCertificateRequest(b, true).ok(); },
       {0, 0, 0}},
  };
  for (const auto& c : others) EXPECT_FALSE(c.parse(c.body)) << c.name;
}

TEST(UtlsMessages, WellFormedMessages) {
  // The ALPN extension nests three lengths: 5 for the extension, 3 for the list and 2 for the name
  // "h2". An empty extension of type 0 follows, and the leading 13 counts both.
  const Bytes eeBody = {0, 13, 0, 16, 0, 5, 0, 3, 2, 'h', '2', 0, 0, 0, 0};
  auto ee = ParseEncryptedExtensions(eeBody);
  ASSERT_TRUE(ee) << ee.error().Message();
  EXPECT_TRUE(ee->HasALPN);
  EXPECT_EQ(ee->ALPNProtocol, "h2");

  // TLS 1.3 Certificate with an OCSP staple on the leaf.
  Bytes entryExt = {0, 5, 0, 6, 1, 0, 0, 2, 9, 9};
  Bytes entry = Body({{0, 0, 3, 1, 2, 3, 0, static_cast<uint8_t>(entryExt.size())}, entryExt});
  // The first zero is an empty request context and the next three bytes are the list length. In
  // TLS 1.3 each certificate in the list also carries its own extensions.
  Bytes cert = Body({{0, 0, 0, static_cast<uint8_t>(entry.size())}, entry});
  auto c = ParseCertificate(cert, true);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Certificates.size(), 1u);
  EXPECT_EQ(c->Certificates[0].Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(c->Certificates[0].OCSPStaple, (Bytes{9, 9}));

  // Curve type 3 (named curve), group 23, a two-byte point, scheme 0x0403 and a two-byte
  // signature. The point is no valid P-256 point; parsing does not judge that.
  const Bytes skeBody = {3, 0, 23, 2, 4, 1, 4, 3, 0, 2, 7, 7};
  auto ske = ParseServerKeyExchange(skeBody);
  ASSERT_TRUE(ske) << ske.error().Message();
  EXPECT_EQ(ske->Group, kGroupP256);
  // Params keeps the exact bytes from the curve type through the point, because the server's
  // signature covers them as sent.
  EXPECT_EQ(ske->Params, (Bytes{3, 0, 23, 2, 4, 1}));
  EXPECT_EQ(ske->SignatureScheme, 0x0403);

  HandshakeReader r;
  // Finished takes 4 + 32 bytes and KeyUpdate 4 + 1, 41 in all. Feeding 10 cuts the first message
  // in the middle, and the second feed delivers its rest along with the whole next one.
  Bytes two = Body({MarshalHandshake(kTypeFinished, Bytes(32, 1)), MarshalHandshake(kTypeKeyUpdate, Bytes{0})});
  r.Feed(ByteView(two).first(10));
  auto none = r.Next();
  // An incomplete message is a success with nothing in it, and Pending reports that bytes are
  // waiting. Only when both messages are taken does Pending turn false.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(r.Pending());
  r.Feed(ByteView(two).subspan(10));
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Type, kTypeFinished);
  EXPECT_EQ((*first)->Body.size(), 32u);
  auto second = r.Next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->Type, kTypeKeyUpdate);
  EXPECT_FALSE(r.Pending());

  HandshakeReader big;
  // The header alone announces 0x7fffff, or 8388607, bytes. The reader has to refuse at this point
  // instead of buffering up to that size.
  big.Feed(Bytes{kTypeCertificate, 0x7f, 0xff, 0xff});
  EXPECT_FALSE(big.Next()) << "a length over the cap fails before the bytes arrive";
}

// ---- a live connection against the TLS library's server in this process ----

// One TLS 1.3 server connection on a thread: reads "hello", asks for a key
// update, answers "world", reads "more" under the client's new key,
// answers "done" and sends close_notify.
class KeyUpdateServer {
 public:
  // leaf_ is signed with root_, which works because root_ is declared first and so is already
  // built.
  KeyUpdateServer() : root_(testsupport::MakeCert("Root", "", true, nullptr)),
                      leaf_(testsupport::MakeCert("localhost", "DNS:localhost", false, &root_)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 1);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address asked for port 0, so the system chose one and getsockname reported it.
    port_ = ntohs(a.sin_port);
    // The thread starts last, when the socket is already listening and the port known. A client
    // can therefore connect as soon as the constructor returns, even before accept runs.
    thread_ = std::thread([this] { Serve(); });
  }
  ~KeyUpdateServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    // Shutting the socket down wakes an accept that no client ever reached, so the join can
    // return. The descriptor is closed only after the thread has stopped using it.
    thread_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  const testsupport::MadeCert& Root() const { return root_; }
  std::string Log() const { return log_; }

 private:
  void Serve() {
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    // A client that goes silent makes the reads fail after ten seconds, so the thread ends and the
    // destructor is not left waiting.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, leaf_.cert.get());
    SSL_CTX_use_PrivateKey(ctx, leaf_.key.get());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    char buf[64];
    auto readExactly = [&](const char* want) {
      // One SSL_read returns data from a single record, so this expects the client to send each
      // word in one piece.
      int n = SSL_read(ssl, buf, sizeof buf);
      return n == static_cast<int>(strlen(want)) && std::string(buf, n) == want;
    };
    // The chain is the script of the conversation and stops at the first step that fails.
    // SSL_key_update only schedules the update; it goes out with the next write, ahead of "world".
    // Because it asks the peer to update too, "more" has to arrive under the client's new key.
    if (SSL_accept(ssl) == 1 && readExactly("hello") && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 &&
        SSL_write(ssl, "world", 5) == 5 && readExactly("more") && SSL_write(ssl, "done", 4) == 4) {
      log_ = "ok";
      // Sends close_notify, which the client must see as a proper end of stream.
      SSL_shutdown(ssl);
    } else {
      log_ = "failed";
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }

  testsupport::MadeCert root_, leaf_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string log_;
};

// Handshake is not called here, so the first Write has to carry it out.
awaitable<Result<std::string>> KeyUpdateExchange(uint16_t port, tls::CertPoolPtr roots) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = roots;
  HelloFingerprint fp;
  GetFingerprint("chrome", fp);
  auto c = UClient(*tcp, cfg, fp);
  if (!c) co_return c.error();
  UConnPtr u = *c;
  std::string got;
  std::vector<uint8_t> buf(64);
  // Each word is sent and its answer read before the next. The server's key update is met while
  // reading "world", so the engine must switch its receiving key there and its sending key before
  // "more".
  for (std::string_view out : {std::string_view("hello"), std::string_view("more")}) {
    auto w = co_await u->Write(testsupport::Bytes(out));
    if (!w) co_return w.error();
    auto r = co_await u->Read(buf);
    if (!r) co_return r.error();
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  // The third read must find close_notify. Data here is an error, and so is any failure other than
  // end of stream, such as a connection cut without notice.
  auto end = co_await u->Read(buf);
  u->Close();
  if (end) co_return errorf("data after close_notify");
  if (!end.error().Is(ErrEof())) co_return end.error();
  co_return got;
}

TEST(UtlsEngineLive, KeyUpdateBothWaysAndCloseNotify) {
  KeyUpdateServer server;
  auto roots = std::make_shared<tls::CertPool>();
  roots->AddCert(server.Root().parsed);
  auto f = testsupport::Start(KeyUpdateExchange(server.Port(), roots));
  auto r = testsupport::Get(f);
  ASSERT_TRUE(r) << r.error().Message();
  // The two answers joined, with no separator between them.
  EXPECT_EQ(*r, "worlddone");
}

// Returns the handshake's own status, with the deadline set by the caller's context at 200
// milliseconds.
awaitable<Status> HandshakeWithDeadline(StreamConnPtr conn) {
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = "localhost";
  HelloFingerprint fp;
  GetFingerprint("firefox", fp);
  auto c = UClient(conn, cfg, fp);
  if (!c) co_return c.error();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto st = co_await (*c)->Handshake(ctx);
  cancel(Error());
  co_return st;
}

TEST(UtlsEngineLive, SilentServerEndsAtTheCallersDeadline) {
  // The TCP connection itself is up, so only the missing ServerHello keeps the handshake waiting.
  auto pair = testsupport::MakeTcpPair();  // the server end never answers
  auto f = testsupport::Start(HandshakeWithDeadline(pair.client));
  auto st = testsupport::Get(f);
  ASSERT_FALSE(st);
  // The error must count as a timeout and not just as any failure, since callers may treat the two
  // differently.
  EXPECT_TRUE(st.error().Timeout()) << st.error().Message();
  pair.server->Close();
}

TEST(UtlsUConfig, CarriesSettingsAndWrapsOnlyPresentCallbacks) {
  tls::Config c;
  c.ServerName = "example.test";
  c.NextProtos = {"h2", "http/1.1"};
  c.InsecureSkipVerify = true;
  c.MinVersion = tls::VersionTLS12;
  c.MaxVersion = tls::VersionTLS13;
  c.SessionTicketsDisabled = true;
  c.RootCAs = std::make_shared<tls::CertPool>();
  auto leaf = testsupport::MakeCert("client", "", false, nullptr);
  tls::Certificate cert;
  // The source configuration holds parsed certificates, while the engine's form wants raw DER
  // strings; the check on Certificates below covers this conversion.
  cert.Chain = {leaf.parsed};
  cert.PrivateKey = tls::PrivateKey::Adopt(leaf.key.get());
  cert.Leaf = leaf.parsed;
  c.Certificates = {cert};

  auto u = UConfig(c);
  EXPECT_EQ(u->ServerName, "example.test");
  EXPECT_EQ(u->NextProtos, c.NextProtos);
  EXPECT_TRUE(u->InsecureSkipVerify);
  EXPECT_EQ(u->MinVersion, tls::VersionTLS12);
  EXPECT_EQ(u->MaxVersion, tls::VersionTLS13);
  EXPECT_TRUE(u->SessionTicketsDisabled);
  EXPECT_EQ(u->RootCAs, c.RootCAs) << "the pool is shared, not copied";
  ASSERT_EQ(u->Certificates.size(), 1u);
  EXPECT_EQ(u->Certificates[0].Certificate, std::vector<std::string>{leaf.parsed.Raw()});
  EXPECT_TRUE(u->Certificates[0].Leaf == leaf.parsed);
  // Callbacks that were not set must stay empty. A wrapper around nothing would look like a set
  // callback to code that tests for one.
  EXPECT_FALSE(u->GetClientCertificate);
  EXPECT_FALSE(u->VerifyConnection);
  EXPECT_FALSE(u->VerifyPeerCertificate);

  // A callback of c is called at call time, and its error passes through.
  auto calls = std::make_shared<int>(0);
  c.VerifyConnection = [calls](const tls::ConnectionState& st) -> Status {
    ++*calls;
    return st.ServerName == "bad" ? Status(Error::New("refused")) : Status{};
  };
  c.GetClientCertificate = [cert](const tls::CertificateRequestInfo&) -> Result<tls::CertificatePtr> {
    return std::make_shared<const tls::Certificate>(cert);
  };
  // Converted a second time, because u was made before the callbacks were set.
  auto w = UConfig(c);
  ASSERT_TRUE(w->VerifyConnection && w->GetClientCertificate);
  // This is the engine's own state type. The wrapper has to turn it into a tls::ConnectionState
  // with the server name intact, or the callback would not see "bad" and would not refuse.
  ConnectionState st;
  st.ServerName = "bad";
  auto v = w->VerifyConnection(st);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "refused");
  // Converting must not call the callback; the single call comes from the line above.
  EXPECT_EQ(*calls, 1);
  auto got = w->GetClientCertificate(CertificateRequestInfo{});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Certificate.size(), 1u);
}

TEST(UtlsEngineLive, ConstructorsNeedANameOrSkip) {
  auto pair = testsupport::MakeTcpPair();
  // With neither a server name nor InsecureSkipVerify there would be nothing to check the
  // certificate against, so the constructor itself refuses, before any handshake is asked for.
  auto c = Client(pair.client, std::make_shared<Config>());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  pair.client->Close();
  pair.server->Close();
}

}  // namespace
}  // namespace krav::component::utls
