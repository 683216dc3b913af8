// VLESS encryption settings as case tables: the client's and the server's
// texts (with their original spellings "invaild" and "lenth"), keys of
// both kinds and their relay lengths, ticket lifetimes and padding.
#include "transport/vless/encryption/settings.hpp"

#include "component/blake3/blake3.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"

#include "testing/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::vless::encryption {
namespace {

namespace mlkem = component::tls::mlkem768;

// Fixed keys of both kinds, so the expected strings are the same in each run. The client's
// settings name the public halves xPub and ek, the server's the private ones, xPriv and the
// 64-byte seed from which the ML-KEM pair is derived.
struct Keys {
  std::vector<uint8_t> xPriv, xPub, seed, ek;
  Keys() {
    xPriv.assign(32, 0);
    for (int i = 0; i < 32; ++i) xPriv[i] = uint8_t(i + 1);
    auto p = component::tls::X25519PublicKey(xPriv);
    xPub.assign(p->begin(), p->end());
    seed.assign(64, 7);
    auto pair = mlkem::KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
    ek.assign(pair.ek.begin(), pair.ek.end());
  }
};

// Text that breaks the form is quoted back whole as an invalid value, while well-formed text with
// unusable contents fails with a reason. A single part "x" is no key and leads to the complaint
// about missing keys. In padding, the first length needs a chance of 100 and a minimum of 35, and
// an empty number as in 100--40 fails.
TEST(VlessEncryptionSettings, Client) {
  Keys k;
  std::string x = testsupport::RawURLBase64(k.xPub), m = testsupport::RawURLBase64(k.ek);
  // 33 bytes match neither an X25519 key of 32 bytes nor an ML-KEM-768 key of 1184.
  std::vector<uint8_t> k33(33, 1);
  struct Case {
    std::string setting;
    std::string error;  // "" for success
  } cases[] = {
      {"", ""},
      {"none", ""},
      {"mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.native.0rtt.x", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.other.0rtt." + x, "invaild vless encryption value: mlkem768x25519plus.other.0rtt." + x},
      {"mlkem768x25519plus.native.2rtt." + x, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x},
      {"mlkem768.native.0rtt." + x, "invaild vless encryption value: mlkem768.native.0rtt." + x},
      {"mlkem768x25519plus.native.1rtt." + testsupport::RawURLBase64(k33),
       "invaild vless encryption value: mlkem768x25519plus.native.1rtt." + testsupport::RawURLBase64(k33)},
      {"mlkem768x25519plus.native.1rtt." + x + "=", "invaild vless encryption value: mlkem768x25519plus.native.1rtt." + x + "="},
      {"mlkem768x25519plus.native.1rtt.+" + x.substr(1), "invaild vless encryption value: mlkem768x25519plus.native.1rtt.+" + x.substr(1)},
      {"mlkem768x25519plus.xorpub.0rtt." + x, ""},
      {"mlkem768x25519plus.random.1rtt." + x + "." + m, ""},
      {"mlkem768x25519plus.native.0rtt.100-40-65553." + x, ""},
      {"mlkem768x25519plus.native.0rtt.100-40-65554." + x,
       "failed to use encryption: total padding length must not be larger than 65553"},
      {"mlkem768x25519plus.native.0rtt.99-35-35." + x,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.0rtt.100-34-60." + x,
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.0rtt.100-40." + x,
       "failed to use encryption: invalid padding lenth/gap parameter: 100-40"},
      {"mlkem768x25519plus.native.0rtt.100--40." + x,
       "failed to use encryption: invalid padding lenth/gap parameter: 100--40"},
  };
  for (const auto& c : cases) {
    // Cut short because a setting with an ML-KEM-768 key runs to more than 1500 characters.
    SCOPED_TRACE(c.setting.substr(0, 60));
    auto r = NewClient(c.setting);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto none = NewClient("none");
  // "none" succeeds with a null client, so a caller has to test the pointer as well as the result.
  EXPECT_FALSE(*none);

  // X25519 then ML-KEM-768: 32 + 32 + 1088 relay bytes.
  auto two = NewClient("mlkem768x25519plus.random.0rtt." + x + ".100-50-60.75-0-10." + m);
  // The padding stands between the two keys here, so keys and padding may be mixed as long as each
  // keeps its own order. Of the padding parts the first is a length and the second a gap.
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)->RelaysLength, 1152u);
  EXPECT_EQ((*two)->Mode, XorMode::Random);
  // For the client this field only tells the two settings apart: 1 for 0rtt, 0 for 1rtt.
  EXPECT_EQ((*two)->Seconds, 1);
  ASSERT_EQ((*two)->Hash32s.size(), 2u);
  EXPECT_EQ((*two)->Hash32s[0], component::blake3::Hash(k.xPub));
  ASSERT_EQ((*two)->padding.lens.size(), 1u);
  ASSERT_EQ((*two)->padding.gaps.size(), 1u);
  EXPECT_EQ((*two)->padding.gaps[0].b, 10);
  auto one = NewClient("mlkem768x25519plus.native.1rtt." + x);
  // A single layer has no hash for a following one, so the relay bytes are just the 32 of X25519.
  EXPECT_EQ((*one)->RelaysLength, 32u);
  EXPECT_EQ((*one)->Seconds, 0);
  // An instance can be initialised only once; even valid arguments are refused the second time.
  EXPECT_FALSE((*one)->Init({k.xPub}, XorMode::Native, 0, "").ok());
}

// One trailing "s" is dropped, so "600ss" leaves "600s", which is no number. The rest is split at
// the first dash: "300--5" gives 300 and -5, while "300-" leaves an empty second number and fails.
// Without a range, SecondsTo stays 0.
TEST(VlessEncryptionSettings, Server) {
  Keys k;
  std::string x = testsupport::RawURLBase64(k.xPriv), m = testsupport::RawURLBase64(k.seed);
  struct Case {
    std::string third;
    bool ok;
    int64_t from, to;
  } cases[] = {
      {"600s", true, 600, 0}, {"300-600s", true, 300, 600}, {"300-600", true, 300, 600}, {"0", true, 0, 0},
      {"600ss", false, 0, 0}, {"s", false, 0, 0},           {"300-", false, 0, 0},       {"300--5", true, 300, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    std::string setting = "mlkem768x25519plus.native." + c.third + "." + x;
    auto r = NewServer(setting);
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "invaild vless decryption value: " + setting);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->SecondsFrom, c.from);
    EXPECT_EQ((*r)->SecondsTo, c.to);
  }
  auto s = NewServer("mlkem768x25519plus.xorpub.600s." + x + "." + m);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The server's public bytes are what the client names.
  EXPECT_EQ((*s)->NfsPKeysBytes[0], k.xPub);
  EXPECT_EQ((*s)->NfsPKeysBytes[1], k.ek);
  EXPECT_EQ((*s)->RelaysLength, 1152u);
  auto c = NewClient("mlkem768x25519plus.xorpub.0rtt." + testsupport::RawURLBase64(k.xPub) + "." + testsupport::RawURLBase64(k.ek));
  // Both sides must arrive at the same hashes from different halves of the keys.
  EXPECT_EQ((*c)->Hash32s, (*s)->Hash32s);
  // "1-2-3" is taken as padding, which leaves no key; that is reported before the padding's own
  // values are judged.
  auto empty = NewServer("mlkem768x25519plus.native.600s.1-2-3");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "failed to use decryption: empty nfsSKeysBytes");
}

TEST(VlessEncryptionSettings, PaddingDefaultsAndLimits) {
  // Empty text gives empty lists and not the defaults, which come from DefaultPadding alone.
  auto none = ParsePadding("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->lens.empty());
  auto d = DefaultPadding();
  ASSERT_EQ(d.lens.size(), 2u);
  EXPECT_EQ(d.lens[0].b, 1111);
  EXPECT_EQ(d.gaps[0].p, 75);
  // Lengths and gaps take turns. A fourth field is ignored, but a field among the first three that
  // is no number fails.
  EXPECT_TRUE(ParsePadding("100-35-35.75-0-111.50-0-3333-extra").ok());
  EXPECT_FALSE(ParsePadding("100-35-x").ok());
}

}  // namespace
}  // namespace krav::transport::vless::encryption
