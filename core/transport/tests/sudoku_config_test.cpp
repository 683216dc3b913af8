// The Sudoku protocol configuration: defaults, Validate's order and texts
// (with the blank key refused), the padding pair, table types, the client's
// and the server's table lists, and the AEAD seeds of texts, points and
// private keys.
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace krav::transport::sudoku {
namespace {

// Builds small inputs for the configuration layer and compares what comes back, down to the exact
// error texts. Validation cases start from one accepted configuration and change it, so a refusal
// can come only from the change. The table, padding and seed cases call the free functions
// directly and need no configuration. Nothing here opens a connection. The one table made here is
// built on first use and then shared by the configurations and table lists that need some non-null
// entry; its content does not matter to them.
TablePtr AnyTable() {
  static TablePtr t = *NewTableWithCustom("config key", "prefer_entropy", "");
  return t;
}

// The defaults leave the key and the table unset, so these two are what must be filled in before
// Validate accepts the result. It returns a new object on each call, so a case may edit its copy
// freely.
ProtocolConfig Valid() {
  auto c = DefaultConfig();
  c.Key = "secret";
  c.Table = AnyTable();
  return c;
}

TEST(SudokuConfig, Defaults) {
  auto c = DefaultConfig();
  EXPECT_EQ(c.AEADMethod, "chacha20-poly1305");
  EXPECT_EQ(c.PaddingMin, 10);
  EXPECT_EQ(c.PaddingMax, 30);
  EXPECT_TRUE(c.EnablePureDownlink);
  EXPECT_EQ(c.HandshakeTimeoutSeconds, 5);
  EXPECT_EQ(c.HTTPMaskMode, "legacy");
  EXPECT_EQ(c.HTTPMaskMultiplex, "off");
  EXPECT_TRUE(c.Key.empty() && !c.Table && c.Tables.empty() && !c.DisableHTTPMask && !c.HTTPMaskTLSEnabled);
  // With neither Table nor Tables set there is no candidate; a lone Table counts as a list of one,
  // which the size check on Valid() shows.
  EXPECT_TRUE(c.tableCandidates().empty());
  EXPECT_TRUE(Valid().Validate().ok());
  EXPECT_EQ(Valid().tableCandidates().size(), 1u);
}

// Rows that break two settings at once fix the order of the checks: a missing table is reported
// before a missing key, and a missing key before a bad method. Changing that order in Validate
// changes which text the user sees.
TEST(SudokuConfig, ValidateOrderAndTexts) {
  struct Case {
    const char* name;
    std::function<void(ProtocolConfig&)> edit;
    // An empty text means that Validate must accept the edited configuration. The loop reads the
    // first character, so this must not be null.
    const char* error;
  } cases[] = {
      {"no table", [](auto& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {"no table before no key", [](auto& c) { c.Table = nullptr, c.Key = ""; },
       "table cannot be nil (or provide tables)"},
      {"empty entry", [](auto& c) { c.Tables = {AnyTable(), AnyTable(), nullptr}; }, "tables[2] cannot be nil"},
      {"tables without table", [](auto& c) { c.Table = nullptr, c.Tables = {AnyTable(), AnyTable()}; }, ""},
      {"empty key", [](auto& c) { c.Key = ""; }, "key cannot be empty"},
      {"blank key", [](auto& c) { c.Key = " \t "; }, "key cannot be empty"},
      {"key before method", [](auto& c) { c.Key = "", c.AEADMethod = "x"; }, "key cannot be empty"},
      {"empty method", [](auto& c) { c.AEADMethod = ""; },
       "invalid aead-method: , must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"method case", [](auto& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"method none", [](auto& c) { c.AEADMethod = "none"; }, ""},
      {"padding-min negative", [](auto& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {"padding-max above", [](auto& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {"padding crossed", [](auto& c) { c.PaddingMin = 40, c.PaddingMax = 20; },
       "padding-max (20) must be >= padding-min (40)"},
      {"timeout negative", [](auto& c) { c.HandshakeTimeoutSeconds = -3; }, "handshake-timeout must be >= 0, got -3"},
      {"timeout zero", [](auto& c) { c.HandshakeTimeoutSeconds = 0; }, ""},
      {"mask mode blanks", [](auto& c) { c.HTTPMaskMode = " WS "; }, ""},
      {"mask mode empty", [](auto& c) { c.HTTPMaskMode = ""; }, ""},
      {"mask mode tcp", [](auto& c) { c.HTTPMaskMode = "tcp"; },
       "invalid http-mask-mode: tcp, must be one of: legacy, stream, poll, auto, ws"},
      {"path root slashes", [](auto& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {"path root two", [](auto& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"path root only slashes", [](auto& c) { c.HTTPMaskPathRoot = "///"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"path root dot", [](auto& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {"path root control", [](auto& c) { c.HTTPMaskPathRoot = "a\x01"; },
       "invalid http-mask-path-root: contains invalid character '\\x01'"},
      {"multiplex ON", [](auto& c) { c.HTTPMaskMultiplex = "ON"; }, ""},
      {"multiplex yes", [](auto& c) { c.HTTPMaskMultiplex = "yes"; },
       "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
  };
  for (const auto& c : cases) {
    // A fresh configuration per row keeps one edit from leaking into the next.
    auto cfg = Valid();
    c.edit(cfg);
    auto st = cfg.Validate();
    if (*c.error) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    }
  }
  // The same object is filled in step by step, so each call gets past the previous error and meets
  // the next: server address, then target address, then success.
  auto client = Valid();
  EXPECT_EQ(client.ValidateClient().error().Message(), "server address cannot be empty");
  client.ServerAddress = "[::1]:443";
  EXPECT_EQ(client.ValidateClient().error().Message(), "target address cannot be empty");
  client.TargetAddress = "example.com:80";
  EXPECT_TRUE(client.ValidateClient().ok());
  // The addresses are fine by now, so this shows that ValidateClient applies the shared checks
  // too. PaddingMax is still 30, yet the range error for 200 is reported and not the crossed pair.
  client.PaddingMin = 200;
  EXPECT_EQ(client.ValidateClient().error().Message(), "padding-min must be between 0 and 100, got 200");
}

TEST(SudokuConfig, PaddingPairAndOptionals) {
  using P = std::pair<int, int>;
  EXPECT_EQ(ResolvePadding(std::nullopt, std::nullopt, 10, 30), P(10, 30));
  // A single given bound pulls the default one along when they would cross. A maximum of 5 lies
  // below the default minimum of 10, so the result is (5, 5); a minimum of 50 lifts the default
  // maximum of 30 to 50, while 20 leaves it alone.
  EXPECT_EQ(ResolvePadding(std::nullopt, 5, 10, 30), P(5, 5));
  EXPECT_EQ(ResolvePadding(50, std::nullopt, 10, 30), P(50, 50));
  EXPECT_EQ(ResolvePadding(20, std::nullopt, 10, 30), P(20, 30));
  // Two given values are passed on even when crossed; refusing such a pair is left to Validate.
  EXPECT_EQ(ResolvePadding(40, 20, 10, 30), P(40, 20));
  EXPECT_EQ(DerefInt(std::nullopt, 7), 7);
  // A present 0 or false is a value of its own and must not fall back to the default.
  EXPECT_EQ(DerefInt(0, 7), 0);
  EXPECT_FALSE(DerefBool(false, true));
  EXPECT_TRUE(DerefBool(std::nullopt, true));
}

TEST(SudokuConfig, TableTypes) {
  // Blanks around the name and letter case are ignored, and prefer_ascii is taken as ascii inside
  // a directional name. Equal halves collapse to the plain name, and an empty half after "down_"
  // means entropy. A name with no down half at all is an error.
  EXPECT_EQ(*NormalizeTableType("  Up_Entropy_DOWN_Prefer_ASCII "), "up_entropy_down_ascii");
  EXPECT_EQ(*NormalizeTableType("up_ascii_down_ascii"), "prefer_ascii");
  EXPECT_EQ(*NormalizeTableType(""), "prefer_entropy");
  EXPECT_EQ(*NormalizeTableType("up_ascii_down_"), "up_ascii_down_entropy");
  EXPECT_EQ(NormalizeTableType("up_ascii").error().Message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
}

TEST(SudokuConfig, TableLists) {
  const std::vector<std::string> two = {"xpxvvpvv", " vvpxxpvv "};
  // A non-empty list wins over the single pattern argument, so "ignored" never reaches a table,
  // although it would be no valid pattern. List entries are trimmed.
  auto client = NewTablesWithCustomPatterns("seed", "prefer_entropy", "ignored", two);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->size(), 2u);
  EXPECT_EQ((*client)[0]->layout().name, "custom(xpxvvpvv)");
  EXPECT_EQ((*client)[1]->layout().name, "custom(vvpxxpvv)");
  auto server = NewServerTablesWithCustomPatterns("seed", "prefer_entropy", "", two);
  ASSERT_TRUE(server.ok());
  // For this type the server puts the plain entropy table in front of the client's two, giving
  // three. Client entry i is therefore server entry i + 1, and the equal hints prove that the
  // pairs match.
  ASSERT_EQ(server->size(), 3u);
  EXPECT_EQ((*server)[0]->layout().name, "entropy");
  EXPECT_EQ((*server)[1]->hint(), (*client)[0]->hint());
  EXPECT_EQ((*server)[2]->hint(), (*client)[1]->hint());

  auto single = NewTablesWithCustomPatterns("seed", "entropy", " xpxvvpvv ", {});
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  // The alias "entropy" and the blanks around the pattern are normalized before the hint is
  // computed; otherwise both ends could name the same table differently.
  EXPECT_EQ((*single)[0]->hint(), tableHintFingerprint("seed", "prefer_entropy", "xpxvvpvv", "xpxvvpvv"));
  // A pattern of blanks only counts as no pattern, which leaves the built-in table.
  auto builtin = NewTablesWithCustomPatterns("seed", "prefer_ascii", "  ", {});
  ASSERT_EQ(builtin->size(), 1u);
  EXPECT_TRUE((*builtin)[0]->IsASCII);
  // An ascii uplink: the server's list is the client's.
  auto ascii = NewServerTablesWithCustomPatterns("seed", "up_ascii_down_entropy", "xpxvvpvv", {});
  ASSERT_TRUE(ascii.ok());
  ASSERT_EQ(ascii->size(), 1u);
  // The custom pattern shows up on the opposite direction's table, the entropy one, and not on the
  // ascii uplink.
  EXPECT_EQ(Opposite((*ascii)[0])->layout().name, "custom(xpxvvpvv)");

  EXPECT_EQ(NewTablesWithCustomPatterns("seed", "up_ascii", "", {}).error().Message(),
            "invalid ascii mode: up_ascii");
  // One bad entry fails the whole call, even after a good one.
  EXPECT_EQ(NewTablesWithCustomPatterns("seed", "", "", {"xpxvvpvv", "xpx"}).error().Message(),
            "custom table must have 8 symbols, got 3");
}

TEST(SudokuConfig, AEADSeeds) {
  // Point encodings are little-endian, so 01 followed by 31 zero bytes is y = 1, the identity. The
  // other constant is the Ed25519 base point.
  const std::string identity = "01" + std::string(62, '0');
  const std::string base = "58" + std::string(62, '6');
  // A scalar whose bytes are no point encoding, found by trying small ones.
  std::string scalarOnly;
  // Starts at 2 because 1 is the identity and thus a point. Two hex digits and 62 zeros make the
  // 64 digits of a 32-byte key.
  for (int i = 2; i < 64 && scalarOnly.empty(); ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = uint8_t(i);
    if (!canonicalPoint(b)) scalarOnly = fmt::format("{:02x}", i) + std::string(62, '0');
  }
  ASSERT_FALSE(scalarOnly.empty());
  const std::string scalarPublic = EncodePoint(*RecoverPublicKey(scalarOnly));
  // 32 bytes that are neither a point nor a canonical scalar (top byte
  // above l's).
  std::string neither;
  for (int i = 0; i < 64 && neither.empty(); ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = uint8_t(i);
    // The last byte is the most significant. The group order l lies just above 2^252, so its top
    // byte is 0x10 and 0x70 is out of range for a canonical scalar.
    b[31] = 0x70;
    if (!canonicalPoint(b)) neither = fmt::format("{:02x}", i) + std::string(60, '0') + "70";
  }
  ASSERT_FALSE(neither.empty());
  struct Case {
    std::string key, seed;
  } cases[] = {
      {"  my key \t", "my key"},
      {"", ""},
      {"   ", ""},
      {"not hex at all", "not hex at all"},
      {"abc", "abc"},
      {std::string(62, 'a'), std::string(62, 'a')},
      // A point: its canonical lower-case hex, even where it is a scalar too.
      {"58" + std::string(62, '6'), base},
      {"58" + std::string(62, '6') + " ", base},
      {identity, identity},
      {"5866666666666666666666666666666666666666666666666666666666666666", base},
      {"58666666666666666666666666666666666666666666666666666666666666E6", "58" + std::string(60, '6') + "e6"},
      // y = p + 1 encodes the identity without being canonical.
      {"ee" + std::string(60, 'f') + "7f", identity},
      {"EE" + std::string(60, 'F') + "7F", identity},
      // A private scalar and a split key give the public point.
      {scalarOnly, scalarPublic},
      {scalarOnly + std::string(64, '0'), scalarPublic},
      // 32 bytes that are neither stay text.
      {neither, neither},
  };
  for (const auto& c : cases) {
    // Both ends must derive the same seed from the same text, so each row is checked against both
    // functions.
    EXPECT_EQ(ClientAEADSeed(c.key), c.seed) << "[" << c.key << "]";
    EXPECT_EQ(ServerAEADSeed(c.key), c.seed) << "[" << c.key << "]";
  }
  // The server holding the public key meets the client holding the private one.
  EXPECT_EQ(ServerAEADSeed(scalarPublic), ClientAEADSeed(scalarOnly));
}

TEST(SudokuConfig, CanonicalPointsOfOddEncodings) {
  // The base point with the sign bit set is its negative; a y with no x on
  // the curve is refused.
  std::array<uint8_t, 32> neg{};
  neg.fill(0x66);
  neg[0] = 0x58;
  // The sign of x is the top bit of the last byte: 0x66 becomes 0xE6. Both signs are valid here,
  // so the encoding comes back unchanged.
  neg[31] |= 0x80;
  auto p = canonicalPoint(neg);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, neg);
  // -1 (y = p - 1) is the point of order 2, x = 0: the sign bit is cleared.
  std::array<uint8_t, 32> minusOne{};
  // p is 2^255 - 19, so p - 1 is EC, thirty FF bytes and 7F. The last byte is FF here because the
  // sign bit is set as well; x = 0 has no negative, so the canonical form goes back to 7F.
  minusOne.fill(0xFF);
  minusOne[0] = 0xEC;
  minusOne[31] = 0xFF;
  auto q = canonicalPoint(minusOne);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[31], 0x7F);
  EXPECT_EQ((*q)[0], 0xEC);
  int refused = 0;
  for (int i = 2; i < 40; ++i) {
    std::array<uint8_t, 32> b{};
    b[0] = uint8_t(i);
    refused += !canonicalPoint(b);
  }
  // Roughly half of all y values have a matching x. Of the 38 tried, the wide bounds only rule out
  // a decoder that accepts or refuses nearly everything.
  EXPECT_GT(refused, 5);
  EXPECT_LT(refused, 35);
}

}  // namespace
}  // namespace krav::transport::sudoku
