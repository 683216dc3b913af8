// The ech-opts and reality-opts blocks: decoding from a proxy entry, the
// checks of Parse, and the ECH list looked up through the proxy-server host
// resolver.
#include "adapter/outbound/ech_opts.hpp"
#include "adapter/outbound/reality_opts.hpp"
#include "adapter/tests/adapter_testing.hpp"

#include "common/convert/converter.hpp"
#include "common/structure/text.hpp"
#include "common/structure/value.hpp"
#include "component/resolver/ech_lookup.hpp"
#include "component/resolver/resolver.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
using ByteVector = std::vector<uint8_t>;
using component::dialer::IpList;
namespace resolver = component::resolver;

// The standard alphabet with padding kept, which is the form a fixed ECH config is written in. The
// REALITY keys below need the other form, made by RawURLBase64.
std::string StdBase64(const ByteVector& b) { return structure::text::EncodeBase64(b.data(), b.size()); }

// Swaps in the URL alphabet and strips the padding. 32 bytes encode to 44 characters ending in one
// '=', so 43 remain, the length of a public key in a proxy entry.
std::string RawURLBase64(const ByteVector& b) {
  std::string s = convert::urlSafe(StdBase64(b));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A 32-byte key whose bytes all differ, running from 0x40 to 0x9d in steps of 3 without overflow.
// A byte that is dropped, swapped or shifted therefore shows up in a comparison.
ByteVector KeyBytes() {
  ByteVector b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i * 3);
  return b;
}

// Both arguments are taken by value, so the coroutine frame holds the config and the name until
// the look-up has finished. References could dangle once the caller's temporaries are gone.
awaitable<Result<ByteVector>> Ask(std::shared_ptr<component::ech::Config> cfg, std::string serverName) {
  co_return co_await cfg->GetEncryptedClientHelloConfigList(Context::Background(), std::move(serverName));
}

// The blocking form the tests call: it runs one Ask to its end and hands over the result, so
// whatever the fake resolvers recorded is complete when it returns.
Result<ByteVector> AskList(const std::shared_ptr<component::ech::Config>& cfg, std::string serverName) {
  return Await(Ask(cfg, std::move(serverName)));
}

// A resolver of the DNS subsystem with an HTTPS-record side: answers every
// look-up with one fixed result and records the names asked.
class FakeResolver final : public resolver::Resolver, public resolver::ECHConfigLookup {
 public:
  FakeResolver(Result<ByteVector> answer, bool usable = true) : answer_(std::move(answer)), usable_(usable) {}

  bool Invalid() const override { return usable_; }
  // The three address look-ups are there only because the interface asks for them. They give an
  // error, so code that took an address look-up for the HTTPS one would not get a usable answer.
  awaitable<Result<IpList>> LookupIP(ContextPtr, std::string) override { co_return errorf("unused"); }
  awaitable<Result<IpList>> LookupIPv4(ContextPtr, std::string) override { co_return errorf("unused"); }
  awaitable<Result<IpList>> LookupIPv6(ContextPtr, std::string) override { co_return errorf("unused"); }
  void ResetConnection() override {}

  // The name is stored before the answer is given, so a look-up that ends in an error is recorded
  // too. The inner block releases the lock before the coroutine returns.
  awaitable<Result<ByteVector>> LookupECHConfigList(ContextPtr, std::string fqdn) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(std::move(fqdn));
    }
    co_return answer_;
  }

  // Gives back a copy made under the lock, so a test can compare it while the resolver stays
  // installed.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  Result<ByteVector> answer_;
  bool usable_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The system resolver's HTTPS look-up.
class FakeSystemLookup final : public resolver::ECHConfigLookup {
 public:
  explicit FakeSystemLookup(ByteVector answer) : answer_(std::move(answer)) {}
  awaitable<Result<ByteVector>> LookupECHConfigList(ContextPtr, std::string fqdn) override {
    asked.push_back(std::move(fqdn));
    co_return answer_;
  }
  // Open to the tests and without a lock: they read it only after AskList has returned, when no
  // look-up is running.
  std::vector<std::string> asked;

 private:
  ByteVector answer_;
};

