// kcptun's byte layers and settings: the packet key, the ciphers against
// Crypto++, a packet captured from Debian's kcptun-client, Reed-Solomon
// recovery, Snappy framing, smux version 2 frames, the configuration's
// defaults and checks, and the client's round robin, expiry and scavenger
// (clock injected) against our own server.
#include "testing/openssl_at_exit.hpp"
#include "common/lanes.hpp"
#include "common/runtime.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "transport/kcptun/crypt.hpp"
#include "transport/kcptun/fec.hpp"
#include "transport/kcptun/kcp.hpp"
#include "transport/kcptun/kcptun.hpp"
#include "transport/kcptun/session.hpp"
#include "transport/kcptun/snappy_frame.hpp"
#include "transport/kcptun/twofish.hpp"
#include "transport/smux/frame.hpp"

#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <random>
#include <string>
#include <vector>

namespace krav::transport::kcptun::unit_test {
namespace {

using namespace krav::testsupport;

// Two digits make one byte. A single digit left over at the end is dropped, and std::stoi throws
// when a pair doesn't start with a hex digit.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lower case with two digits per byte, the form of the expected strings below, so that a failed
// comparison prints something readable.
std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Fixes the derivation from the configured key to the 32 bytes the ciphers are keyed with. If it
// changed, our two ends would still agree with each other but no longer with the peer.
TEST(KcptunKey, PacketKeyGoldens) {
  struct {
    std::string key, hex;
  } cases[] = {
      {"it's a secrect", "25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444"},
      {"interop key", "45feeccf906209f99a86080afdc0f5c812636ab0fc819ea0c23d2b5d16f57627"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(PacketKey(c.key)), c.hex) << c.key;
}

// Compares one block of encryption at a time under random keys; the fixed seed makes a failure
// repeatable. Encryption is enough to check, because CFB runs the block cipher forwards in both
// directions.
TEST(KcptunCrypt, TeaAndXteaMatchCryptopp) {
  std::mt19937 rng(7);
  for (int round = 0; round < 16; round++) {
    uint8_t key[16], in[8], ours[8], theirs[8];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : in) b = uint8_t(rng());
    // kcptun's TEA: 16 Feistel rounds, Crypto++ counts them as 8 cycles.
    CryptoPP::TEA::Encryption tea;
    // 16 is the key's length in bytes and 8 the number of cycles, the same unit as the 8 given to
    // TeaEncrypt below.
    tea.SetKeyWithRounds(key, 16, 8);
    tea.ProcessBlock(in, theirs);
    TeaEncrypt(key, 8, in, ours);
    EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "tea";
    CryptoPP::XTEA::Encryption xtea(key, 16);
    xtea.ProcessBlock(in, theirs);
    XteaEncrypt(key, in, ours);
    EXPECT_EQ(ToHex(ours), ToHex(theirs)) << "xtea";
  }
}

TEST(KcptunCrypt, TwofishMatchesCryptoppAndTheKnownAnswers) {
  // The algorithm's own vectors: zero key and block.
  uint8_t zero[32] = {}, out[16];
  // The array serves as key and as block; EncryptBlock takes 16 bytes of it, while the second
  // argument sets the key length, first 16 and then 32 bytes.
  Twofish(zero, 16).EncryptBlock(zero, out);
  EXPECT_EQ(ToHex(out), "9f589f5cf6122c32b6bfec2f2ae8c35a");
  Twofish(zero, 32).EncryptBlock(zero, out);
  EXPECT_EQ(ToHex(out), "57ff739d4dc92c1bd7fc01700cc8216f");
  std::mt19937 rng(9);
  // The random part runs with 32-byte keys, the size PacketKey yields.
  for (int round = 0; round < 32; round++) {
    uint8_t key[32], in[16], theirs[16];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : in) b = uint8_t(rng());
    CryptoPP::Twofish::Encryption tf(key, 32);
    tf.ProcessBlock(in, theirs);
    Twofish(key, 32).EncryptBlock(in, out);
    EXPECT_EQ(ToHex(out), ToHex(theirs));
  }
}

TEST(KcptunCrypt, EveryCipherRoundTripsAndChangesTheBytes) {
  auto pass = PacketKey("round trip");
  for (std::string name :
       {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea", "xtea", "xor"}) {
    auto b = NewBlockCrypt(name, pass);
    ASSERT_TRUE(b.ok()) << name << ": " << b.error().Message();
    // ok() alone doesn't prove there is a cipher: for "null" the call succeeds with an empty
    // pointer, as the end of this test shows.
    ASSERT_TRUE(*b) << name;
    // Odd lengths: the last partial block of CFB.
    for (size_t len : {20u, 37u, 1350u}) {
      std::vector<uint8_t> p(len);
      for (size_t i = 0; i < len; i++) p[i] = uint8_t(i * 31);
      auto c = p;
      (*b)->Encrypt(c);
      // A cipher that did nothing would pass the round trip as well, so the bytes must have
      // changed in between.
      EXPECT_NE(c, p) << name;
      (*b)->Decrypt(c);
      EXPECT_EQ(c, p) << name << " " << len;
    }
  }
  // "null" means no cipher at all: the result is ok and holds an empty pointer, which callers have
  // to test before they use it.
  auto null = NewBlockCrypt("null", pass);
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(*null);
}

// AES decryption takes its keystream from ECB passes: it matches OpenSSL's
// own CFB decryption at every length around a block and across a run.
TEST(KcptunCrypt, AesDecryptionMatchesOpensslCfb) {
  // Must equal the IV our cipher starts from. In CFB decryption it affects the first 16 bytes of
  // output alone, so a wrong value here would show up as a difference in the first block.
  static constexpr uint8_t kIv[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
  auto pass = PacketKey("ecb pass");
  struct Case {
    const char* crypt;
    const EVP_CIPHER* cfb;
    size_t keyLen;
  };
  for (const Case& c : {Case{"aes", EVP_aes_256_cfb128(), 32}, Case{"aes-128", EVP_aes_128_cfb128(), 16},
                        Case{"aes-192", EVP_aes_192_cfb128(), 24}}) {
    auto b = NewBlockCrypt(c.crypt, pass);
    ASSERT_TRUE(b.ok() && *b) << c.crypt;
    // Nothing, less than a block, both sides of one and two blocks, then longer runs: 2048 is 128
    // whole blocks, 2065 is 129 blocks and one byte, 5000 is 312 blocks and a half.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1350u, 2048u, 2065u, 5000u}) {
      std::vector<uint8_t> data(len);
      for (size_t i = 0; i < len; i++) data[i] = uint8_t(i * 7 + len);
      // EVP_DecryptUpdate may need room for up to a block more than its input, and the extra 16
      // bytes also give length 0 a real buffer. The resize below cuts them off before the
      // comparison.
      std::vector<uint8_t> want(len + 16);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0;
      // pass holds 32 bytes and OpenSSL takes as many as the cipher needs from the front: aes-128
      // uses the first 16, aes-192 the first 24.
      ASSERT_TRUE(EVP_DecryptInit_ex(ctx, c.cfb, nullptr, pass.data(), kIv));
      ASSERT_EQ(c.keyLen, size_t(EVP_CIPHER_CTX_key_length(ctx)));
      ASSERT_TRUE(EVP_DecryptUpdate(ctx, want.data(), &n, data.data(), int(len)));
      EVP_CIPHER_CTX_free(ctx);
      want.resize(len);
      (*b)->Decrypt(data);
      // The input is a plain pattern and not something we encrypted, so an error shared by our
      // encryption and decryption can't hide here.
      EXPECT_EQ(data, want) << c.crypt << " " << len;
    }
  }
}

// One packet kcptun-client sent with key "golden key" (crypt aes, FEC 10/3):
// the first segment of its first session, carrying the start of a Snappy
// stream.
TEST(KcptunPacket, CapturedFromThePeerOpensAndParses) {
  auto pkt = Hex(
      "d3d6fcb487374db96977970b7e000a129c11b376088dc5fb8da01b664b31e775ca0e4af9085be9b87a0f7be41d1b69f0a0cb47d320899cc6"
      "64dc1867463b3dbeb45c265b2ff2");
  ASSERT_EQ(pkt.size(), 70u);
  auto block = NewBlockCrypt("aes", PacketKey("golden key"));
  ASSERT_TRUE(block.ok());
  auto data = OpenPacket(block->get(), pkt);
  // The packet starts with a 16-byte nonce and a 4-byte CRC, and 70 - 20 leaves 50 bytes.
  ASSERT_EQ(data.size(), 50u) << "nonce and CRC checked";
  // FEC header: seqid 0, a data shard, then the size field.
  EXPECT_EQ(ToHex(data.first(6)), "00000000f100");
  // The size field is little-endian and counts its own two bytes but not the six before it: 50 - 6
  // = 44.
  EXPECT_EQ(size_t(data[6] | data[7] << 8), data.size() - 6);
  KcpSegment seg;
  size_t used = 0;
  ASSERT_TRUE(DecodeSegment(data.subspan(8), seg, used));
  // The segment fills the rest of the packet: 42 bytes, of which KCP's header takes 24 and the
  // data 18.
  EXPECT_EQ(used, data.size() - 8);
  EXPECT_EQ(seg.cmd, kCmdPush);
  EXPECT_EQ(seg.sn, 0u);
  // una acknowledges everything below it, so 0 means the client has received nothing yet.
  EXPECT_EQ(seg.una, 0u);
  ASSERT_GE(seg.data.size(), 10u);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(seg.data).first(10)), "ff060000734e61507059");  // sNaPpY

