/*
 * Checks key parsing, Bech32 text, armor decoding and decryption against keys and files produced
 * by the installed age tool, so the reader is measured against a separate writer. A fixture makes
 * two key pairs in a temporary folder and seals content by running shell commands; the tests then
 * hand over the result untouched or damaged in one chosen place. Decrypt takes file bytes and
 * parsed identities, while DecryptBytes takes key texts and returns content that does not begin
 * with the armor line as it came. Failures are compared by message text, so rewording an error
 * means changing the tables here. Fixture tests are skipped where the tool is absent.
 */
#include "config/encrypted/age.hpp"
#include "config/encrypted/bech32.hpp"

#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace krav::config {
namespace {

namespace fs = std::filesystem;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The name is pasted into a shell command unquoted, so pass a plain word. The shell exits with 0
// when it can resolve the name, and both output streams are discarded.
bool HaveTool(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// Fixtures made by the age tool of the system in a fresh folder.
class AgeTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, but GoogleTest still calls TearDown.
  void SetUp() override {
    if (!HaveTool("age") || !HaveTool("age-keygen"))
      GTEST_SKIP() << "the age tool is not installed (package age): skipping encrypted input tests";
    // mkdtemp overwrites the six X characters in place, so it needs a writable string that ends in
    // them. The length stays the same, and tmpl holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "age-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (int i = 0; i < 2; ++i) {
      auto file = dir_ / fmt::format("key{}.txt", i);
      // With -o the key goes to the file and the remarks on standard error are dropped, so nothing
      // may arrive on standard output.
      ASSERT_EQ(Run(fmt::format("age-keygen -o {} 2>/dev/null", file.string())), "");
      keys_[i] = ReadFile(file);
      // The -y option derives the public recipient from the secret key file. Its prefix is
      // asserted before the line break is cut off, so pop_back never meets an empty string.
      recipients_[i] = Run(fmt::format("age-keygen -y {}", file.string()));
      ASSERT_TRUE(recipients_[i].starts_with("age1"));
      recipients_[i].pop_back();  // line break
    }
  }
  // dir_ is still empty when SetUp skipped or could not create the folder, and then there is
  // nothing to remove.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Standard output of a shell command; a failure fails the test.
  std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      // A fatal ASSERT needs a function returning void, so the failure is recorded here and the
      // caller gets an empty string.
      ADD_FAILURE() << "popen " << cmd;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose waits for the command and yields its exit status. It comes after the read loop has
    // reached the end, because a command with unread output could block on a full pipe.
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  }

  // The content encrypted by age to the given recipients.
  std::string Encrypt(std::string_view plain, bool armor, std::initializer_list<int> to = {0}) {
    // Both file names are reused by each call, so the returned string is the copy to keep. The
    // numbers in `to` are indexes into recipients_.
    auto in = dir_ / "plain", out = dir_ / "sealed";
    WriteFile(in, plain);
    // Without this, a failed age run would leave the previous result in place and ReadFile would
    // return it as if it were new.
    fs::remove(out);
    std::string cmd = "age";
    if (armor) cmd += " -a";
    // One -r per recipient lets the holder of any one of the matching keys open the file.
    for (int r : to) cmd += " -r " + recipients_[r];
    Run(fmt::format("{} -o {} {}", cmd, out.string(), in.string()));
    return ReadFile(out);
  }

  // Dereferences the result unchecked, so the key text must parse; KeysReadAsTheToolWritesThem
  // covers that step.
  std::vector<X25519Identity> Ids(int key) { return *parseIdentities(keys_[key]); }

  // Stays empty until mkdtemp has succeeded, which is what TearDown relies on.
  fs::path dir_;
  // Full text of the key files as the tool wrote them, comment lines included.
  std::string keys_[2];
  // Public recipients without the line break, under the same index as keys_.
  std::string recipients_[2];
};

