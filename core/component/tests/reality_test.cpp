// The REALITY client against a REALITY test server on 127.0.0.1: the token
// in the session id, the proof check, the hybrid key share, the failed
// proof with its browser-like fallback request, invalid chains and
// cancellation.
#include "component/tls/reality.hpp"

#include "testing/reality_server.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/shapes.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <map>
#include <regex>
#include <string>
#include <thread>

namespace krav::component::tls {
namespace {

using realitytest::Mode;
using realitytest::Seen;
using RealityServer = realitytest::Server;

// Passed to the client as the server name and expected back as the :authority of the fallback
// request.
constexpr const char* kName = "reality.test";

// Browser shapes do not offer Ed25519 signatures, which the proof
// certificate's handshake needs from an OpenSSL server: the Chrome shape
// with Ed25519 added, and optionally without its X25519 key share.
utls::HelloFingerprint ChromeShape(bool withEd25519, bool dropX25519Share) {
  // The fingerprint holds only a pointer to its shape, so the shape must outlive this call. Each
  // pair of flags has its own slot: (true, false) uses 1, (false, true) uses 2 and (true, true)
  // uses 3.
  static utls::HelloShape shapes[4];
  utls::HelloFingerprint fp;
  EXPECT_TRUE(utls::GetFingerprint("chrome", fp));
  utls::HelloShape& sh = shapes[(withEd25519 ? 1 : 0) + (dropX25519Share ? 2 : 0)];
  // Starts again from the stock shape on each call, so the signature value added below doesn't
  // pile up. An earlier fingerprint with the same flags points to this same slot.
  sh = *fp.Shape;
  for (auto& x : sh.Extensions) {
    if (withEd25519 && x.Kind == utls::ShapeExtKind::U16List && x.Type == utls::kExtSignatureAlgorithms)
      x.Values.push_back(0x0807);
    if (dropX25519Share && x.Kind == utls::ShapeExtKind::KeyShare)
      std::erase_if(x.Shares, [](const utls::ShapeKeyShare& s) { return s.Group == utls::kGroupX25519; });
  }
  fp.Shape = &sh;
  return fp;
}

// The Chrome shape with exactly these key shares.
utls::HelloFingerprint ShapeWithShares(std::vector<utls::ShapeKeyShare> shares) {
  // A deque keeps references to its elements valid when it grows at the end. In a vector, a later
  // call could move the shapes that earlier fingerprints still point to.
  static std::deque<utls::HelloShape> shapes;
  utls::HelloFingerprint fp;
  EXPECT_TRUE(utls::GetFingerprint("chrome", fp));
  utls::HelloShape& sh = shapes.emplace_back(*fp.Shape);
  for (auto& x : sh.Extensions)
    if (x.Kind == utls::ShapeExtKind::KeyShare) x.Shares = shares;
  fp.Shape = &sh;
  return fp;
}

RealityConfig ConfigFor(const RealityServer& s, std::vector<uint8_t> shortId, bool hybrid) {
  RealityConfig c;
  c.PublicKey = s.PublicKey();
  // Copies from the front and leaves the remaining bytes as they were, so {0xab} fills only the
  // first byte. Pass no more bytes than ShortID holds.
  std::copy(shortId.begin(), shortId.end(), c.ShortID.begin());
  c.SupportX25519MLKEM768 = hybrid;
  return c;
}

// Connects, bounds the reads with a deadline so that a stuck handshake can't hang the test, and
// runs the REALITY handshake. Who closes the socket depends on the outcome: the returned
// connection on success, the fallback after an authentication failure, this function after other
// errors.
awaitable<Result<utls::UConnPtr>> Dial(uint16_t port, RealityConfig config, utls::HelloFingerprint fp,
                                       ContextPtr ctx) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  (void)(*tcp)->SetReadDeadline(Clock::now() + testsupport::kWait);
  auto r = co_await GetRealityConn(ctx, *tcp, kName, config, fp);
  // After the authentication failure the fallback owns the stream.
  if (!r && !r.error().Is(ErrRealityAuthFailed())) (*tcp)->Close();
  co_return r;
}

// Dials and, when authenticated, sends "ping" and reads the echo.
awaitable<Result<std::string>> DialAndPing(uint16_t port, RealityConfig config, utls::HelloFingerprint fp) {
  auto c = co_await Dial(port, config, fp, Context::Background());
  if (!c) co_return c.error();
  utls::UConnPtr u = *c;
  auto w = co_await u->Write(testsupport::Bytes("ping"));
  if (!w) co_return w.error();
  std::vector<uint8_t> buf(4);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all four bytes of the
  // echo are there.
  while (got < buf.size()) {
    auto n = co_await u->Read(std::span<uint8_t>(buf).subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  u->Close();
  co_return testsupport::Text(buf);
}

// Counts finished fallbacks; waits are bounded.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Inc() {
    {
      std::lock_guard lock(mu);
      ++n;
    }
    cv.notify_all();
  }
  // Returns the count and not a success flag, so after a time-out the caller's comparison fails
  // and shows how many fallbacks did finish.
  int WaitFor(int want) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, testsupport::kWait, [&] { return n >= want; });
    return n;
  }
  int Load() {
    std::lock_guard lock(mu);
    return n;
  }
};