  // A flipped bit fails the checksum.
  auto bad = Hex(
      "d3d6fcb487374db96977970b7e000a129c11b376088dc5fb8da01b664b31e775ca0e4af9085be9b87a0f7be41d1b69f0a0cb47d320899cc6"
      "64dc1867463b3dbeb45c265b2ff3");
  // The last byte is f3 instead of f2. OpenPacket reports the failed check by returning an empty
  // span, so callers must test for that before reading a header.
  EXPECT_TRUE(OpenPacket(block->get(), bad).empty());
}

TEST(KcptunFec, RecoversLostDataShardsFromParity) {
  auto enc = FecEncoder::New(10, 3, 0);
  auto dec = FecDecoder::New(10, 3);
  ASSERT_TRUE(enc.ok() && dec.ok());
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 10; i++) {
    // The first 8 bytes are room for the 6-byte FEC header and the 2-byte size. Lengths run from
    // 38 to 191 bytes, so shards of a group differ in size and recovery has to restore the true
    // length too.
    std::vector<uint8_t> p(8 + 30 + size_t(i) * 17);
    for (size_t k = 8; k < p.size(); k++) p[k] = uint8_t(k * (i + 1));
    // Encode fills in the room at the front of p, so p is copied to sent after the call and not
    // before.
    auto parity = enc->Encode(p);
    sent.push_back(p);
    // Parity comes with the tenth data shard, which completes the group; until then there is
    // nothing to send besides the data.
    if (i < 9) EXPECT_TRUE(parity.empty());
    for (auto& q : parity) sent.push_back(q);
  }
  ASSERT_EQ(sent.size(), 13u);
  std::vector<std::vector<uint8_t>> recovered;
  // Shards 1, 4 and 7 are lost.
  for (size_t i = 0; i < sent.size(); i++) {
    if (i == 1 || i == 4 || i == 7) continue;
    // Seven data shards and three parity shards get through, exactly the ten that are needed, so
    // recovery can't happen before the last parity shard is in.
    for (auto& r : dec->Decode(sent[i])) recovered.push_back(r);
  }
  ASSERT_EQ(recovered.size(), 3u);
  // The recovered shards come in the order of their positions in the group.
  for (size_t k = 0; k < 3; k++) {
    const auto& want = sent[k == 0 ? 1 : k == 1 ? 4 : 7];
    // A recovered shard starts at the size field, without the 6-byte header. Shard 1 was 8 + 30 +
    // 17 = 55 bytes long, so its size reads 49.
    size_t sz = size_t(recovered[k][0] | recovered[k][1] << 8);
    ASSERT_EQ(sz, want.size() - 6);
    EXPECT_TRUE(std::equal(want.begin() + 6, want.end(), recovered[k].begin()));
  }
  EXPECT_EQ(dec->Recovered(), 3u);
  // Four losses of thirteen: nothing to recover, nothing made up.
  auto dec2 = FecDecoder::New(10, 3);
  size_t got = 0;
  // Shards 4 to 12 are fed in, nine in all, one short of the ten a group of 10/3 needs.
  for (size_t i = 0; i < sent.size(); i++)
    if (i > 3) got += dec2->Decode(sent[i]).size();
  EXPECT_EQ(got, 0u);
}