// Every test leaves the process-wide slots as it found them (empty).
class ECHLookupTest : public ::testing::Test {
 protected:
  // Clears the slots before the test as well, so a resolver left installed by some other test in
  // the same process cannot answer here.
  void SetUp() override { TearDown(); }
  void TearDown() override {
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetSystemECHConfigLookup(nullptr);
  }
};

// ---------------------------------------------------------------------------
// ECHOptions

TEST(ECHOptionsTest, DecodedFromProxyEntry) {
  // The number 1 has to arrive as true in the bool field, and the underscore spelling of
  // query_server_name has to reach QueryServerName.
  ECHOptions o;
  auto m = MapOf(R"({"enable":1,"config":"AQID","query_server_name":"pub.example"})");
  Error e = structure::ProxyDecoder().Decode(m, &o);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(o.Enable);
  EXPECT_EQ(o.Config, "AQID");
  EXPECT_EQ(o.QueryServerName, "pub.example");

  // An empty map is no error, as no key is required, and Enable stays false. The other decoder is
  // used here, so both are shown to accept the type.
  ECHOptions empty;
  EXPECT_FALSE(structure::ObfsDecoder().Decode(MapOf("{}"), &empty));
  EXPECT_FALSE(empty.Enable);
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The options are listed as Enable, Config, QueryServerName.
struct ECHParseCase {
  std::string name;
  ECHOptions options;
  bool on;                // a setting is made
  std::string error;      // "" for success
};

class ECHParseCases : public ::testing::TestWithParam<ECHParseCase> {};

// Parse has three outcomes: an error, success with a null pointer when ECH is off, and success
// with a config. A row with an error text ends after the message check, so its on value is not
// looked at.
TEST_P(ECHParseCases, ParsesOrFails) {
  const ECHParseCase& c = GetParam();
  auto parsed = c.options.Parse();
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // The outer result says whether Parse succeeded, the inner pointer whether there is a setting at
  // all. Both must be checked before the config is used.
  EXPECT_EQ(*parsed != nullptr, c.on);
  if (*parsed) {
    // Only the presence of the callback is checked here. Calling it could start a look-up, which
    // the ECHLookupTest cases do with fake resolvers installed.
    EXPECT_TRUE(static_cast<bool>((*parsed)->GetEncryptedClientHelloConfigList));
  }
}

// The switch is looked at before the config, so a broken text is harmless while ECH is off. When
// on, an empty config selects DNS and any other text must be padded standard base64. The messages
// carry the offset of the fault: in "AA*A" the star is at byte 2, in "-_-_" the first character is
// already outside the alphabet, and the unpadded "AQI" is reported at byte 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ECHParseCases,
    ::testing::Values(
        ECHParseCase{"OffIgnoresBadConfig", {false, "%%% not base64", ""}, false, ""},
        ECHParseCase{"OffByDefault", {}, false, ""},
        ECHParseCase{"FixedList", {true, "AAQBAgME", ""}, true, ""},
        ECHParseCase{"FromDNS", {true, "", ""}, true, ""},
        ECHParseCase{"FromDNSWithQueryName", {true, "", "pub.example"}, true, ""},
        ECHParseCase{"BadCharacter", {true, "AA*A", ""}, false,
                     "base64 decode ech config string failed: illegal base64 data at input byte 2"},
        ECHParseCase{"MissingPadding", {true, "AQI", ""}, false,
                     "base64 decode ech config string failed: illegal base64 data at input byte 0"},
        ECHParseCase{"URLAlphabet", {true, "-_-_", ""}, false,
                     "base64 decode ech config string failed: illegal base64 data at input byte 0"}),
    [](const auto& info) { return info.param.name; });

// The installed resolver would answer with an error, so a fixed config that still went to DNS
// would fail the look-up as well as leave a name in Asked. The query name set here has no effect
// beside a fixed list.
TEST_F(ECHLookupTest, FixedListForEveryServerNameWithoutDNS) {
  auto fake = std::make_shared<FakeResolver>(errorf("must not be asked"));
  resolver::SetProxyServerHostResolver(fake);
  const ByteVector list = {0x00, 0x04, 0xfe, 0x0d, 0x00, 0x00};
  auto parsed = ECHOptions{true, StdBase64(list), "ignored.example"}.Parse();
  ASSERT_TRUE(parsed.ok());
  // The empty name is included because a fixed list does not depend on the server name at all.
  for (std::string name : {"a.example", "b.example", ""}) {
    auto got = AskList(*parsed, name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, list) << name;
  }
  EXPECT_TRUE(fake->Asked().empty());
}

