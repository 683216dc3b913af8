// The TLS client, the certificate policy and HTTPS requests against
// `openssl s_server` on loopback.
#include "component/ca/ca.hpp"
#include "component/ca/keypair.hpp"
#include "component/http/http.hpp"
#include "component/ntp/ntp.hpp"
#include "component/tls/client.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/peer.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace krav::component::tls {
namespace {

using namespace std::chrono_literals;
using testsupport::Get;
using testsupport::Start;

// An absolute path, so the search path plays no part. Without a program there, the tests are
// skipped and do not fail.
constexpr const char* kOpenSSL = "/usr/bin/openssl";

using Made = testsupport::MadeCert;
using testsupport::MakeCert;

// One s_server on a free port; -www answers "GET /" with a status page.
struct Server {
  testsupport::PeerProcess proc;
  uint16_t port = 0;

  // Returns true once the port answers, so a test may connect right away. The server sends the
  // chain file along with its certificate; clients here trust just the root and need the
  // intermediate to reach it.
  bool Start(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
             const std::string& chain, const std::string& clientCA = "") {
    port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", (dir / cert).string(), "-key", (dir / key).string(),
                                     "-cert_chain", (dir / chain).string(), "-www"};
    if (!clientCA.empty()) {
      // The capital -Verify makes the client certificate mandatory, where -verify would merely ask
      // for one. The CA file names who may have issued it.
      argv.insert(argv.end(), {"-Verify", "1", "-CAfile", (dir / clientCA).string()});
    }
    return proc.Start(argv, (dir / (cert + ".log")).string()) && proc.WaitForPort(port);
  }
};

class TlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves the pointers null and dir_ empty; SetUp then skips each test, and the
    // suite's teardown copes with both.
    if (!testsupport::HaveProgram(kOpenSSL)) return;
    // The process id keeps parallel runs of the tests apart.
    dir_ = std::filesystem::temp_directory_path() / ("krav-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Both CAs are valid for 30 days either way, so moving the clock back by two hours affects the
    // leaves alone.
    root_ = new Made(MakeCert("Test Root", "", true, nullptr, -30 * 86400s, 30 * 86400s));
    inter_ = new Made(MakeCert("Test Intermediate", "", true, root_, -30 * 86400s, 30 * 86400s));
    leaf_ = new Made(MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, inter_));
    // Expired an hour ago; valid two hours ago.
    expired_ = new Made(MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, inter_, -3 * 3600s, -3600s));
    // Has no link to the test root: it serves the mutual server for judging clients and is not
    // trusted by the clients.
    clientCA_ = new Made(MakeCert("Client CA", "", true, nullptr));
    client_ = new Made(MakeCert("client", "", false, clientCA_));
    // The stream is a temporary and closes at the end of the statement, so each file is complete
    // before a server reads it. The root is not written at all; tests load it from memory.
    auto put = [](const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; };
    put("leaf.pem", leaf_->certPem);
    put("leaf.key", leaf_->keyPem);
    put("expired.pem", expired_->certPem);
    put("expired.key", expired_->keyPem);
    put("inter.pem", inter_->certPem);
    put("clientca.pem", clientCA_->certPem);
    good_ = new Server;
    old_ = new Server;
    mutual_ = new Server;
    // Starting stops at the first failure, and ok_ then stays false, which makes SetUp fail every
    // test with one clear message.
    ok_ = good_->Start(dir_, "leaf.pem", "leaf.key", "inter.pem") &&
          old_->Start(dir_, "expired.pem", "expired.key", "inter.pem") &&
          mutual_->Start(dir_, "leaf.pem", "leaf.key", "inter.pem", "clientca.pem");
  }
  static void TearDownTestSuite() {
    delete good_;
    delete old_;
    delete mutual_;
    for (auto* m : {root_, inter_, leaf_, expired_, clientCA_, client_}) delete m;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!testsupport::HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ok_) << "openssl s_server did not start";
    // A process pool that trusts only the test's root.
    ca::Settings s;
    // Both usual sources of roots are emptied, so a certificate on the machine cannot make a test
    // pass. The root is added after Init, under these settings.
    s.BuiltinCertificates = [] { return std::string(); };
    s.SystemRoots = [] { return Result<CertPoolPtr>(Error::New("no system roots in this test")); };
    ca::Init(s);
    ASSERT_TRUE(ca::AddCertificate(root_->certPem).ok());
  }
  // The clock offset and the certificate settings belong to the whole process. They are restored
  // here because gtest runs this also after a failed ASSERT has left the test body early.
  void TearDown() override {
    ntp::SetOffset(0);
    ca::Init(ca::Settings::FromProcess());
  }

  static inline std::filesystem::path dir_;
  static inline Made *root_, *inter_, *leaf_, *expired_, *clientCA_, *client_;
  static inline Server *good_, *old_, *mutual_;
  static inline bool ok_ = false;
};