TEST(KcptunSnappy, FramesRoundTripAndBadChunksFail) {
  // The standard check value of CRC-32C, the checksum that Snappy framing is built on.
  EXPECT_EQ(Crc32c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("123456789"), 9)), 0xe3069283u);
  std::vector<uint8_t> data(200000);
  // Runs of 50 equal bytes alternate with 47 varied ones, so there is something to compress. A
  // Snappy chunk holds at most 65536 bytes of data, so 200000 bytes take at least four chunks.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i % 97 < 50 ? 'x' : i * 13);
  std::vector<uint8_t> framed;
  SnappyFrameEncode(data, true, framed);
  SnappyFrameDecoder dec;
  std::string out;
  // Fed in odd pieces: chunks cross the reads.
  for (size_t i = 0; i < framed.size(); i += 1000)
    ASSERT_TRUE(dec.Feed(std::span<const uint8_t>(framed).subspan(i, std::min<size_t>(1000, framed.size() - i)), out).ok());
  EXPECT_EQ(out, std::string(data.begin(), data.end()));

  // A chunk starts with a type byte and a three-byte little-endian length. The last row announces
  // 0x01ffff = 131071 bytes and has no body, so it must be refused from its header alone, without
  // waiting for more input.
  struct {
    std::string name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"no stream identifier", {0x01, 0x05, 0x00, 0x00, 0, 0, 0, 0, 'a'}, false},
      {"skippable chunk", {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x80, 2, 0, 0, 1, 2}, true},
      {"reserved unskippable chunk", {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x02, 1, 0, 0, 1}, false},
      {"bad checksum", {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x01, 5, 0, 0, 1, 2, 3, 4, 'a'}, false},
      {"chunk over the bound", {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x00, 0xff, 0xff, 0x01}, false},
  };
  for (const auto& c : cases) {
    // The decoder carries state from one Feed to the next, so a row needs a new one.
    SnappyFrameDecoder d;
    std::string o;
    EXPECT_EQ(d.Feed(c.bytes, o).ok(), c.ok) << c.name;
  }
}

