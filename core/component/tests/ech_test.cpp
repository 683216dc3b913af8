// The ECHConfigList parser and the "ECH KEYS" text of ECH servers.
#include "common/path.hpp"
#include "testing/temp_home.hpp"
#include "component/ech/echparser.hpp"
#include "component/ech/key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace krav::component::ech {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Appends the value high byte first. The casts keep only the low 16 bits, so a size of 65536 or
// more would be written as a wrong length.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The defaults describe one well-formed entry, so a test changes only the field it is about. With
// them Contents gives 72 bytes: 1 for the id, 2 for the kem, 34 for the key, 10 for the suites, 1
// for the maximum, 15 for the name and 9 for the extensions.
struct ConfigSpec {
  uint16_t version = kECHVersion;
  uint8_t configId = 7;
  uint16_t kem = 0x0020;
  Bytes publicKey = Bytes(32, 0xab);
  std::vector<ECHCipher> suites = {{1, 1}, {1, 3}};
  uint8_t maxName = 64;
  std::string publicName = "public.example";
  std::vector<std::pair<uint16_t, Bytes>> extensions = {{0xfe01, Text("ext")}};
};

// Writes the fields in the order the parser reads them. The byte offsets in the failure tests are
// counted from this order and from the default sizes, so a change here moves them.
Bytes Contents(const ConfigSpec& s) {
  Bytes c{s.configId};
  Put16(c, s.kem);
  Put16(c, s.publicKey.size());
  Put(c, s.publicKey);
  // The length counts bytes, not pairs: two suites of two 16-bit ids each give 8.
  Put16(c, s.suites.size() * 4);
  for (auto cs : s.suites) Put16(c, cs.KDFID), Put16(c, cs.AEADID);
  c.push_back(s.maxName);
  c.push_back(static_cast<uint8_t>(s.publicName.size()));
  Put(c, Text(s.publicName));
  Bytes ext;
  for (auto& [t, d] : s.extensions) Put16(ext, t), Put16(ext, d.size()), Put(ext, d);
  Put16(c, ext.size());
  Put(c, ext);
  return c;
}

// The length covers the contents only. The four header bytes before them are left out, which is
// why a test compares Length with the entry size less 4.
Bytes Entry(uint16_t version, const Bytes& contents) {
  Bytes e;
  Put16(e, version);
  Put16(e, contents.size());
  Put(e, contents);
  return e;
}
Bytes Entry(const ConfigSpec& s) { return Entry(s.version, Contents(s)); }

// The outer length is the sum of the entries and does not count its own two bytes. An empty vector
// gives the two bytes 0 0.
Bytes List(const std::vector<Bytes>& entries) {
  Bytes body;
  for (auto& e : entries) Put(body, e);
  Bytes l;
  Put16(l, body.size());
  Put(l, body);
  return l;
}

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ECHConfigList, ParsesEntriesAndSkipsOtherVersions) {
  ConfigSpec a;
  ConfigSpec old;
  // The body stays as well formed as that of the other entries, so the version alone must cause
  // the skip.
  old.version = 0xfe0a;
  ConfigSpec b;
  b.configId = 9;
  b.suites = {{1, 2}};
  b.publicName = "b.example";
  b.extensions = {};
  Bytes ea = Entry(a), eb = Entry(b);
  Bytes list = List({ea, Entry(old), eb});
  auto r = ParseECHConfigList(list);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const ECHConfig& c = (*r)[0];
  // raw covers the whole entry with its version and length, not just the contents.
  EXPECT_EQ(Bytes(c.raw.begin(), c.raw.end()), ea);
  EXPECT_EQ(c.Version, kECHVersion);
  EXPECT_EQ(c.Length, ea.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(Bytes(c.PublicKey.begin(), c.PublicKey.end()), a.publicKey);
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].KDFID, 1);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(c.MaxNameLength, 64);
  EXPECT_EQ(Str(c.PublicName), "public.example");
  ASSERT_EQ(c.Extensions.size(), 1u);
  EXPECT_EQ(c.Extensions[0].Type, 0xfe01);
  EXPECT_EQ(Str(c.Extensions[0].Data), "ext");
  // Byte fields refer into the input.
  EXPECT_GE(c.PublicName.data(), list.data());
  // Because the fields point into list, it has to outlive the parsed result. That is why it is a
  // named variable here and not a temporary.
  EXPECT_LT(c.PublicName.data(), list.data() + list.size());
  EXPECT_EQ((*r)[1].ConfigID, 9);
  EXPECT_EQ(Str((*r)[1].PublicName), "b.example");
  EXPECT_TRUE((*r)[1].Extensions.empty());
}