// With no query name configured, the name passed at call time is the one looked up.
// "server.example" gains a closing dot, while "other.example." already has one and must not get a
// second.
TEST_F(ECHLookupTest, TLSServerNameAskedWhenNoQueryName) {
  const ByteVector list = {0x00, 0x02, 0xaa, 0xbb};
  auto fake = std::make_shared<FakeResolver>(list);
  resolver::SetProxyServerHostResolver(fake);
  auto parsed = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(parsed.ok());

  auto got = AskList(*parsed, "server.example");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, list);
  ASSERT_TRUE(AskList(*parsed, "other.example.").ok());
  // Each call asks again, with the name made fully qualified once.
  EXPECT_EQ(fake->Asked(), (std::vector<std::string>{"server.example.", "other.example."}));
}

// The configured name replaces the TLS server name in every query: two different servers lead to
// two look-ups of "cover.example.", and neither server name reaches the resolver.
TEST_F(ECHLookupTest, QueryServerNameAskedWhenSet) {
  auto fake = std::make_shared<FakeResolver>(ByteVector{1, 2, 3});
  resolver::SetProxyServerHostResolver(fake);
  auto parsed = ECHOptions{true, "", "cover.example"}.Parse();
  ASSERT_TRUE(parsed.ok());
  ASSERT_TRUE(AskList(*parsed, "server.example").ok());
  ASSERT_TRUE(AskList(*parsed, "another.example").ok());
  EXPECT_EQ(fake->Asked(), (std::vector<std::string>{"cover.example.", "cover.example."}));
}

// The error must compare equal to the one the resolver gave, not merely read alike, so the layers
// between may not wrap it or add a prefix.
TEST_F(ECHLookupTest, LookupErrorGivenBackUnchanged) {
  Error failure = errorf("no ECH config found in DNS records");
  resolver::SetProxyServerHostResolver(std::make_shared<FakeResolver>(failure));
  auto parsed = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(parsed.ok());
  auto got = AskList(*parsed, "server.example");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == failure);
  EXPECT_EQ(got.error().Message(), "no ECH config found in DNS records");
}

// Parse runs before any resolver is installed, so the config cannot hold on to one. Each call
// reads the slot afresh, and replacing the resolver takes effect for configs that already exist.
TEST_F(ECHLookupTest, ResolverReadAtEveryCall) {
  auto parsed = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(parsed.ok());
  auto first = std::make_shared<FakeResolver>(ByteVector{1});
  resolver::SetProxyServerHostResolver(first);
  ASSERT_EQ(*AskList(*parsed, "s.example"), ByteVector{1});
  auto second = std::make_shared<FakeResolver>(ByteVector{2});
  resolver::SetProxyServerHostResolver(second);
  ASSERT_EQ(*AskList(*parsed, "s.example"), ByteVector{2});
  // One look-up each: the first resolver is not asked again after it has been replaced.
  EXPECT_EQ(first->Asked().size(), 1u);
  EXPECT_EQ(second->Asked().size(), 1u);
}

// The system look-up answers {9, 9} and the unusable resolver holds {1}, so the two sources can be
// told apart. The first half runs with the resolver slot empty, the second with a resolver that
// must be passed over.
TEST_F(ECHLookupTest, SystemResolverServesWithoutUsableResolver) {
  auto system = std::make_shared<FakeSystemLookup>(ByteVector{9, 9});
  resolver::SetSystemECHConfigLookup(system);
  auto parsed = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(parsed.ok());

  // None installed (DNS off).
  auto got = AskList(*parsed, "a.example");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (ByteVector{9, 9}));

  // One installed without name servers.
  auto unusable = std::make_shared<FakeResolver>(ByteVector{1}, /*usable=*/false);
  resolver::SetProxyServerHostResolver(unusable);
  ASSERT_TRUE(AskList(*parsed, "b.example").ok());
  EXPECT_TRUE(unusable->Asked().empty());
  // Both names arrive in call order with the closing dot, so names are made fully qualified on
  // this path too.
  EXPECT_EQ(system->asked, (std::vector<std::string>{"a.example.", "b.example."}));
}