TEST(KcptunSmux, VersionTwoFrames) {
  using namespace krav::transport::smux;
  // A header is version, command, two bytes of length and four of stream id, the numbers
  // little-endian: {2, 4, 8, 0, 1, 0, 0, 0} is version 2, an update with 8 bytes of payload, for
  // stream 1.
  struct {
    std::string name;
    std::vector<uint8_t> header;
    uint8_t version;
    bool ok;
  } cases[] = {
      {"v2 update", {2, 4, 8, 0, 1, 0, 0, 0}, 2, true},
      {"v2 update with 7 bytes", {2, 4, 7, 0, 1, 0, 0, 0}, 2, false},
      {"update in v1", {1, 4, 8, 0, 1, 0, 0, 0}, 1, false},
      {"v1 frame on a v2 session", {1, 2, 3, 0, 1, 0, 0, 0}, 2, false},
      {"v2 push", {2, 2, 3, 0, 1, 0, 0, 0}, 2, true},
      {"v2 unknown command", {2, 5, 0, 0, 1, 0, 0, 0}, 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSmux(c.header, c.version).ok(), c.ok) << c.name;
}

TEST(KcptunConfig, DefaultsPresetsAndChecks) {
  Config empty;
  empty.FillDefaults();
  EXPECT_EQ(empty.Crypt, "aes");
  EXPECT_EQ(empty.Mode, "fast");
  EXPECT_EQ(empty.NoDelay, 0);
  // This and the three values around it are what mode "fast" sets, not defaults of the single
  // fields.
  EXPECT_EQ(empty.Interval, 30);
  EXPECT_EQ(empty.Resend, 2);
  EXPECT_EQ(empty.NoCongestion, 1);
  EXPECT_EQ(empty.Conn, 1);
  EXPECT_EQ(empty.MTU, 1350);
  EXPECT_EQ(empty.SndWnd, 128);
  EXPECT_EQ(empty.RcvWnd, 512);
  EXPECT_EQ(empty.DataShard, 10);
  EXPECT_EQ(empty.ParityShard, 3);
  EXPECT_EQ(empty.SmuxVer, 1);
  EXPECT_EQ(empty.SmuxBuf, 4194304);
  EXPECT_EQ(empty.FrameSize, 8192);
  EXPECT_EQ(empty.StreamBuf, 2097152);
  EXPECT_EQ(empty.KeepAlive, 10);
  // Three times the default interval of 10 s. The rows below show that this is no plain factor: 20
  // still gives 30 s, while 40, which would outlast 30 s, gives 120 s.
  EXPECT_EQ(empty.Smux().KeepAliveTimeout, std::chrono::seconds(30));
  EXPECT_EQ(empty.ScavengeTTL, 600);
  EXPECT_EQ(empty.SockBuf, 4194304);

  struct {
    std::string name;
    Config in;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"keepalive 40", {.KeepAlive = 40},
       [](const Config& c) { EXPECT_EQ(c.Smux().KeepAliveTimeout, std::chrono::seconds(120)); }},
      {"keepalive 20", {.KeepAlive = 20},
       [](const Config& c) { EXPECT_EQ(c.Smux().KeepAliveTimeout, std::chrono::seconds(30)); }},
      {"smuxver 3", {.SmuxVer = 3}, [](const Config& c) { EXPECT_EQ(c.SmuxVer, 2); }},
      {"manual", {.Mode = "manual", .NoDelay = 1, .Resend = 5, .NoCongestion = 0},
       [](const Config& c) {
         EXPECT_EQ(c.NoDelay, 1);
         // The row leaves Interval unset, and manual mode fills that in with 50; the next row
         // shows that a value given is kept.
         EXPECT_EQ(c.Interval, 50);
         EXPECT_EQ(c.Resend, 5);
         EXPECT_EQ(c.NoCongestion, 0);
       }},
      {"manual interval", {.Mode = "manual", .Interval = 15}, [](const Config& c) { EXPECT_EQ(c.Interval, 15); }},
      {"fast3", {.Mode = "fast3", .Interval = 99},
       [](const Config& c) {
         EXPECT_EQ(c.NoDelay, 1);
         // The preset wins over the 99 in the row: outside manual mode these fields are not the
         // user's to set.
         EXPECT_EQ(c.Interval, 10);
       }},
  };
  for (auto& c : cases) {
    // The checks sit in lambdas that don't know their row, so the trace puts its name into the
    // failure message.
    SCOPED_TRACE(c.name);
    c.in.FillDefaults();
    c.check(c.in);
  }

  // An unknown cipher name is no error: the block is made as aes, and Crypt is rewritten to say
  // so. Both ends fall back alike, so a misspelt name still connects.
  Config unknown{.Key = "k", .Crypt = "rot13"};
  unknown.FillDefaults();
  auto b = unknown.NewBlock();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(unknown.Crypt, "aes");

  // Client and server must refuse the same settings with the same words. A negative conn is
  // refused and not treated as unset, while an unset one becomes 1.
  struct {
    Config in;
    std::string error;
  } bad[] = {
      {{}, "kcptun key is required"},
      {{.Key = "k", .Conn = 65536}, "kcptun conn must be between 1 and 65535, got 65536"},
      {{.Key = "k", .Conn = -1}, "kcptun conn must be between 1 and 65535, got -1"},
  };
  for (const auto& c : bad) {
    auto cl = NewClient(c.in);
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().Message(), c.error);
    auto sv = NewServer(c.in);
    ASSERT_FALSE(sv.ok());
    EXPECT_EQ(sv.error().Message(), c.error);
  }
  // The upper bound itself is allowed.
  EXPECT_TRUE(NewClient(Config{.Key = "k", .Conn = 65535}).ok());
}