TEST_F(AgeTest, KeysReadAsTheToolWritesThem) {
  for (int i = 0; i < 2; ++i) {
    auto ids = parseIdentities(keys_[i]);
    ASSERT_TRUE(ids.ok()) << ids.error().Message();
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ((*ids)[0].Recipient(), recipients_[i]);
    // The appended line break forces the match to reach the end of the line, so a key text cut
    // short would not pass.
    EXPECT_NE(keys_[i].find((*ids)[0].String() + "\n"), std::string::npos);
  }
  // One text with both keys, CRLF line ends and blank lines.
  std::string both = keys_[0] + "\r\n\r\n" + keys_[1];
  auto ids = parseIdentities(both);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[1].Recipient(), recipients_[1]);

  std::string key = (*ids)[0].String();
  std::string badSum = key;
  // The last character belongs to the checksum. Q and P are both in the Bech32 alphabet, so the
  // refusal comes from the checksum and not from an illegal character.
  badSum.back() = badSum.back() == 'Q' ? 'P' : 'Q';
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  std::string mixed = key;
  // The third character from the end may be a digit, which tolower leaves alone. The next line
  // then lowers the first letter instead, so the text has mixed case either way.
  mixed[mixed.size() - 3] = static_cast<char>(std::tolower(mixed[mixed.size() - 3]));
  if (mixed == key) mixed[0] = 'a';
  struct Case {
    std::string text;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"", "no secret keys found"},
      {"# created: now\n\n", "no secret keys found"},
      {lower, ""},
      {badSum, "error at line 1: malformed secret key: invalid checksum"},
      {"# a\n\n" + key + "\nnot-a-key\n", "error at line 4: malformed secret key:"},
      {mixed, "error at line 1: malformed secret key: mixed case"},
      {recipients_[0], "error at line 1: malformed secret key: unknown type \"age\""},
      {" " + key, "error at line 1: malformed secret key:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parseIdentities(tc.text);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << r.error().Message();
    }
  }
}

TEST(Bech32Test, RoundTrip) {
  std::vector<uint8_t> data(32);
  // The largest value is 31 * 7 = 217, so nothing wraps. The 32 bytes are 256 bits, which Bech32
  // cuts into groups of five: 51 full groups and one left with a single data bit and four bits of
  // padding.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::string text = bech32::Encode("age", data);
  auto d = bech32::Decode(text);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->hrp, "age");
  EXPECT_EQ(d->data, data);
  // The checksum catches a changed character.
  text[10] = text[10] == 'q' ? 'p' : 'q';
  // Position 10 lies behind the "age1" prefix, in the data part, and the replacement is again a
  // legal character.
  EXPECT_FALSE(bech32::Decode(text).ok());
}

// Runs each size through both forms: binary straight into Decrypt, armored through DecryptBytes,
// and armored through DecodeArmor followed by Decrypt. The chunk size is 65536 bytes, so the list
// sits on both sides of that border.
TEST_F(AgeTest, DecryptsBinaryAndArmoredFilesOfEverySize) {
  // Empty, inside one chunk, exactly one chunk, just over, and several.
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 7};
  auto ids = Ids(0);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string plain = RandomBytes(size, static_cast<uint32_t>(size));

    std::string binary = Encrypt(plain, false);
    auto got = Decrypt(binary, ids);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, plain);

    std::string armored = Encrypt(plain, true);
    ASSERT_TRUE(armored.starts_with(kAgeArmorBegin));
    auto viaBytes = DecryptBytes(armored, std::vector<std::string>{keys_[0]});
    ASSERT_TRUE(viaBytes.ok()) << viaBytes.error().Message();
    EXPECT_EQ(*viaBytes, plain);
    auto unarmored = DecodeArmor(armored);
    ASSERT_TRUE(unarmored.ok()) << unarmored.error().Message();
    EXPECT_TRUE(Decrypt(*unarmored, ids).ok());
  }

  // A large configuration document.
  std::string doc;
  // Comes to 1,708,890 bytes, which takes 27 chunks, and the armored form adds many thousands of
  // base64 lines.
  for (int i = 0; i < 40000; ++i) doc += fmt::format("  - DOMAIN-SUFFIX,host{}.example,DIRECT\n", i);
  auto got = DecryptBytes(Encrypt(doc, true), std::vector<std::string>{keys_[0]});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, doc);
}

