// Encrypted Client Hello on the client side: the inner and outer hellos, the
// AAD with the payload zeroed, the padding, the HPKE round trip against the
// receiver side, the acceptance signal, the rejection error, and the ECH
// setting applied to both kinds of client configuration.
#include "component/ech/client.hpp"
#include "component/ech/echparser.hpp"
#include "component/ech/hpke.hpp"
#include "testing/tls13_server.hpp"
#include "component/utls/ech_client.hpp"
#include "component/utls/hello.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::component::utls {
namespace {

namespace hpke = ech::hpke;
using testsupport::Await;
using testsupport::MakeECHKey;

// The parsed form of a marshalled ClientHello, through the test server's parser.
testsupport::tls13srv::ClientHello Parse(const Bytes& msg) {
  // Skips the handshake header, one type byte and a three-byte length, because the parser takes
  // the body alone.
  auto p = testsupport::tls13srv::ParseClientHello(ByteView(msg).subspan(4), false);
  // The helpers throw because GoogleTest's ASSERT macros work only in functions returning void;
  // the exception still fails the running test.
  if (testsupport::tls13srv::Failed(p)) throw std::runtime_error(std::get<1>(p).Text);
  return std::get<0>(p);
}

// Builds the hello that the named fingerprint would send for this server name, before any ECH
// change is made to it.
HandshakeState Prepared(const std::string& fingerprint, const std::string& name) {
  HelloFingerprint fp;
  if (!GetFingerprint(fingerprint, fp)) throw std::runtime_error("no fingerprint " + fingerprint);
  HelloParams p;
  p.ServerName = name;
  auto st = BuildHandshakeState(fp, p);
  if (!st) throw std::runtime_error(st.error().Message());
  return std::move(*st);
}

// Keeps the server key beside the client's results, so a test can open as the receiver what the
// client sealed.
struct Built {
  ech::ECHServerKey key;
  ECHClientState state;
  ClientHelloMsg inner;
  Bytes outer;
};

// The steps depend on their order: the config list yields the client state, MakeInnerHello turns
// the prepared hello into the inner one in place, InnerRaw records its bytes, and only then is it
// sealed into the outer hello. The config has id 7 and offers the single AEAD 0x0003, which the
// tests rely on.
Built BuildOuter(const std::string& fingerprint, const std::string& name, uint8_t maxNameLength = 0) {
  Built b;
  b.key = MakeECHKey("public.example", 7, {0x0003}, maxNameLength);
  auto s = NewECHClientState(testsupport::ECHConfigListOf({b.key}));
  if (!s) throw std::runtime_error(s.error().Message());
  b.state = std::move(*s);
  b.inner = Prepared(fingerprint, name).Hello;
  if (auto m = MakeInnerHello(b.state, b.inner); !m) throw std::runtime_error(m.error().Message());
  // Marshalled after MakeInnerHello, since these bytes have to equal what the server rebuilds from
  // the payload.
  b.state.InnerRaw = b.inner.Marshal();
  auto o = SealOuterHello(b.state, b.inner);
  if (!o) throw std::runtime_error(o.error().Message());
  b.outer = std::move(*o);
  return b;
}

TEST(UtlsECH, InnerHelloMarksItselfAndOffersOnlyTLS13) {
  for (const std::string fp : {"chrome", "firefox", "randomized"}) {
    SCOPED_TRACE(fp);
    Built b = BuildOuter(fp, "secret.example");
    auto inner = Parse(b.state.InnerRaw);
    EXPECT_EQ(testsupport::tls13srv::ServerNameOf(inner), "secret.example");
    const auto* e = inner.Find(kExtECH);
    ASSERT_NE(e, nullptr);
    // Inside the inner hello the extension is just the one type byte, with no config id, key or
    // payload.
    EXPECT_EQ(e->Data, Bytes{kECHTypeInner});
    // GREASE values may stay because servers skip them; a real older version would let the inner
    // handshake be negotiated below TLS 1.3.
    for (uint16_t v : testsupport::tls13srv::VersionsOf(inner)) EXPECT_TRUE(v == 0x0304 || IsGrease(v)) << v;
  }
}

TEST(UtlsECH, OuterHelloCarriesPublicNameFreshRandomAndTheSealedInner) {
  Built b = BuildOuter("chrome", "secret.example");
  auto outer = Parse(b.outer);
  auto inner = Parse(b.state.InnerRaw);
  EXPECT_EQ(testsupport::tls13srv::ServerNameOf(outer), "public.example");
  // The randoms must differ, as an equal one would tie the visible hello to the hidden one. The
  // session id must match, because a server echoes it and the client has to accept the echo
  // whichever hello was used.
  EXPECT_NE(outer.Random, inner.Random);
  EXPECT_EQ(outer.SessionId, inner.SessionId);
  // The outer hello keeps the shape's versions (TLS 1.2 included).
  auto versions = testsupport::tls13srv::VersionsOf(outer);
  EXPECT_NE(std::find(versions.begin(), versions.end(), 0x0303), versions.end());
  const auto* x = outer.Find(kExtECH);
  ASSERT_NE(x, nullptr);
  auto parsed = testsupport::tls13srv::ParseECHOuter(*x);
  ASSERT_FALSE(testsupport::tls13srv::Failed(parsed));
  const auto& o = std::get<0>(parsed);
  // The id and the AEAD come from the key made in BuildOuter, so they show that the client took
  // both from the config and not from defaults.
  EXPECT_EQ(o.ConfigID, 7);
  EXPECT_EQ(o.KDF, 0x0001);
  EXPECT_EQ(o.AEAD, 0x0003);
  EXPECT_EQ(o.Enc, b.state.Enc);
  EXPECT_EQ(o.Enc.size(), hpke::kX25519EncSize);

  // The receiver opens the payload under the AAD with the payload zeroed
  // and gets the encoded inner hello back.
  ByteView body = ByteView(b.outer).subspan(4);
  Bytes aad = testsupport::tls13srv::OuterAAD(body, o);
  // The payload keeps its offset and length in the AAD and only its bytes become zero, so the
  // sealed size is still authenticated.
  EXPECT_TRUE(std::all_of(aad.begin() + static_cast<std::ptrdiff_t>(o.PayloadOffset),
                          aad.begin() + static_cast<std::ptrdiff_t>(o.PayloadOffset + o.Payload.size()),
                          [](uint8_t v) { return v == 0; }));
  auto cfg = ech::ParseECHConfig(b.key.Config);
  ASSERT_FALSE(cfg.err);
  // Has to name the same KDF and AEAD as the ids checked above, or the receiver derives other
  // keys.
  hpke::Suite suite{hpke::KemId::DhkemX25519HkdfSha256, hpke::KdfId::HkdfSha256, hpke::AeadId::ChaCha20Poly1305};
  // The HPKE info is the text "tls ech", a zero byte and the raw config. Both sides must build it
  // identically, which binds the keys to this exact config.
  Bytes info{'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), cfg.config.raw.begin(), cfg.config.raw.end());
  auto r = hpke::SetupBaseR(suite, o.Enc, b.key.PrivateKey, info);
  ASSERT_TRUE(r) << r.error().Message();
  auto plain = r->Open(aad, o.Payload);
  ASSERT_TRUE(plain) << plain.error().Message();
  // The second argument is the maximum name length, 0 here as in BuildOuter's default; another
  // value could pad differently and break the comparison.
  EXPECT_EQ(*plain, EncodeInnerHello(b.inner, 0));
  // The whole body as AAD (payload not zeroed) does not open.
  auto r2 = hpke::SetupBaseR(suite, o.Enc, b.key.PrivateKey, info);
  ASSERT_TRUE(r2);
  // A fresh receiver context is used because Open advances a sequence number. With that ruled out,
  // the wrong AAD is the only reason left for the failure.
  EXPECT_FALSE(r2->Open(body, o.Payload));
  // The decoded inner hello is the one the transcript takes.
  auto decoded = testsupport::tls13srv::DecodeInner(*plain, outer);
  ASSERT_FALSE(testsupport::tls13srv::Failed(decoded));
  // Decoding takes the outer hello too, since the encoded form leaves out the session id. The
  // result must equal InnerRaw exactly, or client and server would hash different transcripts and
  // the handshake would fail.
  EXPECT_EQ(testsupport::tls13srv::MarshalClientHello(std::get<0>(decoded)), b.state.InnerRaw);

  // A second hello (after HelloRetryRequest) sends no enc.
  auto second = SealOuterHello(b.state, b.inner);
  ASSERT_TRUE(second);
  // The same state is sealed twice. The receiver still holds the HPKE context from the first
  // hello, so the encapsulated key is left empty this time.
  auto p2 = testsupport::tls13srv::ParseECHOuter(*Parse(*second).Find(kExtECH));
  ASSERT_FALSE(testsupport::tls13srv::Failed(p2));
  EXPECT_TRUE(std::get<0>(p2).Enc.empty());
}

// Both names in a row fit within maxNameLength, for example 9 and 26 characters against 64, so
// each is padded as if it had the full length. A name above the limit would not be covered by
// this.
TEST(UtlsECH, PaddingHidesTheNameLength) {
  struct Case {
    std::string a, b;
    uint8_t maxNameLength;
  };
  const Case cases[] = {
      {"a.example", "a-much-longer-name.example", 64},
      {"x.io", "abcdefghij.example.org", 32},
      {"", "", 16},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a + " / " + tc.b);
    ECHClientState s;
    ClientHelloMsg ha = Prepared("chrome", tc.a).Hello, hb = Prepared("chrome", tc.b).Hello;
    // Each hello must be turned into an inner one before it is encoded. The state needs no config
    // for that, so an empty one serves both.
    ASSERT_TRUE(MakeInnerHello(s, ha));
    ASSERT_TRUE(MakeInnerHello(s, hb));
    Bytes ea = EncodeInnerHello(ha, tc.maxNameLength), eb = EncodeInnerHello(hb, tc.maxNameLength);
    // The total is rounded up to a multiple of 32, which hides small differences that the name
    // padding leaves.
    EXPECT_EQ(ea.size() % 32, 0u);
    EXPECT_EQ(ea.size(), eb.size());
  }
}

TEST(UtlsECH, ConfirmationInServerHelloAndRetry) {
  Transcript base;
  base.SetHash(Hash::SHA256);
  // Stands in for an earlier handshake message: type 1, a length of 2 and two body bytes. The
  // content does not matter as long as both sides hash the same.
  base.Write(Bytes{1, 0, 0, 2, 3, 3});
  std::array<uint8_t, 32> innerRandom{};
  innerRandom.fill(0x42);
  Bytes sh(60, 0x11);
  // Four header bytes and two version bytes put the random at 6 to 37, so its last eight bytes are
  // 30 to 37. They carry the signal and must be zero while it is computed.
  std::fill(sh.begin() + 30, sh.begin() + 38, 0);
  Bytes conf = ECHConfirmation(Hash::SHA256, base, sh, innerRandom, "ech accept confirmation");
  std::copy(conf.begin(), conf.end(), sh.begin() + 30);
  EXPECT_TRUE(ServerHelloAcceptsECH(Hash::SHA256, base, sh, innerRandom));
  // Index 31 lies within the signal, so flipping a single bit there must turn acceptance into
  // rejection.
  sh[31] ^= 1;
  EXPECT_FALSE(ServerHelloAcceptsECH(Hash::SHA256, base, sh, innerRandom));

  // HRR: header, version, random, empty session id, suite, compression, then
  // one ech extension of 8 bytes.
  Bytes hrr = {2, 0, 0, 0, 3, 3};
  hrr.insert(hrr.end(), kHelloRetryRequestRandom.begin(), kHelloRetryRequestRandom.end());
  // Everything after the random: empty session id, suite, compression, an extensions length of 12,
  // then type, length 8 and eight zero bytes. The zeros hold the place of the signal during the
  // computation.
  Bytes rest = {0, 0x13, 0x01, 0, 0, 12, 0xfe, 0x0d, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  hrr.insert(hrr.end(), rest.begin(), rest.end());
  // The message is 6 + 32 + 18 = 56 bytes, so the length is 52 and fits the lowest of the three
  // length bytes.
  hrr[3] = static_cast<uint8_t>(hrr.size() - 4);
  // A retry uses its own label, so its signal cannot pass for the one in a ServerHello.
  Bytes hconf = ECHConfirmation(Hash::SHA256, base, hrr, innerRandom, "hrr ech accept confirmation");
  // The extension comes last, so its eight bytes are the end of the message.
  std::copy(hconf.begin(), hconf.end(), hrr.end() - 8);
  EXPECT_TRUE(HelloRetryAcceptsECH(Hash::SHA256, base, hrr, innerRandom));
  hrr.back() ^= 1;
  EXPECT_FALSE(HelloRetryAcceptsECH(Hash::SHA256, base, hrr, innerRandom));
}

TEST(UtlsECH, RejectionErrorCarriesRetryConfigs) {
  const Bytes retry = {0, 3, 1, 2, 3};
  Error e = ECHRejectionError(retry);
  EXPECT_EQ(e.Message(), "tls: server rejected ECH");
  EXPECT_TRUE(e.Is(ErrECHRejected()));
  EXPECT_EQ(ECHRetryConfigList(e), retry);
  // A rejection without configs is still a rejection; the empty list only says there is nothing to
  // retry with.
  EXPECT_TRUE(ECHRetryConfigList(ECHRejectionError({})).empty());
  // Text that merely mentions retry configs gives no list, even with hex digits in it, so an
  // unrelated error cannot supply one.
  EXPECT_TRUE(ECHRetryConfigList(Error::New("ech retry configs: 0001")).empty());
}

TEST(UtlsECH, ConfigListWithoutUsableConfig) {
  auto key = MakeECHKey("public.example", 1);
  // Version and length take two bytes each and the config id one, so the KEM id sits at bytes 5
  // and 6. After both writes it reads 0x0010, which this client does not accept.
  Bytes badKem = key.Config;
  badKem[5] = 0x00;  // KEM 0x0020 -> 0x0000
  badKem[6] = 0x10;
  struct Case {
    const char* name;
    Bytes list;
    std::string want;
  };
  // Two failures are kept apart. A list that parses but offers nothing usable, even an empty one,
  // has no valid configs; the last row announces five bytes and holds one, so it is malformed. The
  // AEAD 0xffff only exports secrets and cannot seal a hello.
  const Case cases[] = {
      {"unknown kem", testsupport::tls13srv::ConfigListOf({{badKem, key.PrivateKey, false}}),
       "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"export-only aead", testsupport::ECHConfigListOf({MakeECHKey("p.example", 2, {0xffff})}),
       "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"empty list", Bytes{0, 0}, "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"malformed", Bytes{0, 5, 1}, "tls: malformed ECHConfigList"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = NewECHClientState(tc.list);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), tc.want);
  }
}

// ---- the ECH setting on client configurations ----

std::shared_ptr<ech::Config> FixedSetting(Bytes list) {
  auto e = std::make_shared<ech::Config>();
  // Answers any name with the same list, so these tests depend only on what the handlers do with
  // it.
  e->GetEncryptedClientHelloConfigList = [list](ContextPtr, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
    co_return list;
  };
  return e;
}

// A single shared object, so Is can be checked against the very error the callback returned. It is
// never deleted, which keeps the reference valid through program exit.
const Error& ErrBoom() {
  static const Error& e = *new Error(Error::New("boom"));
  return e;
}

std::shared_ptr<ech::Config> FailingSetting() {
  auto e = std::make_shared<ech::Config>();
  e->GetEncryptedClientHelloConfigList = [](ContextPtr, std::string) -> awaitable<Result<std::vector<uint8_t>>> {
    co_return ErrBoom();
  };
  return e;
}

TEST(ECHClientHandle, VersionsRaisedOnlyWhenSet) {
  struct Case {
    uint16_t minIn, maxIn, minOut, maxOut;
  };
  // Zero means unset and stays zero. A set version below TLS 1.3 is raised to it, the maximum
  // included: with both at 1.2, raising only the minimum would leave an empty range.
  const Case cases[] = {
      {tls::VersionTLS12, 0, tls::VersionTLS13, 0},
      {0, 0, 0, 0},
      {tls::VersionTLS12, tls::VersionTLS12, tls::VersionTLS13, tls::VersionTLS13},
      {tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13},
  };
  // The two bytes are a list with no entries, yet the vector is not empty. The handlers pass it on
  // as it is and leave parsing to the client.
  const Bytes list = {0, 0};
  for (const auto& tc : cases) {
    tls::Config c;
    c.MinVersion = tc.minIn;
    c.MaxVersion = tc.maxIn;
    std::vector<uint8_t> out;
    ASSERT_TRUE(Await(ech::ClientHandle(FixedSetting(list), Context::Background(), c, &out)));
    EXPECT_EQ(c.MinVersion, tc.minOut);
    EXPECT_EQ(c.MaxVersion, tc.maxOut);
    EXPECT_EQ(out, list);
    // The same rules hold for the engine's configuration, but the list is stored in the
    // configuration itself, so no output argument is needed.
    utls::Config u;
    u.MinVersion = tc.minIn;
    u.MaxVersion = tc.maxIn;
    ASSERT_TRUE(Await(ech::ClientHandleUTLS(FixedSetting(list), Context::Background(), u)));
    EXPECT_EQ(u.MinVersion, tc.minOut);
    EXPECT_EQ(u.MaxVersion, tc.maxOut);
    EXPECT_EQ(u.EncryptedClientHelloConfigList, list);
  }
}

TEST(ECHClientHandle, NoSettingChangesNothingAndFailuresAreWrapped) {
  tls::Config c;
  c.MinVersion = tls::VersionTLS12;
  // A null setting counts as success and leaves the versions alone, so callers need not test for
  // it first.
  ASSERT_TRUE(Await(ech::ClientHandle(nullptr, Context::Background(), c)));
  EXPECT_EQ(c.MinVersion, tls::VersionTLS12);
  utls::Config u;
  u.MinVersion = tls::VersionTLS12;
  ASSERT_TRUE(Await(ech::ClientHandleUTLS(nullptr, Context::Background(), u)));
  EXPECT_EQ(u.MinVersion, tls::VersionTLS12);

  auto s = Await(ech::ClientHandleUTLS(FailingSetting(), Context::Background(), u));
  ASSERT_FALSE(s);
  // The wrapping adds context to the message, while Is still finds the original cause beneath it.
  EXPECT_EQ(s.error().Message(), "resolve ECH config error: boom");
  EXPECT_TRUE(s.error().Is(ErrBoom()));
  // The version is raised only after the list has been fetched, so a failed lookup leaves the
  // configuration as it was.
  EXPECT_EQ(u.MinVersion, tls::VersionTLS12);
  auto s2 = Await(ech::ClientHandle(FailingSetting(), Context::Background(), c));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "resolve ECH config error: boom");
  EXPECT_TRUE(s2.error().Is(ErrBoom()));
}

TEST(ECHClientHandle, StandardClientWithoutListOutFailsClearly) {
  tls::Config c;
  // With a list present and nowhere to put it, the call has to fail; success would let the caller
  // connect without ECH and expose the name.
  auto s = Await(ech::ClientHandle(FixedSetting({0, 3, 1, 2, 3}), Context::Background(), c));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ech::ErrStandardClientNoECH()));
  // An empty list means no ECH, which the standard client can do.
  EXPECT_TRUE(Await(ech::ClientHandle(FixedSetting({}), Context::Background(), c)));
}

}  // namespace
}  // namespace krav::component::utls
