// The panel cipher and envelope: key parsing, endpoint names and bodies,
// both base64 alphabets, the short and broken payloads, the envelope's
// status rules; checked against the fake panel's own cipher and against
// `openssl enc -aes-256-cbc`.
#include "panel/envelope.hpp"

#include "panel/api_helper.hpp"
#include "panel/tests/panel_testing.hpp"

#include <boost/json.hpp>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace tarvix::panel {
namespace {

using testing::kTestKeyHex;

PanelKey testKey() { return *parseHexKey32(kTestKeyHex); }

TEST(PanelKeyTest, ParseHexKey32) {
  const std::string key(kTestKeyHex);
  struct Case {
    std::string text;
    bool some;
  };
  const Case cases[] = {
      {key, true},
      {"  " + key + "\n", true},
      {key.substr(0, 63), false},
      {key + "0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHexKey32(c.text).has_value(), c.some);
  }
  EXPECT_EQ((*parseHexKey32(key))[31], 0x1f);
  // Upper case reads the same.
  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*parseHexKey32(upper), *parseHexKey32(key));
  // A pair beyond f is a format error, not "no key".
  EXPECT_THROW(parseHexKey32("g" + key.substr(1)), std::invalid_argument);
  // The helper turns every bad text into no key; every endpoint then fails.
  ApiHelper api;
  api.installDiscoveryKey(key.substr(0, 63));
  api.setBaseUrl("https://panel.example", true);
  EXPECT_EQ(api.apiEndpoint("config").error().Message(), "E4301");
  api.installDiscoveryKey("zz" + key.substr(2));
  EXPECT_FALSE(api.key());
}

TEST(PanelCipherTest, EndpointNamesAreFreshAndUrlSafe) {
  const auto key = testKey();
  const auto a = *encryptEndpointName("config", key), b = *encryptEndpointName("config", key);
  EXPECT_NE(a, b);
  const QRegularExpression tail(QStringLiteral("^config\\|[0-9a-f]{32}$"));
  for (const auto& name : {a, b}) {
    EXPECT_EQ(name.find_first_of("=+/"), std::string::npos) << name;
    auto plain = decryptText(name, key);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(tail.match(QString::fromStdString(*plain)).hasMatch()) << *plain;
    // The fake panel's own cipher reads it too.
    auto fake = testing::fakeDecrypt(QByteArray::fromStdString(name), testing::testKeyBytes());
    ASSERT_TRUE(fake);
    EXPECT_EQ(fake->toStdString(), *plain);
  }
  ApiHelper api;
  api.installDiscoveryKey(kTestKeyHex);
  EXPECT_EQ(api.apiEndpoint("config").error().Message(), "ApiHelper not initialized with baseURL");
  api.setBaseUrl("https://panel.example", true);
  EXPECT_TRUE(api.apiEndpoint("config")->starts_with("https://panel.example/newapi/"));
  auto body = api.encryptParams({{"email", "a@b.c"}, {"n", 1}});
  ASSERT_TRUE(body);
  const std::string data(body->at("data").as_string());
  EXPECT_EQ(data.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(boost::json::parse(*decryptText(data, testKey())), (boost::json::value{{"email", "a@b.c"}, {"n", 1}}));
  ApiHelper noKey;
  EXPECT_EQ(noKey.encryptParams({}).error().Message(), "E4302");
}

TEST(PanelCipherTest, EitherAlphabetAndPaddingDecrypt) {
  const QByteArray plain = R"({"msg":"ok","v":"\u00e9???>>>"})";
  // The fake writes URL-safe without padding; rewrite it standard with "=".
  const QByteArray url = testing::fakeEncrypt(plain, testing::testKeyBytes());
  const QByteArray standard = QByteArray::fromBase64(url, QByteArray::Base64UrlEncoding).toBase64();
  for (const auto& text : {url, standard}) {
    auto got = decryptPayload(text.toStdString(), testKey());
    ASSERT_TRUE(got) << text.toStdString();
    EXPECT_EQ(got->at("msg"), "ok");
  }
}

TEST(PanelCipherTest, AgreesWithOpensslEnc) {
  QTemporaryDir dir;
  const std::string key(kTestKeyHex);
  const std::string ivHex = "0f0e0d0c0b0a09080706050403020100";
  const QByteArray plain = R"({"status":1,"msg":"from openssl"})";
  QProcess enc;
  enc.start("openssl", {"enc", "-aes-256-cbc", "-K", QString::fromStdString(key), "-iv", QString::fromStdString(ivHex)});
  ASSERT_TRUE(enc.waitForStarted(5000));
  enc.write(plain);
  enc.closeWriteChannel();
  ASSERT_TRUE(enc.waitForFinished(10000));
  const QByteArray cipher = enc.readAllStandardOutput();
  const QByteArray iv = QByteArray::fromHex(QByteArray::fromStdString(ivHex));
  const QByteArray text = (iv + cipher).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  // The client's and the fake's cipher both read what openssl wrote, and
  // the fake writes the same bytes with the same IV.
  EXPECT_EQ(decryptText(text.toStdString(), testKey()), plain.toStdString());
  EXPECT_EQ(testing::fakeDecrypt(text, testing::testKeyBytes()), plain);
  EXPECT_EQ(testing::fakeEncrypt(plain, testing::testKeyBytes(), iv), text);
}

TEST(PanelEnvelopeTest, DecodeCases) {
  const auto key = testKey();
  const auto sealed = [&](std::string_view json) { return *encryptText(json, key); };
  using boost::json::object;
  using boost::json::value;
  const std::string sixteen = base64UrlEncode(std::string(16, 'x'));
  const std::string seventeen = base64UrlEncode(std::string(17, 'x'));
  const std::string badPadding = [&] {
    // One block that decrypts to a last byte that no padding allows.
    auto b = base64DecodeLoose(sealed("0123456789abcde"));  // 15 bytes + 1 padding byte
    (*b)[b->size() - 17] ^= 0x01;  // flips the padding byte through CBC
    return base64UrlEncode(*b);
  }();
  struct Case {
    const char* name;
    object answer;
    object want;
  };
  const object errorAnswer{{"status", 0}, {"msg", "error"}};
  const Case cases[] = {
      {"text status 1", {{"status", "1"}, {"data", sealed(R"({"msg":"ok"})")}}, {{"msg", "ok"}, {"status", 1}}},
      {"text status x", {{"status", "x"}, {"data", sealed(R"({"msg":"ok"})")}}, {{"msg", "ok"}, {"status", 0}}},
      {"no status keeps the payload's", {{"data", sealed(R"({"status":7})")}}, {{"status", 7}}},
      {"data null text", {{"data", "null"}, {"a", 1}}, {{"data", "null"}, {"a", 1}, {"status", 0}}},
      {"data empty", {{"status", 1}, {"data", ""}}, {{"status", 1}, {"data", ""}}},
      {"data list", {{"data", boost::json::array{1}}}, {{"data", boost::json::array{1}}, {"status", 0}}},
      {"16 bytes", {{"status", 1}, {"data", sixteen}}, errorAnswer},
      {"17 bytes", {{"status", 1}, {"data", seventeen}}, errorAnswer},
      {"bad padding", {{"status", 1}, {"data", badPadding}}, errorAnswer},
      {"not base64", {{"status", 1}, {"data", "***"}}, errorAnswer},
      {"not an object", {{"status", 1}, {"data", sealed("[1,2]")}}, errorAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeEnvelope(c.answer, key);
    ASSERT_TRUE(got);
    EXPECT_EQ(value(*got), value(c.want));
  }
  EXPECT_EQ(decodeEnvelope({{"status", 1}}, std::nullopt).error().Message(), "E4303");
}

TEST(PanelEnvelopeTest, MalformedUtf8BecomesReplacementCharacters) {
  const auto key = testKey();
  auto got = decryptPayload(*encryptText("{\"msg\":\"a\xff" "b\"}", key), key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("msg"), "a\xEF\xBF\xBD" "b");
}

TEST(PanelScrambleTest, BuiltInTextsRoundTrip) {
  const std::array<std::uint8_t, 8> table{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  auto key = makeScrambleKey("0123456789abcdef", table);
  ASSERT_TRUE(key);
  const std::string plain(kTestKeyHex);
  std::string mixed = plain;
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(mixed[i] ^ (*key)[i % key->size()]);
  const std::string text = QByteArray::fromStdString(mixed).toBase64().toStdString();
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(descramble(text, *key), plain);
  EXPECT_FALSE(makeScrambleKey("0123", table));
  // A wrong key gives bytes that are not UTF-8 (most of the time) or a
  // different text, never the key.
  auto wrong = descramble(text, std::vector<std::uint8_t>(8, 0xEE));
  EXPECT_NE(wrong.value_or(""), plain);
}

}  // namespace
}  // namespace tarvix::panel
