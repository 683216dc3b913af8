// The client engine's Encrypted Client Hello against the loopback ECH test
// server (no Debian server speaks ECH): accepted (the server saw the inner
// name, data flows), rejected with retry configs in the error, and either
// after a HelloRetryRequest; the standard configuration through ECHClient.
#include "component/ech/client.hpp"
#include "testing/tls13_server.hpp"
#include "component/utls/ech_client.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/uconfig.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::testsupport {
namespace {

namespace utls = component::utls;
namespace ech = component::ech;
using EchBytes = tls13srv::Bytes;

// The connection state is copied right after the handshake, before any data is sent, so it
// outlives the connection that Exchange closes.
struct Outcome {
  utls::ConnectionState state;
  std::string echoed;
};

// Dials, shakes hands and sends one line that the server echoes.
awaitable<Result<Outcome>> Exchange(AddrPort to, utls::ConfigPtr cfg, std::string fingerprint,
                                    std::shared_ptr<component::tls::Config> standard, EchBytes standardList) {
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  (void)(*tcp)->SetReadDeadline(Clock::now() + kWait);
  // Starts as an error that each of the three branches below replaces.
  Result<utls::UConnPtr> c = errorf("unset");
  // A standard configuration takes precedence and goes through ECHClient with its list; cfg is not
  // touched on that path and may be null. Otherwise an empty fingerprint selects the engine's
  // default hello, and any other string a named one.
  if (standard) {
    c = ech::ECHClient(*tcp, *standard, standardList);
  } else if (fingerprint.empty()) {
    c = utls::Client(*tcp, cfg);
  } else {
    utls::HelloFingerprint fp;
    utls::GetFingerprint(fingerprint, fp);
    c = utls::UClient(*tcp, cfg, fp);
  }
  if (!c) co_return c.error();
  utls::UConnPtr u = *c;
  auto hs = co_await u->Handshake(Context::Background());
  // The handshake error is returned as it is, because the rejection tests inspect its identity,
  // its message and the retry configs attached to it.
  if (!hs) {
    u->Close();
    co_return hs.error();
  }
  Outcome out{u->ConnectionState(), {}};
  const std::string line = "through the inner hello";
  auto w = co_await u->Write(::krav::testsupport::Bytes(line));
  if (!w) co_return w.error();
  std::vector<uint8_t> buf(64);
  // A read may return only part of the line, so the pieces are collected until all 23 bytes are
  // back.
  while (out.echoed.size() < line.size()) {
    auto r = co_await u->Read(buf);
    if (!r) co_return r.error();
    out.echoed.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)co_await u->CloseNotify();
  u->Close();
  co_return out;
}

// wantRetry is kept apart from forceRetry because a retry has two causes: a server told to ask for
// one, or a first hello without a usable key share.
struct AcceptCase {
  const char* name;
  std::string fingerprint;
  bool forceRetry;                  // HelloRetryRequest with a cookie
  std::vector<uint16_t> curves;     // default hello: P-256 first sends no share, so the server asks for X25519
  bool wantRetry;
};

TEST(UtlsECHInterop, AcceptedSeesInnerNameAndDataFlows) {
  const AcceptCase cases[] = {
      {"default hello", "", false, {}, false},
      {"chrome", "chrome", false, {}, false},
      {"firefox, cookie retry", "firefox", true, {}, true},
      {"default hello, key share retry", "", false, {utls::kGroupP256, utls::kGroupX25519}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    // The arguments are the public name, the config id, the AEAD ids on offer and the maximum name
    // length that steers padding.
    opts.ECHKeys = {MakeECHKey("public.example", 9, {0x0001}, 32)};
    opts.ForceHelloRetry = tc.forceRetry;
    // The certificate lacks the public name, so the handshake can complete only if the client
    // verifies against the inner one.
    opts.CertNames = {"secret.example"};
    TestTLS13Server server(opts);
    auto cfg = std::make_shared<utls::Config>();
    cfg->ServerName = "secret.example";
    cfg->RootCAs = server.Roots();
    cfg->CurvePreferences = tc.curves;
    cfg->MinVersion = component::tls::VersionTLS13;
    cfg->EncryptedClientHelloConfigList = server.ConfigList();
    auto r = Await(Exchange(server.Addr(), cfg, tc.fingerprint, nullptr, {}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->state.ECHAccepted);
    EXPECT_EQ(r->echoed, "through the inner hello");
    // The server keeps its own record of the connection, so the test waits for that entry before
    // reading it.
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    // The client's own flag is not proof enough: the server must have opened the sealed hello and
    // read the secret name there, while the public name stood outside.
    EXPECT_TRUE(seen[0].ECHAccepted) << seen[0].Error;
    EXPECT_EQ(seen[0].InnerServerName, "secret.example");
    EXPECT_EQ(seen[0].OuterServerName, "public.example");
    EXPECT_EQ(seen[0].HelloRetry, tc.wantRetry);
    EXPECT_TRUE(seen[0].Completed) << seen[0].Error;
  }
}

// Retry configs are expected only if the server sends them and the outer certificate is accepted,
// either by the roots or by the callback. A server that ignores ECH sends none.
struct RejectCase {
  const char* name;
  ECHMode mode;
  bool forceRetry;
  bool publicNameCert;  // the outer server's certificate names the public name
  bool rejectionVerify; // a rejection callback decides instead of the roots
  bool wantRetryConfigs;
};

TEST(UtlsECHInterop, RejectedFailsWithRetryConfigs) {
  const RejectCase cases[] = {
      {"rejected", ECHMode::Reject, false, true, false, true},
      {"rejected after retry", ECHMode::Reject, true, true, false, true},
      {"ignored", ECHMode::Ignore, false, true, false, false},
      {"wrong outer certificate", ECHMode::Reject, false, false, false, false},
      {"rejection callback", ECHMode::Reject, false, false, true, true},
  };
  // Config id 4 differs from the offered id 3, so the list found in the error cannot be mistaken
  // for the one the client started with.
  const auto retryKey = MakeECHKey("public.example", 4);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestTLS13ServerOptions opts;
    opts.ECHKeys = {MakeECHKey("public.example", 3)};
    opts.RetryConfigs = ECHConfigListOf({retryKey});
    opts.Mode = tc.mode;
    opts.ForceHelloRetry = tc.forceRetry;
    // The inner name is on the certificate in both cases. Without the public name verification
    // must fail, which shows that after a rejection the client checks the public name and not the
    // configured ServerName.
    opts.CertNames = tc.publicNameCert ? std::vector<std::string>{"secret.example", "public.example"}
                                       : std::vector<std::string>{"secret.example"};
    TestTLS13Server server(opts);
    auto cfg = std::make_shared<utls::Config>();
    cfg->ServerName = "secret.example";
    cfg->RootCAs = server.Roots();
    cfg->EncryptedClientHelloConfigList = server.ConfigList();
    bool callbackAsked = false;
    // The callback is copied into the configuration and holds only this pointer; the flag lives in
    // the loop body and so outlasts the exchange awaited below.
    bool* asked = &callbackAsked;
    if (tc.rejectionVerify)
      cfg->EncryptedClientHelloRejectionVerify = [asked](const utls::ConnectionState& st) -> Status {
        *asked = true;
        // Accepts any certificate at all, so the row whose certificate lacks the public name still
        // reaches the rejection error with its retry configs.
        return st.PeerCertificates.empty() ? Status(Error::New("no certificate")) : Status{};
      };
    // Callbacks of the inner server are never asked on a rejection.
    cfg->VerifyConnection = [](const utls::ConnectionState&) -> Status { return Error::New("asked for the outer server"); };
    auto r = Await(Exchange(server.Addr(), cfg, "chrome", nullptr, {}));
    ASSERT_FALSE(r) << "a client that offered ECH must not go on without it";
    auto seen = server.WaitSeen(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].ECHAccepted);
    EXPECT_EQ(seen[0].InnerServerName, "");
    EXPECT_EQ(seen[0].HelloRetry, tc.forceRetry);
    EXPECT_EQ(callbackAsked, tc.rejectionVerify);
    // An outer server that fails verification has not proved it speaks for the public name. The
    // client then reports the certificate and not the rejection, so a caller is not led to retry
    // with configs from that server.
    if (!tc.publicNameCert && !tc.rejectionVerify) {
      EXPECT_FALSE(r.error().Is(utls::ErrECHRejected())) << r.error().Message();
      EXPECT_NE(r.error().Message().find("verify certificate"), std::string::npos) << r.error().Message();
      EXPECT_EQ(seen[0].PeerAlert, utls::kAlertBadCertificate);
      continue;
    }
    EXPECT_EQ(r.error().Message(), "tls: server rejected ECH");
    EXPECT_TRUE(r.error().Is(utls::ErrECHRejected()));
    // The client completes the handshake with the outer server only to authenticate the rejection,
    // then ends it with this alert instead of sending data.
    EXPECT_EQ(seen[0].PeerAlert, utls::kAlertECHRequired) << seen[0].Error;
    // The list comes out of the error byte for byte as the server was given it, and is empty when
    // none was sent.
    EXPECT_EQ(utls::ECHRetryConfigList(r.error()), tc.wantRetryConfigs ? ECHConfigListOf({retryKey}) : EchBytes{});
  }
}

TEST(UtlsECHInterop, StandardConfigurationDialsThroughTheEngine) {
  TestTLS13ServerOptions opts;
  opts.ECHKeys = {MakeECHKey("public.example", 5)};
  opts.CertNames = {"secret.example"};
  TestTLS13Server server(opts);
  auto standard = std::make_shared<component::tls::Config>();
  standard->ServerName = "secret.example";
  standard->RootCAs = server.Roots();
  standard->MinVersion = component::tls::VersionTLS12;
  auto setting = std::make_shared<ech::Config>();
  const EchBytes list = server.ConfigList();
  // The captured list lives in the closure and not in the coroutine frame, so setting must stay
  // alive until the await below ends.
  setting->GetEncryptedClientHelloConfigList = [list](ContextPtr, std::string name)
      -> awaitable<Result<std::vector<uint8_t>>> {
    // Failing on any other name makes the lookup itself a check that ClientHandle passes on the
    // configured ServerName.
    if (name != "secret.example") co_return Error::New("asked for " + name);
    co_return list;
  };
  std::vector<uint8_t> got;
  // ClientHandle does two things here: it writes the fetched list to got and raises the minimum
  // version in standard itself. Both results feed the dial that follows.
  ASSERT_TRUE(Await(ech::ClientHandle(setting, Context::Background(), *standard, &got)));
  EXPECT_EQ(standard->MinVersion, component::tls::VersionTLS13);
  // The null engine configuration is fine because the standard one takes its own branch in
  // Exchange.
  auto r = Await(Exchange(server.Addr(), nullptr, "", standard, got));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->state.ECHAccepted);
  auto seen = server.WaitSeen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InnerServerName, "secret.example");
}