// Drives the client through process-wide test hooks and counts finished fallbacks. The hooks are
// cleared after each test, so one test's root certificate and deadline don't reach the next.
class Reality : public ::testing::Test {
 protected:
  // Needs a running server, since it trusts that server's root, and must run before the dial.
  // Without that root a valid chain would fail verification, and the tests of the missing proof
  // would end in the wrong error.
  void Hooks(const RealityServer& s, Clock::duration deadline = std::chrono::seconds(30)) {
    detail::RealityTestHooks h;
    h.Roots = std::make_shared<CertPool>();
    h.Roots->AddCert(s.Root().parsed);
    h.FallbackDeadline = deadline;
    h.LingerUnit = std::chrono::milliseconds(1);
    // The hook holds its own reference to the counter, so a fallback that finishes after the
    // fixture is gone still has something to count in.
    auto done = fallbacks_;
    h.OnFallbackDone = [done] { done->Inc(); };
    detail::SetRealityTestHooks(std::move(h));
  }
  void TearDown() override { detail::SetRealityTestHooks({}); }
  std::shared_ptr<Counter> fallbacks_ = std::make_shared<Counter>();
};

TEST_F(Reality, TokenOpensToVersionTimeAndShortIdAndTheProofedConnectionCarriesData) {
  struct Case {
    std::vector<uint8_t> shortId;
    std::array<uint8_t, 8> want;
  };
  const Case cases[] = {
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {{0xab}, {0xab, 0, 0, 0, 0, 0, 0, 0}},  // "ab": one byte, padded
  };
  for (const auto& c : cases) {
    // Each case has a new server, and Hooks runs again to trust that server's root.
    RealityServer server(Mode::Proof);
    Hooks(server);
    auto r = testsupport::Await(DialAndPing(server.Port(), ConfigFor(server, c.shortId, true), ChromeShape(true, false)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "ping");
    Seen seen = server.Snapshot();
    ASSERT_TRUE(seen.tokenOpened);
    // The first three bytes carry the version, here 1, 8, 2, and the fourth is zero.
    EXPECT_EQ(seen.token[0], 1);
    EXPECT_EQ(seen.token[1], 8);
    EXPECT_EQ(seen.token[2], 2);
    EXPECT_EQ(seen.token[3], 0);
    // Bytes 4 to 7 are the time in seconds, most significant byte first: 0x65, 0, 0, 1 would read
    // as 0x65000001.
    const int64_t t = int64_t{seen.token[4]} << 24 | int64_t{seen.token[5]} << 16 | int64_t{seen.token[6]} << 8 |
                      seen.token[7];
    // Cut to 32 bits like the token's field, so that both sides stay comparable when the seconds
    // no longer fit. The hour of tolerance below catches a wrong byte order or unit without
    // depending on the speed of the test.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() & 0xffffffff;
    EXPECT_LT(std::llabs(now - t), 3600);
    // The short id fills bytes 8 to 15, zero-padded at the end.
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), seen.token.begin() + 8));
    EXPECT_EQ(fallbacks_->Load(), 0);
  }
}

