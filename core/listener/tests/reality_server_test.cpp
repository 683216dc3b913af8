// The REALITY server's settings as one table (the private key's and the
// short ids' errors, their order), and the ClientHello reader on records
// cut at every byte.
#include "listener/reality/hello.hpp"
#include "listener/reality/reality.hpp"
#include "testing/base64.hpp"

#include <gtest/gtest.h>

namespace krav::listener::reality {
namespace {

// Encodes n bytes of value 7 as base64 without padding. 32 bytes are 256 bits, which at six bits a
// character take 43 characters, so a "=" appended to that key sits at offset 43, the position
// named in the padding error.
std::string Key(size_t n) { return testsupport::RawURLBase64(std::vector<uint8_t>(n, 7)); }

TEST(RealityServer, BuildErrors) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> shortIDs;
    std::string want;  // "" builds
  };
  // A short id of 16 hex digits is 8 bytes and builds. 17 digits fail in the hex decoder as an odd
  // length, while 18 decode to 9 bytes and fail the later length check, hence the two different
  // texts. The index in the message is the position in the list, so the second entry reports as
  // [1]. The last row breaks both settings to pin that the key is checked first.
  std::vector<Case> cases = {
      {"43 characters, 32 bytes", Key(32), {"", "ab", "0123456789abcdef", "ABCDEF"}, ""},
      {"padding", Key(32) + "=", {}, "decode private key: illegal base64 data at input byte 43"},
      {"31 bytes", Key(31), {}, "invalid private key"},
      {"33 bytes", Key(33), {}, "invalid private key"},
      {"17 characters", Key(32), {"0123456789abcdef0"},
       "decode short_id[0] '0123456789abcdef0': encoding/hex: odd length hex string"},
      {"18 characters", Key(32), {"ab", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {"letter beyond f", Key(32), {"ag"}, "decode short_id[0] 'ag': encoding/hex: invalid byte: U+0067 'g'"},
      {"key error first", Key(31), {"zz"}, "invalid private key"},
  };
  for (const auto& c : cases) {
    config::RealityConfig rc;
    rc.Dest = "127.0.0.1:443";
    rc.PrivateKey = c.key;
    rc.ShortID = c.shortIDs;
    rc.ServerNames = {"localhost"};
    auto b = Build(rc, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(b.ok()) << c.name << ": " << b.error().Message();
    } else {
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_EQ(b.error().Message(), c.want) << c.name;
    }
  }
}

// A minimal ClientHello: session id, server name, an X25519 share.
std::vector<uint8_t> Hello() {
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  // One cipher suite (length 2, then 0x1301) and one compression method, null.
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
  std::vector<uint8_t> ext;
  std::string name = "localhost";
  // Server name extension, type 0. Its lengths nest: for the 9 bytes of "localhost" the extension
  // holds 14, the list inside it 12, and the name itself 9.
  ext.insert(ext.end(), {0, 0, 0, uint8_t(name.size() + 5), 0, uint8_t(name.size() + 3), 0, 0, uint8_t(name.size())});
  ext.insert(ext.end(), name.begin(), name.end());
  // Key share extension, type 51: 38 bytes holding a 36-byte list, which is group 29 (2), key
  // length (2) and the 32 key bytes added next.
  ext.insert(ext.end(), {0, 51, 0, 38, 0, 36, 0, 29, 0, 32});
  ext.insert(ext.end(), 32, 0x33);
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake header is type 1 and a three-byte length. The top length byte is fixed at 0, so
  // the body has to stay below 65536 bytes.
  std::vector<uint8_t> msg = {1, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST(RealityServer, HelloAcrossRecords) {
  auto msg = Hello();
  // Two records split inside the message.
  std::vector<uint8_t> records;
  // Byte 20 lies inside the 32-byte random, so neither record holds a message that could be parsed
  // alone.
  size_t cut = 20;
  for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, msg.size()}}) {
    size_t n = to - from;
    records.insert(records.end(), {22, 3, 1, uint8_t(n >> 8), uint8_t(n)});
    records.insert(records.end(), msg.begin() + from, msg.begin() + to);
  }
  // For each proper prefix, need has to exceed what is already there, so a caller that reads until
  // it has need bytes makes progress. 0 is kept for a complete message.
  for (size_t have = 0; have < records.size(); ++have) {
    auto g = GatherClientHello(std::span(records).first(have));
    ASSERT_TRUE(g.ok());
    EXPECT_GT(g->need, have);
  }
  auto g = GatherClientHello(records);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g->need, 0u);
  EXPECT_EQ(g->message, msg);
  EXPECT_EQ(g->used, records.size());
  auto h = ParseClientHello(g->message);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->serverName, "localhost");
  EXPECT_EQ(h->sessionID, std::vector<uint8_t>(32, 0x22));
  // 4 bytes of handshake header, 2 of version, 32 of random and 1 length byte come before the
  // session id: 39.
  EXPECT_EQ(h->sessionIDOffset, 39u);
  ASSERT_TRUE(h->x25519);
  EXPECT_EQ(h->shareGroup, 29);
  // Not a handshake record, or not a hello: refused.
  EXPECT_FALSE(GatherClientHello(std::vector<uint8_t>{23, 3, 3, 0, 1, 0}).ok());
  EXPECT_FALSE(GatherClientHello(std::vector<uint8_t>{22, 3, 3, 0, 4, 2, 0, 0, 0}).ok());
  auto cutShort = msg;
  cutShort.resize(msg.size() - 3);
  // The handshake length is rewritten to fit the shortened message: 139 bytes become 136, so the
  // byte is 132. The refusal then has to come from the inner lengths, which still count the three
  // lost bytes.
  cutShort[3] = uint8_t(cutShort.size() - 4);
  EXPECT_FALSE(ParseClientHello(cutShort).ok());
}

}  // namespace
}  // namespace krav::listener::reality