TEST_F(AgeTest, KeyChoice) {
  std::string plain = "mixed-port: 7890\n";
  std::string forFirst = Encrypt(plain, true, {0});
  std::string forBoth = Encrypt(plain, true, {0, 1});
  struct Case {
    const char* name;
    // Points at forFirst or forBoth above, which outlive the table.
    const std::string* data;
    std::vector<std::string> keys;
    std::string error;  // "" for success
  };
  // The order of keys does not matter, and one text may hold several. All key texts must parse
  // before decryption: "junk" fails the call although the second key would open the file. An empty
  // list and a text without keys give different errors.
  const Case cases[] = {
      {"second key text matches", &forFirst, {keys_[1], keys_[0]}, ""},
      {"both keys in one text", &forFirst, {keys_[1] + keys_[0]}, ""},
      {"one of two recipients", &forBoth, {keys_[1]}, ""},
      {"wrong identity", &forFirst, {keys_[1]}, "no identity matched any of the recipients"},
      {"no keys", &forFirst, {}, "no identities specified"},
      {"comment-only key text", &forFirst, {"# nothing\n"}, "no secret keys found"},
      {"bad key before a good one", &forFirst, {"junk", keys_[0]},
       "error at line 1: malformed secret key: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = DecryptBytes(*tc.data, tc.keys);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, plain);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Message().starts_with(tc.error)) << r.error().Message();
    }
  }
}

TEST_F(AgeTest, OtherContentPassesThroughUnchanged) {
  std::string armored = Encrypt("secret: 1\n", true);
  // The armor line counts when it starts at the very first byte and is complete. One space or line
  // break in front, or a cut to 33 of its 34 characters, makes the data ordinary content. No keys
  // are needed for such content, hence the empty key list below.
  const std::string cases[] = {
      "",
      "mixed-port: 7890\nmode: rule\n",
      std::string(kAgeArmorBegin.substr(0, 33)),
      " " + armored,
      "\n" + armored,
      Encrypt("secret: 1\n", false),  // only the armored form is recognised
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.substr(0, 40));
    auto r = DecryptBytes(data, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, data);
  }
  // The armor line alone, and anything after it, is taken as encrypted.
  EXPECT_EQ(DecryptBytes(std::string(kAgeArmorBegin), {}).error().Message(),
            "no identities specified");
}

TEST_F(AgeTest, BrokenArmorIsRefused) {
  std::string armored = Encrypt(RandomBytes(300, 9), true);
  // Offset of the first base64 line, just behind the opening line. The damaged copies below are
  // placed relative to it.
  size_t body = armored.find('\n') + 1;
  size_t endLine = armored.find(kAgeArmorEnd);
  std::string badChar = armored;
  badChar[body + 5] = '*';
  std::string noEnd = armored.substr(0, endLine);
  std::string trailing = armored + "x\n";
  std::string longLine = armored;
  // Full lines hold 64 characters, so offset 64 is the line break. Removing it leaves one line of
  // 128.
  longLine.erase(body + 64, 1);  // joins the first two lines
  std::string shortThenFull = armored;
  // Splits the first line into 10 and 54 characters. A short line may only be the last one, so the
  // line after it is refused.
  shortThenFull.insert(body + 10, "\n");
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"invalid character", badChar, "armor: invalid base64 data"},
      {"no closing line", noEnd, "armor: unexpected end of armored data"},
      {"data after the closing line", trailing, "armor: trailing data after armored file"},
      {"line too long", longLine, "armor: base64 line too long"},
      {"short line inside", shortThenFull, "armor: invalid line after a short line"},
      {"garbage body", std::string(kAgeArmorBegin) + "\n!!!!\n" + std::string(kAgeArmorEnd),
       "armor: invalid base64 data"},
      {"no line break after the first line", std::string(kAgeArmorBegin) + "YWdl",
       "armor: invalid first line"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = DecryptBytes(tc.data, std::vector<std::string>{keys_[0]});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.error);
  }
  // Trailing blank lines and CRLF line ends are fine.
  std::string crlf;
  // Puts a carriage return before each line break, as in a file saved with CRLF ends.
  for (char c : armored) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const auto& ok : {armored + "\n\n", crlf}) {
    auto r = DecryptBytes(ok, std::vector<std::string>{keys_[0]});
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
}