// An echo server on a loopback port that runs as long as the object lives. The constructor throws
// because gtest's ASSERT macros return from the function, which a constructor doesn't permit.
struct LocalServer {
  LocalServer(const Config& c) {
    auto s = NewServer(c);
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    server = *s;
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    udp = *u;
    port = udp->LocalAddr()->GetAddrPort()->port;
    served = Start(server->Serve(udp, [](StreamConnPtr s) -> awaitable<void> { co_await EchoStream(s); }));
  }
  ~LocalServer() {
    // The close has to come first: it ends Serve, and the Get after it waits for that, so no
    // server task is left using the socket when the members go.
    udp->Close();
    (void)Get(served);
  }
  // Copies the port, so the function returned holds no pointer to this object. Each call binds a
  // new socket, which lets a test tell sessions apart by their local address.
  DialFunc Dial() {
    uint16_t p = port;
    return [p](ContextPtr) -> awaitable<Result<DialResult>> {
      auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      if (!u.ok()) co_return u.error();
      co_return DialResult{*u, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), p)};
    };
  }
  std::shared_ptr<Server> server;
  std::shared_ptr<net::socket::UdpConn> udp;
  uint16_t port = 0;
  std::future<Error> served;
};

// Returns the echo, or a text starting with "write: " or "read: " on failure, so one comparison
// covers both and prints the reason. The whole message is written before the first read, so it
// must fit the buffers on the way; the largest here is 300000 bytes.
awaitable<std::string> EchoOnce(StreamConnPtr s, std::string msg) {
  auto w = co_await s->Write(Bytes(msg));
  if (!w.ok()) co_return "write: " + w.error().Message();
  std::string got(msg.size(), '\0');
  size_t n = 0;
  while (n < got.size()) {
    auto r = co_await s->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()) + n, got.size() - n));
    if (!r.ok()) co_return "read: " + r.error().Message();
    n += *r;
  }
  co_return got;
}

