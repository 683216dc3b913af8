// Hysteria version 1's disguises: XPlus against a SHA-256 of key and salt
// done here, its short and empty cases, the copying obfuscator, the
// WeChat-video header and its sequence numbers.
#include "transport/hysteria/obfs.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace krav::transport::hysteria {
namespace {

// Checks the two layers that change how a datagram looks, first as bare byte transforms and then
// behind the packet interface. XPlus puts a 16-byte salt in front and XORs the payload with a
// digest of key and salt, so the receiver needs just the key and the datagram. The WeChat layer
// adds a 13-byte header with a running number and can wrap an XPlus object. Decoders return the
// payload length, and 0 stands for a datagram to drop.
std::vector<uint8_t> HyObfsBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HysteriaObfs, XPlusMatchesKeyAndSaltDigest) {
  // Besides an ordinary key, an empty one leaves the salt as the whole hash input, and one of 300
  // bytes makes that input longer than a single 64-byte SHA-256 block.
  for (std::string key : {std::string("secret"), std::string(), std::string(300, 'k')}) {
    XPlusObfuscator x(key);
    // At 100 bytes the input is longer than the 32-byte digest, so the mask has to start over:
    // byte 32 is XORed with d[0] again, byte 99 with d[3].
    std::vector<uint8_t> in(100);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 13 + 1);
    uint8_t salt[16];
    for (int i = 0; i < 16; ++i) salt[i] = uint8_t(0xA0 + i);
    std::vector<uint8_t> out(in.size() + 16);
    ASSERT_EQ(x.ObfuscateWithSalt(in, std::span<const uint8_t, 16>(salt, 16), out), in.size() + 16);

    // The explicit length 16 is needed because the salt array has no terminating zero.
    std::string keyed = key + std::string(reinterpret_cast<char*>(salt), 16);
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t*>(keyed.data()), keyed.size(), d);
    EXPECT_TRUE(std::equal(salt, salt + 16, out.begin()));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[16 + i], in[i] ^ d[i % 32]) << key.size() << " " << i;

    std::vector<uint8_t> back(in.size());
    ASSERT_EQ(x.Deobfuscate(out, back), in.size());
    EXPECT_EQ(back, in);
  }
}

TEST(HysteriaObfs, XPlusFreshSaltsAndEdges) {
  XPlusObfuscator x("key");
  auto in = HyObfsBytes("the same datagram");
  std::vector<uint8_t> a(in.size() + 16), b(in.size() + 16);
  ASSERT_EQ(x.Obfuscate(in, a), in.size() + 16);
  ASSERT_EQ(x.Obfuscate(in, b), in.size() + 16);
  // Key and input are the same in both calls, so a repeated salt would make the outputs equal.
  EXPECT_NE(a, b);
  for (auto* w : {&a, &b}) {
    std::vector<uint8_t> back(in.size());
    ASSERT_EQ(x.Deobfuscate(*w, back), in.size());
    EXPECT_EQ(back, in);
    // An output one byte short: 0, nothing written.
    std::vector<uint8_t> small(in.size() - 1, 0xEE);
    EXPECT_EQ(x.Deobfuscate(*w, small), 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(in.size() - 1, 0xEE));
  }
  std::vector<uint8_t> out(64);
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(16), out), 0u);
  // Each byte is masked by its position alone, so a datagram cut to 17 bytes still yields its
  // first payload byte correctly. With 16 there is just the salt, and the result is 0.
  EXPECT_EQ(x.Deobfuscate(std::span(a).first(17), out), 1u);
  EXPECT_EQ(out[0], in[0]);
  // An empty datagram is the salt alone, which the reader drops.
  std::vector<uint8_t> salt(16);
  EXPECT_EQ(x.Obfuscate({}, salt), 16u);
  EXPECT_EQ(x.Deobfuscate(salt, out), 0u);
}

TEST(HysteriaObfs, DummyCopies) {
  DummyObfuscator d;
  auto in = HyObfsBytes("abcdef");
  std::vector<uint8_t> out(6), small(5);
  EXPECT_EQ(d.Obfuscate(in, out), 6u);
  EXPECT_EQ(out, in);
  EXPECT_EQ(d.Obfuscate(in, small), 5u);  // truncated silently
  EXPECT_EQ(d.Deobfuscate(in, out), 6u);
  EXPECT_EQ(out, in);
  EXPECT_EQ(d.Deobfuscate(in, small), 0u);
}

TEST(HysteriaObfs, WeChatHeaderAndSequence) {
  // Starting two below the 32-bit limit lets three packets cross the wrap. With no inner layer the
  // payload follows the header unchanged.
  auto p = NewWeChatPacketObfs(nullptr, 0xFFFFFFFE);
  auto in = HyObfsBytes("x");
  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  std::vector<uint32_t> sns;
  for (int i = 0; i < 3; ++i) {
    p->Encode(in, buf, lens);
    ASSERT_EQ(lens.size(), 1u);
    // The 13-byte header plus one payload byte. The size stays 14 on each pass although buf is
    // reused, so Encode replaces the old content and does not append.
    ASSERT_EQ(buf.size(), 14u);
    // Bytes 2 to 5 are left out because they hold the sequence number, big-endian, which changes
    // with each packet.
    std::vector<uint8_t> fixed = {buf[0], buf[1], buf[6], buf[7], buf[8], buf[9], buf[10], buf[11], buf[12]};
    EXPECT_EQ(fixed, (std::vector<uint8_t>{0xA1, 0x08, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
    sns.push_back(uint32_t(buf[2]) << 24 | uint32_t(buf[3]) << 16 | uint32_t(buf[4]) << 8 | buf[5]);
    EXPECT_EQ(buf[13], 'x');
    std::vector<uint8_t> out(16);
    EXPECT_EQ(p->Decode(buf, AddrPort{}, out), 1u);
    // A header with nothing behind it decodes to 0, like any datagram to drop.
    EXPECT_EQ(p->Decode(std::span(buf).first(13), AddrPort{}, out), 0u);
  }
  EXPECT_EQ(sns, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0}));  // wraps at 32 bits

  // Over XPlus: header, salt, payload.
  auto x = std::make_shared<XPlusObfuscator>("k");
  auto q = NewWeChatPacketObfs(x);
  auto payload = HyObfsBytes("hello wechat");
  q->Encode(payload, buf, lens);
  // 13 + 16 + 12 = 41 bytes. The header is outermost, so Decode has to strip it before XPlus can
  // find its salt.
  ASSERT_EQ(buf.size(), 13 + 16 + payload.size());
  std::vector<uint8_t> out(64);
  ASSERT_EQ(q->Decode(buf, AddrPort{}, out), payload.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + payload.size()), payload);
}

TEST(HysteriaObfs, XPlusAsPacketLayer) {
  auto p = NewXPlusPacketObfs(std::make_shared<XPlusObfuscator>("pw"));
  auto in = HyObfsBytes("quic packet");
  std::vector<uint8_t> buf;
  std::vector<size_t> lens;
  p->Encode(in, buf, lens);
  // One input packet gives one datagram, here 11 + 16 = 27 bytes, and lens has one entry for it.
  ASSERT_EQ(lens, std::vector<size_t>{in.size() + 16});
  std::vector<uint8_t> out(64);
  ASSERT_EQ(p->Decode(buf, AddrPort{}, out), in.size());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + in.size()), in);
}

}  // namespace
}  // namespace krav::transport::hysteria