// Handshake, one "GET /" and the first line of the answer.
awaitable<Result<std::string>> Exchange(uint16_t port, ConfigPtr config) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  auto c = Client(*tcp, config);
  if (!c) co_return c.error();
  // The ten seconds limit the handshake alone. The context is cancelled right after it, on success
  // as on failure, before the result is looked at.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto hs = co_await (*c)->Handshake(ctx);
  cancel(Error());
  if (!hs) {
    (*c)->Close();
    co_return hs.error();
  }
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  auto w = co_await (*c)->Write(testsupport::Bytes(req));
  if (!w) co_return w.error();
  std::string got;
  std::vector<uint8_t> buf(4096);
  // One read may bring less than a line, so pieces are gathered until the first line end is there.
  // With TLS 1.3 the client can finish its handshake before the server has judged the client
  // certificate, so such a refusal may show up in this read and not above.
  while (got.find("\r\n") == std::string::npos) {
    auto r = co_await (*c)->Read(buf);
    if (!r) {
      (*c)->Close();
      co_return r.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (*c)->Close();
  co_return got.substr(0, got.find("\r\n"));
}

Result<std::string> Talk(uint16_t port, ConfigPtr config) {
  auto f = Start(Exchange(port, std::move(config)));
  return Get(f);
}

// Builds a configuration from the certificate options and sets the name the server certificate is
// checked against.
ConfigPtr Completed(ca::Option o, std::string serverName) {
  auto c = ca::GetTLSConfig(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  (*c)->ServerName = std::move(serverName);
  return *c;
}

TEST_F(TlsInterop, ChainNameAndDates) {
  struct Case {
    Server* server;
    std::string name;
    std::string error;  // empty: passes
  } cases[] = {
      {good_, "localhost", ""},
      {good_, "127.0.0.1", ""},
      {good_, "wrong.test", "tls: failed to verify certificate: x509: certificate is valid for localhost, not wrong.test"},
      {old_, "localhost", "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  for (const auto& c : cases) {
    auto r = Talk(c.server->port, Completed({}, c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, "HTTP/1.0 200 ok");
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind with position 0 tests for a prefix, which leaves room for details after the expected
      // text.
      EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    }
  }
  // Unknown root: a configuration trusting only another pool.
  auto cfg = Completed({}, "localhost");
  // An empty pool is not the same as none: it trusts nothing, and the process pool with the test
  // root is not used in its place.
  cfg->RootCAs = std::make_shared<CertPool>();
  auto unknown = Talk(good_->port, cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST_F(TlsInterop, CertificateChecksUseTheCorrectedClock) {
  // The old leaf was valid from three hours to one hour ago, so a clock set back by two hours
  // falls in the middle of that span. TearDown sets the offset back to zero.
  ntp::SetOffset(std::chrono::duration_cast<std::chrono::nanoseconds>(-2h).count());
  auto r = Talk(old_->port, Completed({}, "localhost"));
  ASSERT_TRUE(r) << r.error().Message();
  auto fresh = Talk(good_->port, Completed({}, "localhost"));  // not yet valid two hours ago
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().Message().find("is before"), std::string::npos) << fresh.error().Message();
}

// The rows show what a pin replaces. A pinned leaf passes with a wrong name and also after its
// expiry. A pinned intermediate vouches for the leaf below it, but the name is still checked. The
// client certificate is in neither server's chain, so its pin matches nothing.
TEST_F(TlsInterop, FingerprintPins) {
  struct Case {
    std::string pin;
    Server* server;
    std::string name;
    std::string error;
  } cases[] = {
      {ca::CalculateFingerprint(leaf_->parsed.Raw()), good_, "wrong.test", ""},
      {ca::CalculateFingerprint(expired_->parsed.Raw()), old_, "localhost", ""},
      {ca::CalculateFingerprint(inter_->parsed.Raw()), good_, "localhost", ""},
      {ca::CalculateFingerprint(inter_->parsed.Raw()), good_, "wrong.test",
       "x509: certificate is valid for localhost, not wrong.test"},
      {ca::CalculateFingerprint(client_->parsed.Raw()), good_, "localhost", "certificate fingerprints do not match"},
  };
  for (const auto& c : cases) {
    ca::Option o;
    o.Fingerprint = c.pin;
    auto cfg = Completed(o, c.name);
    // Only the pin decides: no trusted roots at all.
    cfg->RootCAs = std::make_shared<CertPool>();
    auto r = Talk(c.server->port, cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(TlsInterop, RequiredClientCertificateIsPresented) {
  // No error text is compared, as the refusal can reach the client at different steps of the
  // exchange.
  auto without = Talk(mutual_->port, Completed({}, "localhost"));
  EXPECT_FALSE(without);

  ca::Option o;
  o.Certificate = client_->certPem;
  o.PrivateKey = client_->keyPem;
  auto with = Talk(mutual_->port, Completed(o, "localhost"));
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(*with, "HTTP/1.0 200 ok");
}

TEST_F(TlsInterop, HttpsRequests) {
  auto fetch = [](std::string url, std::vector<http::Option> opts) {
    auto f = Start(http::HttpRequest(Context::Background(), std::move(url), "GET", {}, std::nullopt, std::move(opts)));
    return Get(f);
  };
  // The host is an address, so the check has to match the IP entry of the leaf. No options are
  // given for the first request, which therefore relies on the root added in SetUp.
  std::string url = "https://127.0.0.1:" + std::to_string(good_->port) + "/";
  auto trusted = fetch(url, {});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->StatusCode, 200);
  // The body is read separately from the headers, with a limit of 1 MiB.
  auto f = Start(trusted->Body->ReadAll(1 << 20));
  auto body = Get(f);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_NE(body->find("<HTML>"), std::string::npos);

  ca::Option zero;
  zero.ZeroTrust = true;  // the bundle of this test is empty: nothing is trusted
  auto refused = fetch(url, {http::WithCAOption(zero)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("certificate signed by unknown authority"), std::string::npos);

  ca::Option pinned;
  pinned.Fingerprint = ca::CalculateFingerprint(leaf_->parsed.Raw());
  // The same empty trust as in the refused request above, so the request can succeed through the
  // pin alone.
  pinned.ZeroTrust = true;
  auto ok = fetch(url, {http::WithCAOption(pinned)});
  ASSERT_TRUE(ok) << ok.error().Message();
  ok->Body->Close();
}

}  // namespace
}  // namespace krav::component::tls