// A list of one ConfigSpec entry whose contents are cut to n bytes (Length
// follows).
Bytes Cut(size_t n) {
  Bytes c = Contents(ConfigSpec{});
  // n must stay within the 72 default bytes to cut anything; a larger n would append zeros
  // instead.
  c.resize(n);
  return List({Entry(kECHVersion, c)});
}

// Each row damages a good entry in one place, and the expected text names the field at which
// reading stopped. The rows thereby also fix the order in which fields are read.
TEST(ECHConfigList, Failures) {
  Bytes good = Entry(ConfigSpec{});
  Bytes longer = List({good});
  // Index 1 is the low byte of the outer length. The entry has 76 bytes, so the length becomes 77
  // without a carry into the high byte.
  longer[1] += 1;  // outer length one too long
  Bytes nameRunsOut = List({good});
  // The public-name length byte: after id(1) kem(2) key(2+32) suites(2+8) max(1).
  nameRunsOut[2 + 4 + 48] = 0xff;
  ConfigSpec badSuites;
  Bytes badSuitesContents = Contents(badSuites);
  // The suite length starts at offset 1 + 2 + 34 = 37, and its low byte is at 38. With 6 in place
  // of 8 the parser gets one whole pair and the KDF id of the second, then finds no bytes for the
  // AEAD id.
  badSuitesContents[1 + 2 + 34 + 1] = 6;  // suite list of 6 bytes: half a pair left
  ConfigSpec badExt;
  badExt.extensions = {{1, Text("xy")}};
  Bytes badExtContents = Contents(badExt);
  // The contents end with the low length byte followed by "xy", so the third byte from the end is
  // that length. It goes from 2 to 9 while only 2 bytes are left.
  badExtContents[badExtContents.size() - 3] = 9;  // extension data runs past its list

  // The cut points follow the field sizes. Cut(2) leaves one byte of the kem id, Cut(10) leaves 5
  // of 32 key bytes, Cut(38) leaves half the suite length, Cut(47) ends right after the suites and
  // Cut(63) right after the name.
  struct Case {
    const char* name;
    Bytes input;
    const char* error;  // nullptr: no error, empty result
  } cases[] = {
      {"empty list", {0, 0}, nullptr},
      {"only 0xfe0a", List({Entry(0xfe0a, Text("anything"))}), nullptr},
      {"one byte", {0}, "tls: malformed ECHConfigList"},
      {"outer length too long", longer, "tls: malformed ECHConfigList"},
      {"three bytes for an entry", List({Bytes{0xfe, 0x0d, 0}}), "tls: malformed ECHConfig"},
      {"entry length past the end", List({Bytes{0xfe, 0x0d, 0, 9, 1}}), "tls: malformed ECHConfig, invalid length field"},
      {"public name past the end", nameRunsOut, "tls: malformed ECHConfig, invalid public_name field"},
      {"no config id", Cut(0), "tls: malformed ECHConfig, invalid config_id field"},
      {"short kem id", Cut(2), "tls: malformed ECHConfig, invalid kem_id field"},
      {"short public key", Cut(10), "tls: malformed ECHConfig, invalid public_key field"},
      {"short suite list", Cut(38), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"half a suite", List({Entry(kECHVersion, badSuitesContents)}),
       "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"no max name length", Cut(47), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"no extensions", Cut(48 + 15), "tls: malformed ECHConfig, invalid extensions field"},
      {"extension data", List({Entry(kECHVersion, badExtContents)}),
       "tls: malformed ECHConfig, invalid extensions data field"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseECHConfigList(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// An entry's fields are read from its own Length bytes: a length inside it
// that runs past them fails instead of reading the next entry.
TEST(ECHConfigList, ReadsStayInsideTheirEntry) {
  ConfigSpec s;
  s.extensions = {};
  Bytes contents = Contents(s);
  // Without extensions the contents end in the two zero bytes of the list length, so the entry now
  // stops right after the public name.
  contents.resize(contents.size() - 2);  // the extension list's length is cut off
  // An entry of another version, whose first bytes would read as an empty
  // extension list.
  Bytes next = Entry(0x0000, {});
  auto r = ParseECHConfigList(List({Entry(kECHVersion, contents), next}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: malformed ECHConfig, invalid extensions field");

  // Bytes left over inside an entry are passed over with it.
  Bytes padded = Contents(s);
  padded.push_back(0);
  // The third entry is found only if the parser moves on by Length and not by the fields it has
  // read. The entry of version 0 gives no result, so two of the three remain.
  auto ok = ParseECHConfigList(List({Entry(kECHVersion, padded), next, Entry(ConfigSpec{})}));
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  // The input was a temporary that is gone by now, so only values held in the result itself may be
  // read, not the fields that point into the input.
  EXPECT_EQ((*ok)[1].ConfigID, 7);
}

TEST(ECHConfigList, ErrorTexts) {
  EXPECT_EQ(EchConfigErr{}.Error(), "tls: malformed ECHConfig");
  EXPECT_EQ(EchConfigErr{"public_name"}.Error(), "tls: malformed ECHConfig, invalid public_name field");
  // One byte cannot hold the 16-bit version, so the very first field is the one reported.
  auto p = ParseECHConfig(Bytes{0xfe});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err->field, "version");
  // The body "zz" would be no valid config. It is not looked at once the version differs, so the
  // result is a skip and not an error.
  auto skipped = ParseECHConfig(Entry(0x1234, Text("zz")));
  EXPECT_FALSE(skipped.err);
  EXPECT_TRUE(skipped.skipped);
}

// --- "ECH KEYS" -------------------------------------------------------------

Bytes KeyEntry(const Bytes& key, const Bytes& config) {
  Bytes b;
  // Key and config each get their own 16-bit length. The config is a complete entry with its
  // header, the same bytes that Entry returns.
  Put16(b, key.size());
  Put(b, key);
  Put16(b, config.size());
  Put(b, config);
  return b;
}

std::string Pem(const Bytes& content, std::string_view type = "ECH KEYS") {
  // Base64 turns each started group of 3 bytes into 4 characters. The extra one is for the
  // terminating NUL that EVP_EncodeBlock writes but does not count in its result, so the resize
  // below drops it.
  std::string b64(4 * ((content.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), content.data(), static_cast<int>(content.size()));
  b64.resize(static_cast<size_t>(n));
  std::string body;
  // Breaks the text into the 64-character lines of PEM. Empty content adds no line, which leaves a
  // block with only its BEGIN and END lines.
  for (size_t i = 0; i < b64.size(); i += 64) body += b64.substr(i, 64) + "\n";
  return "-----BEGIN " + std::string(type) + "-----\n" + body + "-----END " + std::string(type) + "-----\n";
}

TEST(ECHKeys, LoadsEntriesOfOneBlock) {
  Bytes config1 = Entry(ConfigSpec{});
  ConfigSpec other;
  other.configId = 2;
  Bytes config2 = Entry(other);
  Bytes content = KeyEntry(Bytes(32, 1), config1);
  Put(content, KeyEntry(Bytes(32, 2), config2));
  auto keys = loadECHKey(Pem(content));
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].PrivateKey, Bytes(32, 1));
  EXPECT_EQ((*keys)[0].Config, config1);
  EXPECT_EQ((*keys)[1].Config, config2);
  EXPECT_FALSE((*keys)[0].SendAsRetry);
  EXPECT_FALSE((*keys)[1].SendAsRetry);

  // The same text through the outer function gives an object that holds the keys. No file is
  // involved, so there is nothing to watch.
  auto set = LoadECHKey(Pem(content));
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(*set);
  EXPECT_EQ((*set)->Keys().size(), 2u);
  EXPECT_FALSE((*set)->Watching());

  // Empty text is a success with a null pointer, so a caller has to check the pointer as well as
  // the result.
  auto none = LoadECHKey("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ECHKeys, Failures) {
  Bytes entry = KeyEntry(Bytes(32, 1), Entry(ConfigSpec{}));
  Bytes stray = entry;
  // After a complete entry a single byte reads as the start of another one, whose key length would
  // need two bytes.
  stray.push_back(0);
  Bytes noConfig = KeyEntry(Bytes(32, 1), {});
  noConfig.resize(noConfig.size() - 1);  // config length cut in half
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"trailing blank line", Pem(entry) + "\n", "invalid ECH keys pem"},
      {"other type", Pem(entry, "ECH KEY"), "invalid ECH keys pem"},
      {"no block", "not pem at all", "invalid ECH keys pem"},
      {"bad base64", "-----BEGIN ECH KEYS-----\n!!!!\n-----END ECH KEYS-----\n", "invalid ECH keys pem"},
      {"second block", Pem(entry) + Pem(entry), "invalid ECH keys pem"},
      {"stray byte", Pem(stray), "parse ECH keys: error parsing private key"},
      {"cut config", Pem(noConfig), "parse ECH keys: error parsing config"},
      {"empty", Pem({}), "parse ECH keys: empty ECH keys"},
  };
  // Damage to the PEM frame gives the short "invalid ECH keys pem", while a block that decodes but
  // has bad content gives a text that starts with "parse ECH keys: ".
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = loadECHKey(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(loadECHKey(Pem(entry)).ok());
  // Text before the BEGIN line is passed over, unlike the blank line after the END line in the
  // table.
  EXPECT_TRUE(loadECHKey("leading words\n" + Pem(entry)).ok());
  EXPECT_EQ(UnmarshalECHKeys({}).error().Message(), "empty ECH keys");
}

// The tests write and load files by the same relative name, so both have to resolve to the same
// directory.
class ECHKeyFile : public testsupport::TempHomeTest {
 protected:
  ECHKeyFile() : TempHomeTest("krav-ech-") {}
};

TEST_F(ECHKeyFile, LoadsAndFollowsTheFile) {
  Bytes config = Entry(ConfigSpec{});
  Write("ech.pem", Pem(KeyEntry(Bytes(32, 1), config)));
  auto set = LoadECHKey("ech.pem");
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE(*set);
  EXPECT_TRUE((*set)->Watching());
  EXPECT_EQ((*set)->Keys().at(0).PrivateKey, Bytes(32, 1));

  Write("ech.pem", Pem(KeyEntry(Bytes(32, 2), config)));
  // The file is reloaded in the background, so the test polls until the new key shows. Only the
  // private key differs between the two versions of the file.
  ASSERT_TRUE(WaitFor([&] { return (*set)->Keys().at(0).PrivateKey == Bytes(32, 2); }));

  // A broken file keeps the last good keys.
  auto reloads = (*set)->Reloads();
  Write("ech.pem", "garbage");
  // A failed reload is counted too. Without this wait the next check could pass before the broken
  // file had been read at all.
  ASSERT_TRUE(WaitFor([&] { return (*set)->Reloads() > reloads; }));
  EXPECT_EQ((*set)->Keys().at(0).PrivateKey, Bytes(32, 2));
}

// Input that does not parse as key text is next taken as a path, and the error then carries the
// reasons of both attempts.
TEST_F(ECHKeyFile, TextWithTrailingLineIsTriedAsPath) {
  Bytes entry = KeyEntry(Bytes(32, 1), Entry(ConfigSpec{}));
  auto r = LoadECHKey(Pem(entry) + "\n");
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  // Only the start is compared, because the rest is the path error, which depends on the system.
  EXPECT_EQ(msg.rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0), 0u) << msg;

  auto missing = LoadECHKey("missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("or path error: open "), std::string::npos) << missing.error().Message();

  // A path outside the home directory is refused with an error of its own kind, which callers can
  // tell apart from a failed open.
  auto outside = LoadECHKey("/etc/hostname");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(IsErrNotSafePath(outside.error())) << outside.error().Message();

  // Here the path is good and the content is not, so the second half of the message is the parse
  // error of the file.
  Write("bad.pem", Pem({}));
  auto bad = LoadECHKey("bad.pem");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("or path error: parse ECH keys: empty ECH keys"), std::string::npos)
      << bad.error().Message();
}

}  // namespace
}  // namespace krav::component::ech