TEST(KcptunClient, RoundRobinOverThreeSessions) {
  LocalServer server(Config{.Key = "rr"});
  auto client = NewClient(Config{.Key = "rr", .Conn = 3});
  ASSERT_TRUE(client.ok());
  std::vector<StreamConnPtr> streams;
  for (int i = 0; i < 4; i++) {
    auto s = Await((*client)->OpenStream(Context::Background(), server.Dial()));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(Await(EchoOnce(*s, "stream " + std::to_string(i))), "stream " + std::to_string(i));
    streams.push_back(*s);
    // Sessions are made as streams ask for them and not up front: the count goes 1, 2, 3 and stays
    // at 3 for the fourth stream.
    EXPECT_EQ((*client)->SessionsCreated(), uint64_t(std::min(i + 1, 3)));
  }
  // The fourth rides the first session: same local socket.
  EXPECT_EQ(streams[3]->LocalAddr()->String(), streams[0]->LocalAddr()->String());
  EXPECT_NE(streams[1]->LocalAddr()->String(), streams[0]->LocalAddr()->String());
  (*client)->Close();
}

// Notes the lane the dial runs on and passes the call on. As a function with parameters by value
// it owns them in its frame, which a capturing lambda coroutine would not.
awaitable<Result<DialResult>> DialNotingLane(DialFunc inner, std::shared_ptr<unsigned> lane, ContextPtr ctx) {
  *lane = runtime::LaneIndex();
  co_return co_await inner(std::move(ctx));
}

// Opens and echoes in one coroutine, so that both run on the lane it is spawned on.
awaitable<std::string> OpenAndEcho(std::shared_ptr<Client> client, DialFunc dial, std::string msg) {
  auto s = co_await client->OpenStream(Context::Background(), std::move(dial));
  if (!s.ok()) co_return "open: " + s.error().Message();
  co_return co_await EchoOnce(*s, msg);
}

// A session is dialled (its socket made) on the lane of the stream that
// opens it, so that stream's relay and the session's packets share a thread.
TEST(KcptunClient, SessionIsDialledOnTheOpeningStreamsLane) {
  // The lanes must be running before their number is asked for or work is spawned on one.
  runtime::Start();
  ASSERT_GE(runtime::LaneCount(), 2u);
  LocalServer server(Config{.Key = "lane"});
  // Two sessions, so that the second round has to dial again; with one it would reuse the first
  // session and its dial would never run.
  auto client = NewClient(Config{.Key = "lane", .Conn = 2});
  ASSERT_TRUE(client.ok());
  for (unsigned want : {1u, 0u}) {
    // ~0u is no lane's index, so a dial that never ran can't pass for one on the right lane.
    auto lane = std::make_shared<unsigned>(~0u);
    DialFunc inner = server.Dial();
    DialFunc dial = [inner, lane](ContextPtr ctx) { return DialNotingLane(inner, lane, std::move(ctx)); };
    // The test's own thread waits on this promise while the coroutine runs on the lane. It is
    // captured by reference, so the get below must finish before the round ends.
    std::promise<std::string> got;
    asio::co_spawn(runtime::LaneContext(want), OpenAndEcho(*client, dial, "on a lane"),
                   [&got](std::exception_ptr, std::string r) { got.set_value(std::move(r)); });
    EXPECT_EQ(got.get_future().get(), "on a lane");
    EXPECT_EQ(*lane, want);
  }
  // Off the lanes, a session still gets one.
  auto lane = std::make_shared<unsigned>(~0u);
  DialFunc inner = server.Dial();
  DialFunc dial = [inner, lane](ContextPtr ctx) { return DialNotingLane(inner, lane, std::move(ctx)); };
  (*client)->Close();
  auto c2 = NewClient(Config{.Key = "lane"});
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(Await(OpenAndEcho(*c2, dial, "off a lane")), "off a lane");
  // Also fails if the dial never ran, since the ~0u set above is not below the lane count.
  EXPECT_LT(*lane, runtime::LaneCount());
  (*c2)->Close();
}