TEST_F(Reality, HybridGroupOfferedOnlyWhenTheServerSupportsIt) {
  for (bool hybrid : {false, true}) {
    RealityServer server(Mode::Proof);
    Hooks(server);
    auto r = testsupport::Await(DialAndPing(server.Port(), ConfigFor(server, {1}, hybrid), ChromeShape(true, false)));
    ASSERT_TRUE(r) << hybrid << ": " << r.error().Message();
    Seen seen = server.Snapshot();
    const auto has = [](const std::vector<uint16_t>& v) { return std::count(v.begin(), v.end(), 4588) > 0; };
    // Group list and key shares must change together: the hybrid group appears in both or in
    // neither.
    EXPECT_EQ(has(seen.groups), hybrid);
    EXPECT_EQ(has(seen.shareGroups), hybrid);
    // While a plain X25519 share is offered, the token's key comes from it, with or without the
    // hybrid share beside it.
    EXPECT_EQ(seen.agreedFrom, utls::kGroupX25519);
  }
}

TEST_F(Reality, HybridOnlyKeySharesAgreeWithTheirX25519Half) {
  RealityServer server(Mode::Proof);
  Hooks(server);
  auto r = testsupport::Await(DialAndPing(server.Port(), ConfigFor(server, {7}, true), ChromeShape(true, true)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ping");
  Seen seen = server.Snapshot();
  // Confirms the setup: without this, a plain share left in the hello could supply the key and the
  // check on agreedFrom would say nothing about the hybrid half.
  EXPECT_EQ(std::count(seen.shareGroups.begin(), seen.shareGroups.end(), utls::kGroupX25519), 0);
  EXPECT_TRUE(seen.tokenOpened);
  EXPECT_EQ(seen.agreedFrom, utls::kGroupX25519MLKEM768);
}

TEST_F(Reality, MissingProofWithAValidChainFailsAndSendsOneBrowserLikeRequest) {
  struct Case {
    Mode mode;
    bool ed25519Shape;
  };
  // The second case keeps the unmodified Chrome signature list, so the fallback is also tested on
  // a hello without Ed25519.
  for (const Case c : {Case{Mode::WrongProof, true}, Case{Mode::WrongProofEC, false}}) {
    RealityServer server(c.mode);
    Hooks(server);
    // The counter lives as long as the fixture and spans both cases: the first waits for 1, the
    // second for 2.
    const int before = fallbacks_->Load();
    auto r = testsupport::Await(Dial(server.Port(), ConfigFor(server, {1}, true), ChromeShape(c.ed25519Shape, false),
                                     Context::Background()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "REALITY authentication failed");
    EXPECT_TRUE(r.error().Is(ErrRealityAuthFailed()));
    // Dial returns while the fallback is still talking to the server, so the record is read only
    // once the client has closed.
    Seen seen = server.WaitFor([](const Seen& s) { return s.clientClosed; });
    ASSERT_TRUE(seen.gotRequest);
    EXPECT_TRUE(seen.clientClosed);
    // Indexing a missing header gives an empty string, so an absent header shows up as a failed
    // comparison.
    std::map<std::string, std::string> h(seen.requestHeaders.begin(), seen.requestHeaders.end());
    EXPECT_EQ(h[":method"], "GET");
    EXPECT_EQ(h[":scheme"], "https");
    EXPECT_EQ(h[":authority"], kName);
    EXPECT_EQ(h[":path"], "/");
    EXPECT_EQ(h["user-agent"], "Chrome");
    // regex_match covers the whole value: the cookie must be the word padding, an equals sign and
    // 30 to 61 zeros, with nothing after them.
    EXPECT_TRUE(std::regex_match(h["cookie"], std::regex("padding=0{30,61}"))) << h["cookie"];
    EXPECT_EQ(fallbacks_->WaitFor(before + 1), before + 1);
  }
}

TEST_F(Reality, UnansweredFallbackEndsAtItsDeadlineAndClosesTheConnection) {
  RealityServer server(Mode::WrongProofSilent);
  // A short deadline, far below the server's own time-out, so that the order of the two shows who
  // closed the connection.
  Hooks(server, std::chrono::milliseconds(300));
  auto r = testsupport::Await(Dial(server.Port(), ConfigFor(server, {1}, true), ChromeShape(false, false),
                                   Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRealityAuthFailed()));
  Seen seen = server.WaitFor([](const Seen& s) { return s.ended; });
  EXPECT_TRUE(seen.gotRequest);
  EXPECT_TRUE(seen.clientClosed);  // closed by the client, not by the server's own 10 s time-out
  // The fallback runs on after the dial failed: the test ends only once it
  // has, or the process could exit under it.
  EXPECT_EQ(fallbacks_->WaitFor(1), 1);
}

TEST_F(Reality, ChainInvalidForTheNameFailsWithTheVerificationErrorAndNoFallback) {
  RealityServer server(Mode::InvalidChain);
  Hooks(server);
  auto r = testsupport::Await(Dial(server.Port(), ConfigFor(server, {1}, true), ChromeShape(false, false),
                                   Context::Background()));
  ASSERT_FALSE(r);
  // The chain is judged apart from the proof: a chain that doesn't verify gives its own x509
  // error, and Dial then closes the stream because no fallback has taken it over.
  EXPECT_FALSE(r.error().Is(ErrRealityAuthFailed()));
  EXPECT_NE(r.error().Message().find("x509:"), std::string::npos) << r.error().Message();
  // Waiting for the server to end first makes the two negative checks below meaningful, as no
  // request can arrive after that.
  Seen seen = server.WaitFor([](const Seen& s) { return s.ended; });
  EXPECT_FALSE(seen.handshakeDone);
  EXPECT_FALSE(seen.gotRequest);
  EXPECT_EQ(fallbacks_->Load(), 0);
}

TEST_F(Reality, CancelledContextEndsTheHandshakeWithItsError) {
  auto pair = testsupport::MakeTcpPair();  // the server end never answers
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RealityConfig config;
  config.PublicKey[0] = 9;  // any valid X25519 point
  // Started without waiting, so that the cancel below can arrive while the handshake is in
  // progress. With a silent peer, only the context can end it this early.
  auto f = testsupport::Start(GetRealityConn(ctx, pair.client, kName, config, ChromeShape(false, false)));
  cancel(Error());
  auto r = testsupport::Get(f);
  ASSERT_FALSE(r);
  // Compared with the context's own error and with the literal text, so the test notices a change
  // in either.
  EXPECT_EQ(r.error().Message(), ctx->Err().Message());
  EXPECT_EQ(r.error().Message(), "context canceled");
  pair.server->Close();
}

TEST_F(Reality, HellosWithoutAUsableX25519KeyFailBeforeAnythingIsSent) {
  struct Case {
    std::vector<utls::ShapeKeyShare> shares;
    std::string want;
  };
  // Each entry gives the shares to offer, as group and size, and the exact error. They fail at
  // different stages: no share or only GREASE leaves no keys at all, the Kyber group leaves no
  // usable ECDHE key, and P-256 has a key, but of a curve that can't agree with X25519.
  const Case cases[] = {
      {{}, "nil keyShareKeys"},
      {{{utls::kGreasePlaceholder, 1}}, "nil keyShareKeys"},  // GREASE keeps no key
      {{{utls::kGroupX25519Kyber768, 1216}}, "nil ecdheKey"},
      {{{utls::kGroupP256, 65}}, "crypto/ecdh: private key of group 23 cannot agree with an X25519 public key"},
  };
  for (const auto& c : cases) {
    auto pair = testsupport::MakeTcpPair();
    RealityConfig config;
    config.PublicKey[0] = 9;
    auto r = testsupport::Await(
        GetRealityConn(Context::Background(), pair.client, kName, config, ShapeWithShares(c.shares)));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    // Closing the client end lets ReadAll reach the end of the stream. An empty result then proves
    // that the error came before a single byte of the hello was written.
    pair.client->Close();
    auto rest = testsupport::Await(testsupport::ReadAll(pair.server));
    EXPECT_TRUE(rest.empty()) << c.want;
  }
}

TEST_F(Reality, LowOrderServerKeyFailsBeforeAnythingIsSent) {
  auto pair = testsupport::MakeTcpPair();
  RealityConfig config;  // all zero: a low-order point
  auto r = testsupport::Await(
      GetRealityConn(Context::Background(), pair.client, kName, config, ChromeShape(false, false)));
  ASSERT_FALSE(r);
  // Only a fragment is checked, enough to tie the failure to the key agreement and not to the
  // connection.
  EXPECT_NE(r.error().Message().find("x25519"), std::string::npos) << r.error().Message();
  pair.client->Close();
  // As the client end is closed, this returns what was ever sent; nothing may have been.
  auto rest = testsupport::Await(testsupport::ReadAll(pair.server));
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace krav::component::tls