TEST_F(AgeTest, TamperedOrTruncatedFilesFail) {
  auto ids = Ids(0);
  // 204,800 bytes: three full chunks of 65,536 and a last one of 8,192, so a cut can fall on a
  // chunk border with more data due.
  std::string plain = RandomBytes(200 * 1024, 5);
  std::string file = Encrypt(plain, false);
  // The header closes with a line starting "--- " that holds its MAC. Adding 1 steps over the line
  // break, so macLine is the first dash.
  size_t macLine = file.find("\n--- ") + 1;
  size_t payload = file.find('\n', macLine) + 1;
  // A 16-byte nonce comes first, then the sealed chunk with its 16-byte tag.
  size_t firstChunkEnd = payload + 16 + 65536 + 16;

  std::string badMac = file;
  // Four characters on is the start of the MAC. A and B are both valid base64, so the line still
  // decodes but to another value.
  badMac[macLine + 4] = badMac[macLine + 4] == 'A' ? 'B' : 'A';
  std::string flipped = file;
  flipped[payload + 16 + 100] ^= 1;
  std::string badShare = file;
  // "-> X25519 " is ten characters long, so this is the first character of the ephemeral share.
  size_t share = file.find("-> X25519 ") + 10;
  badShare[share] = badShare[share] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  // The cut after the first chunk leaves that chunk intact, yet it fails because the final chunk
  // is sealed with its own marker. A changed share is reported as no matching identity, since the
  // file key must be unwrapped before the MAC can be checked. In the stanza without share, 43
  // base64 characters stand for a 32-byte MAC, so the header parses and the recipient block is
  // what fails.
  const Case cases[] = {
      {"last byte cut", file.substr(0, file.size() - 1),
       "failed to decrypt and authenticate payload chunk"},
      {"cut after the first chunk", file.substr(0, firstChunkEnd),
       "failed to decrypt and authenticate payload chunk"},
      {"cut inside the nonce", file.substr(0, payload + 8), "failed to read nonce: unexpected EOF"},
      {"cut inside the header", file.substr(0, macLine + 10),
       "failed to read header: unexpected end of header"},
      {"payload byte changed", flipped, "failed to decrypt and authenticate payload chunk"},
      {"header MAC changed", badMac, "bad header MAC"},
      {"ephemeral share changed", badShare, "no identity matched any of the recipients"},
      {"not an age file", "hello", "failed to read header: unexpected intro"},
      {"header without end",
       "age-encryption.org/v1\n-> x " + std::string(300 * 1024, 'a'),
       "failed to read header: header is too large"},
      {"bad stanza line", "age-encryption.org/v1\n->  x\n\n--- AAAA\n",
       "failed to read header: malformed stanza opening line"},
      {"X25519 stanza without share", "age-encryption.org/v1\n-> X25519\n\n--- " +
                                          std::string(43, 'A') + "\n",
       "invalid X25519 recipient block"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Decrypt(tc.data, ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.error);
  }
  // The untouched file still opens, so the failures above come from the changes and not from the
  // fixture.
  auto r = Decrypt(file, ids);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, plain);
}

}  // namespace
}  // namespace krav::config