// A server without ECH (openssl s_server): the client completes against the
// public name's certificate and fails with the rejection, without retry
// configs; a TLS 1.2 answer is a rejection too.
TEST(UtlsECHInterop, OpenSSLServerWithoutECH) {
  constexpr const char* kOpenSSL = "/usr/bin/openssl";
  if (!HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
  TempDir dir("krav-ech");
  const MadeCert root = MakeCert("ECH Root", "", true, nullptr);
  // Carries both names, so the certificate verifies for either and the failure below can only be
  // the rejection.
  const MadeCert leaf = MakeCert("public.example", "DNS:public.example,DNS:secret.example", false, &root);
  WriteFile(dir / "leaf.pem", leaf.certPem);
  WriteFile(dir / "leaf.key", leaf.keyPem);
  auto roots = std::make_shared<component::tls::CertPool>();
  roots->AddCert(root.parsed);
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    PeerProcess proc;
    const uint16_t port = FreeLoopbackPort();
    // The port check belongs to the same assertion because a started process may not be listening
    // yet, and an early dial would fail for the wrong reason.
    ASSERT_TRUE(proc.Start({kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                            (dir / "leaf.pem").string(), "-key", (dir / "leaf.key").string(), "-www", version},
                           (dir / ("s_server" + version + ".log")).string()) &&
                proc.WaitForPort(port));
    auto cfg = std::make_shared<utls::Config>();
    cfg->ServerName = "secret.example";
    cfg->RootCAs = roots;
    // The server never learns of this key. It skips the extension it does not know and answers the
    // outer hello, which the client must treat as a rejection.
    cfg->EncryptedClientHelloConfigList = ECHConfigListOf({MakeECHKey("public.example", 1)});
    const AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
    auto r = Await(Exchange(to, cfg, "chrome", nullptr, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tls: server rejected ECH");
    EXPECT_TRUE(utls::ECHRetryConfigList(r.error()).empty());
  }
}

}  // namespace
}  // namespace krav::testsupport