// The fixture has emptied both slots. The call must end in the shared error value, which callers
// can compare against, and not in an empty list.
TEST_F(ECHLookupTest, UnavailableLookupFailsClearly) {
  auto parsed = ECHOptions{true, "", ""}.Parse();
  ASSERT_TRUE(parsed.ok());
  // Neither a system look-up nor a resolver with an HTTPS side.
  auto got = AskList(*parsed, "a.example");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error() == resolver::ErrHTTPSLookupUnavailable());
  EXPECT_EQ(got.error().Message(), "HTTPS record look-up is not part of this build");

  // The interface's own default answers the same.
  resolver::ECHConfigLookup plain;
  auto direct = Await(plain.LookupECHConfigList(Context::Background(), "a.example."));
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error() == resolver::ErrHTTPSLookupUnavailable());
}

// ---------------------------------------------------------------------------
// RealityOptions

TEST(RealityOptionsTest, DecodedFromProxyEntry) {
  // The hyphenated keys of a proxy entry have to reach the matching fields. PublicKey is kept as
  // text here, so even "k" decodes; its form is checked later, in Parse.
  RealityOptions o;
  auto m = MapOf(R"({"public-key":"k","short-id":"ab12","support-x25519mlkem768":true})");
  Error e = structure::ProxyDecoder().Decode(m, &o);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(o.PublicKey, "k");
  EXPECT_EQ(o.ShortID, "ab12");
  EXPECT_TRUE(o.SupportX25519MLKEM768);

  RealityOptions empty;
  EXPECT_FALSE(structure::ProxyDecoder().Decode(MapOf("{}"), &empty));
}

// One row of the table. Rows that expect an error do not use on or wantShortID. The wanted short
// id is always eight bytes, with zeros where the row gives none.
struct RealityCase {
  std::string name;
  std::string publicKey;
  std::string shortID;
  bool hybrid;
  std::string error;                      // "" for success
  bool on;                                // a setting is made
  std::array<uint8_t, 8> wantShortID{};
};

class RealityParseCases : public ::testing::TestWithParam<RealityCase> {};

// A config exists only when the key text is not empty, so the result is an optional inside a
// Result. The first star below opens the Result and the second the optional, each after its own
// check.
TEST_P(RealityParseCases, ParsesOrFails) {
  const RealityCase& c = GetParam();
  auto parsed = RealityOptions{c.publicKey, c.shortID, c.hybrid}.Parse();
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->has_value(), c.on);
  if (!c.on) return;
  const auto& cfg = **parsed;
  // The wanted key is decoded from the row's own text, so the table need not repeat 32 bytes a
  // row. The decoder gives a string, hence the conversion of the key before comparing.
  auto raw = convert::DecodeBase64Text(c.publicKey, convert::Base64Alphabet::URL, false);
  ASSERT_TRUE(raw.ok);
  EXPECT_EQ(std::string(cfg.PublicKey.begin(), cfg.PublicKey.end()), raw.bytes);
  EXPECT_EQ(cfg.ShortID, c.wantShortID);
  EXPECT_EQ(cfg.SupportX25519MLKEM768, c.hybrid);
}

const std::string kKey = RawURLBase64(KeyBytes());
// 31 bytes leave one byte over after ten groups of three, so the text has 42 characters, one fewer
// than a proper key.
const std::string kShortKey = RawURLBase64(ByteVector(31, 0x11));
// 33 bytes make exactly 44 characters and need no padding. The text is valid base64, so only its
// length can get it refused.
const std::string kLongKey = RawURLBase64(ByteVector(33, 0x11));
// All-zero: a low-order point, which the TLS library takes as a key.
const std::string kZeroKey = RawURLBase64(ByteVector(32, 0));