// Ciphers the 2021 peer lacks run against our own server.
TEST(KcptunClient, OurOwnPairWithoutHeaderAndWithSmuxTwo) {
  for (std::string crypt : {"null", "none", "salsa20"}) {
    SCOPED_TRACE(crypt);
    Config c{.Key = "pair", .Crypt = crypt, .SmuxVer = 2};
    // Made anew in each round and destroyed at its end, so a cipher's server is gone before the
    // next one starts.
    LocalServer server(c);
    auto client = NewClient(c);
    ASSERT_TRUE(client.ok());
    auto s = Await((*client)->OpenStream(Context::Background(), server.Dial()));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::string big(300000, 'k');
    EXPECT_EQ(Await(EchoOnce(*s, big)), big);
    (*client)->Close();
  }
  // A known cipher that is left out is refused by name, unlike an unknown one, which falls back to
  // aes.
  for (std::string crypt : {"aes-128-gcm"}) {
    auto cl = NewClient(Config{.Key = "k", .Crypt = crypt});
    ASSERT_FALSE(cl.ok()) << crypt;
    EXPECT_EQ(cl.error().Message(), "kcptun: crypt " + crypt + " is not part of this build");
  }
}

// Times count from the first session: it expires at 10 and may be scavenged at 10 + 5 = 15. At 9 a
// stream reuses it, at 11 a stream gets a new session, and at 16 the scavenger closes the old one.
// The new session, made at 11, lasts until 21 and must survive.
TEST(KcptunClient, AutoExpireReplacesAndTheScavengerCloses) {
  LocalServer server(Config{.Key = "exp"});
  auto client = NewClient(Config{.Key = "exp", .AutoExpire = 10, .ScavengeTTL = 5});
  ASSERT_TRUE(client.ok());
  // Test and client share this value, so moving it moves the client's time. The clock is set
  // before the first stream, so that the first session's age is counted by it too.
  auto now = std::make_shared<TimePoint>(Clock::now());
  (*client)->SetClock([now] { return *now; });
  auto first = Await((*client)->OpenStream(Context::Background(), server.Dial()));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Await(EchoOnce(*first, "one")), "one");
  *now += std::chrono::seconds(9);
  auto again = Await((*client)->OpenStream(Context::Background(), server.Dial()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*client)->SessionsCreated(), 1u) << "not expired yet";
  *now += std::chrono::seconds(2);
  auto fresh = Await((*client)->OpenStream(Context::Background(), server.Dial()));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*client)->SessionsCreated(), 2u) << "expired: a new session for new streams";
  // The old session still carries its streams until expiry + ttl.
  EXPECT_EQ(Await(EchoOnce(*first, "still")), "still");
  // ScavengeOnce returns how many sessions it closed. At 11 the old one has expired but its 5
  // seconds of grace still run.
  EXPECT_EQ((*client)->ScavengeOnce(), 0u);
  *now += std::chrono::seconds(5);
  EXPECT_EQ((*client)->ScavengeOnce(), 1u);
  auto dead = Await(EchoOnce(*first, "gone"));
  // EchoOnce returns an error text here; whether the write or the read fails first is left open.
  EXPECT_NE(dead, "gone");
  EXPECT_EQ(Await(EchoOnce(*fresh, "alive")), "alive");
  (*client)->Close();
}

}  // namespace
}  // namespace krav::transport::kcptun::unit_test