// Short ids are hex, filled up with zeros on the right: "ab12" gives ab 12 and six zero bytes. The
// case of the two messages matters. An odd count or a character that is not hex gives "short ID",
// so 17 digits end there, while 18 digits are valid hex but make nine bytes, over the limit of
// eight, and give "short id". The rows with '+' and '*' have the right 43 characters, so the
// alphabet alone decides them.
INSTANTIATE_TEST_SUITE_P(
    Table, RealityParseCases,
    ::testing::Values(
        RealityCase{"OffIgnoresShortID", "", "0123456789abcdef0123", true, "", false, {}},
        RealityCase{"EmptyShortID", kKey, "", false, "", true, {}},
        RealityCase{"PartialShortID", kKey, "ab12", false, "", true, {0xab, 0x12, 0, 0, 0, 0, 0, 0}},
        RealityCase{"UpperCaseShortID", kKey, "AB12", true, "", true, {0xab, 0x12, 0, 0, 0, 0, 0, 0}},
        RealityCase{"FullShortID", kKey, "0123456789abcdef", false, "", true,
                    {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        RealityCase{"HybridFlagCopied", kKey, "00", true, "", true, {}},
        RealityCase{"LowOrderKeyAccepted", kZeroKey, "", false, "", true, {}},
        RealityCase{"ShortID17Digits", kKey, "0123456789abcdef0", false, "invalid REALITY short ID", false, {}},
        RealityCase{"ShortID18Digits", kKey, "0123456789abcdef01", false, "invalid REALITY short id", false, {}},
        RealityCase{"ShortID20Digits", kKey, "0123456789abcdef0123", false, "invalid REALITY short id", false, {}},
        RealityCase{"ShortIDSecondNotHex", kKey, "ag", false, "invalid REALITY short ID", false, {}},
        RealityCase{"ShortIDFirstNotHex", kKey, "x0", false, "invalid REALITY short ID", false, {}},
        RealityCase{"ShortIDOneDigit", kKey, "a", false, "invalid REALITY short ID", false, {}},
        RealityCase{"Key42Characters", kShortKey, "", false, "invalid REALITY public key", false, {}},
        RealityCase{"Key33Bytes", kLongKey, "", false, "invalid REALITY public key", false, {}},
        RealityCase{"KeyWithPadding", kKey + "=", "", false, "invalid REALITY public key", false, {}},
        RealityCase{"KeyStandardAlphabet", std::string(42, 'A') + "+", "", false, "invalid REALITY public key", false,
                    {}},
        RealityCase{"KeyNotBase64", std::string(42, 'A') + "*", "", false, "invalid REALITY public key", false, {}},
        // The key is checked before the short id.
        RealityCase{"KeyBeforeShortID", kShortKey, "zz", false, "invalid REALITY public key", false, {}}),
    [](const auto& info) { return info.param.name; });

// Pins the lengths the table's row names rely on: 32 bytes are ten groups of three and two bytes
// over, 40 + 3 characters.
TEST(RealityOptionsTest, Key43CharactersIs32Bytes) {
  ASSERT_EQ(kKey.size(), 43u);
  ASSERT_EQ(kShortKey.size(), 42u);
}

TEST(RealityOptionsTest, RefusedKeyWrapsTheLibraryError) {
  // Every 32-byte value is taken by the TLS library; a key of another size
  // shows how a refusal reads.
  ByteVector wrong(31, 0x11);
  // Called directly, because Parse turns down a key of the wrong length with its own message and
  // this error would not be seen.
  auto made = NewRealityPublicKey(wrong);
  ASSERT_FALSE(made.ok());
  const std::string prefix = "fail to create REALITY public key: ";
  // A search that may only match at position 0, in other words a test that the message begins with
  // the prefix. The size check after it makes sure that some reason follows.
  EXPECT_EQ(made.error().Message().rfind(prefix, 0), 0u) << made.error().Message();
  EXPECT_GT(made.error().Message().size(), prefix.size());
  ASSERT_EQ(made.error().Causes().size(), 1u);

  // A key of the right size must come back byte for byte, in the same order.
  auto ok = NewRealityPublicKey(KeyBytes());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ByteVector(ok->begin(), ok->end()), KeyBytes());
}

}  // namespace
}  // namespace krav::adapter::outbound
