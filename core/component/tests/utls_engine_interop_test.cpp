// The client engine against `openssl s_server` and nginx on loopback: every
// fingerprint over TLS 1.3 and TLS 1.2 with RSA and ECDSA certificates,
// the CBC suites of older browsers, HelloRetryRequest, ALPN, pinning and
// certificate dates.
#include "component/ca/ca.hpp"
#include "component/ca/keypair.hpp"
#include "component/ntp/ntp.hpp"
#include "component/utls/engine.hpp"
#include "component/utls/messages.hpp"
#include "component/utls/record.hpp"
#include "component/utls/shapes.hpp"
#include "component/utls/uconfig.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/files.hpp"
#include "testing/nginx.hpp"
#include "testing/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace krav::component::utls {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Get;
using testsupport::MadeCert;
using testsupport::MakeCert;

// Every Server below launches this program. The fixture looks for it twice: the suite setup
// returns early without it, and SetUp then skips each test rather than failing it.
constexpr const char* kOpenSSL = "/usr/bin/openssl";
using testsupport::kNginx;

// An RSA-2048 server certificate signed by issuer.
MadeCert MakeRsaCert(const std::string& cn, const std::string& san, const MadeCert& issuer) {
  MadeCert m;
  // EVP_PKEY_Q_keygen takes the RSA bit count as a variadic size_t argument. A plain int literal
  // would be passed with the wrong width, so the braces around 2048 matter.
  m.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* x = m.cert.get();
  X509_set_version(x, X509_VERSION_3);
  // The counter is shared by all calls and incremented before use, so the first certificate gets
  // 5001 and two certificates made in one process never carry the same number.
  static std::atomic<long> serial{5000};
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Both offsets are seconds from now: valid since an hour ago, until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer.cert.get()));
  X509_set_pubkey(x, m.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer.cert.get(), x, nullptr, nullptr, 0);
  // X509_add_ext stores its own copy at the end of the list (-1), so the extension built here is
  // freed on each call.
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, "critical,CA:FALSE");
  // In the ECDHE suites used here the server key signs the key exchange, which is what
  // digitalSignature permits.
  add(NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add(NID_ext_key_usage, "serverAuth");
  add(NID_subject_alt_name, san.c_str());
  // Signing comes after every field and extension is set, because the signature covers them all; a
  // later change to x would invalidate it. The key is the issuer's, matching the issuer name
  // copied above.
  X509_sign(x, issuer.key.get(), EVP_sha256());
  m.parsed = tls::X509Certificate::Adopt(x);
  m.certPem = m.parsed.PEM();
  m.keyPem = *tls::PrivateKey::Adopt(m.key.get()).PKCS8PEM();
  return m;
}

// One s_server child process together with the loopback port it listens on. The port is 0 until
// Start picks one, and tests read it from here to fill Dial::port.
struct Server {
  testsupport::PeerProcess proc;
  uint16_t port = 0;

  // mode: "-www" answers with a status page, "-rev" echoes lines reversed.
  bool Start(const fs::path& dir, const std::string& name, std::vector<std::string> extra,
             const std::string& mode = "-www") {
    port = testsupport::FreeLoopbackPort();
    // With -cert_chain the server sends the intermediate after its own certificate, so a client
    // that trusts only the root can build the path. The tests rely on this when they expect two
    // peer certificates. The large -naccept keeps one process serving the many dials of the suite.
    std::vector<std::string> argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", (dir / (name + ".pem")).string(), "-key", (dir / (name + ".key")).string(),
                                     "-cert_chain", (dir / "inter.pem").string(), mode, "-naccept", "100000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The port is part of the log name, so two servers with the same certificate write separate
    // logs. The wait for the port is tried only if the launch worked, and both must succeed.
    return proc.Start(argv, (dir / (name + "-" + std::to_string(port) + ".log")).string()) && proc.WaitForPort(port);
  }
};

// An nginx instance serving a static file, used where a test needs a response body of known size
// that spans several records.
struct NginxServer {
  testsupport::PeerProcess proc;
  uint16_t port = 0;

  // The cipher string governs TLS 1.2 and below; nginx does not apply ssl_ciphers to the TLS 1.3
  // suites. That is why a test can pass only the protocol for TLS 1.3.
  bool Start(const fs::path& dir, const std::string& protocols, const std::string& ciphers = "HIGH:!aNULL:!MD5") {
    port = testsupport::FreeLoopbackPort();
    // The directory is named after the port, so instances started one after another under the same
    // dir keep their own configuration and files.
    fs::path d = dir / ("nginx-" + std::to_string(port));
    fs::create_directories(d / "www");
    // Larger than several records.
    testsupport::WriteFile(d / "www" / "big.txt", std::string(100000, 'z'));
    // The placeholders are numbered because the directory, argument 0, is used last in the text.
    // nginx takes the server certificate and the intermediate from one file, leaf first, which is
    // the order chain.pem is written in.
    const std::string server = fmt::format(R"(    listen 127.0.0.1:{1} ssl;
    ssl_certificate {2};
    ssl_certificate_key {3};
    ssl_protocols {4};
    ssl_ciphers {5};
    root {0}/www;)",
                                           d.string(), port, (dir / "chain.pem").string(),
                                           (dir / "leaf.key").string(), protocols, ciphers);
    if (!testsupport::StartNginx(proc, d, server)) return false;
    return proc.WaitForPort(port);
  }
};

// Certificates and nine s_server processes are made once for the suite and shared through static
// members, since starting them for each test would be slow. SetUp then resets the CA settings for
// every test so that only root_ is trusted, and TearDown puts the process settings back.
class UtlsEngineInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dir_ empty, ok_ false and all pointers null. TearDownTestSuite copes
    // with that: deleting null does nothing, and the empty path is checked before the removal.
    if (!testsupport::HaveProgram(kOpenSSL)) return;
    // The process id keeps test binaries that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("krav-utls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    root_ = new MadeCert(MakeCert("Engine Root", "", true, nullptr, -30 * 86400s, 30 * 86400s));
    inter_ = new MadeCert(MakeCert("Engine Intermediate", "", true, root_, -30 * 86400s, 30 * 86400s));
    leaf_ = new MadeCert(MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", false, inter_));
    rsa_ = new MadeCert(MakeRsaCert("localhost", "DNS:localhost,IP:127.0.0.1", *inter_));
    // Valid from three hours ago until one hour ago. Its issuers began 30 days ago and still have
    // 30 days to run, so the leaf's own dates are the only thing wrong with this chain.
    expired_ = new MadeCert(MakeCert("localhost", "DNS:localhost", false, inter_, -3 * 3600s, -3600s));
    // The client certificate hangs from a CA of its own, unrelated to root_. What the servers
    // accept from clients is therefore independent of what the client accepts from servers.
    clientCA_ = new MadeCert(MakeCert("Engine Client CA", "", true, nullptr));
    client_ = new MadeCert(MakeCert("client", "", false, clientCA_));
    auto put = [](const std::string& name, const std::string& text) { testsupport::WriteFile(dir_ / name, text); };
    put("leaf.pem", leaf_->certPem);
    put("leaf.key", leaf_->keyPem);
    put("rsa.pem", rsa_->certPem);
    put("rsa.key", rsa_->keyPem);
    put("expired.pem", expired_->certPem);
    put("expired.key", expired_->keyPem);
    put("inter.pem", inter_->certPem);
    put("chain.pem", leaf_->certPem + inter_->certPem);
    put("clientca.pem", clientCA_->certPem);
    ec13_ = new Server;
    ec12_ = new Server;
    rsa13_ = new Server;
    rsa12_ = new Server;
    hrr_ = new Server;
    alpn_ = new Server;
    old_ = new Server;
    mutual13_ = new Server;
    mutual12_ = new Server;
    const std::string clientCA = (dir_ / "clientca.pem").string();
    // ok_ becomes true only if all nine servers start; the first failure stops the chain. Capital
    // -Verify makes a client certificate mandatory, where -verify would merely ask for one. With
    // -serverpref the server takes the first suite of its own list that the client offers, so the
    // order of names in the ec13_, rsa13_ and rsa12_ lists fixes the suite expected later.
    ok_ = mutual13_->Start(dir_, "leaf", {"-tls1_3", "-Verify", "1", "-CAfile", clientCA}) &&
          mutual12_->Start(dir_, "rsa", {"-tls1_2", "-Verify", "1", "-CAfile", clientCA}) && ec13_->Start(dir_, "leaf", {"-tls1_3", "-serverpref", "-ciphersuites",
                                      "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"}) &&
          ec12_->Start(dir_, "leaf", {"-tls1_2"}) &&
          rsa13_->Start(dir_, "rsa", {"-tls1_3", "-serverpref", "-ciphersuites",
                                      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"}) &&
          rsa12_->Start(dir_, "rsa", {"-tls1_2", "-serverpref", "-cipher",
                                      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"}) &&
          hrr_->Start(dir_, "leaf", {"-tls1_3", "-groups", "P-384"}) &&
          alpn_->Start(dir_, "leaf", {"-alpn", "h2,http/1.1"}) && old_->Start(dir_, "expired", {});
  }
  static void TearDownTestSuite() {
    // The servers go before the directory, which holds the keys, certificates and logs they were
    // started with.
    for (auto* s : {ec13_, ec12_, rsa13_, rsa12_, hrr_, alpn_, old_, mutual13_, mutual12_}) delete s;
    for (auto* m : {root_, inter_, leaf_, rsa_, expired_, clientCA_, client_}) delete m;
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!testsupport::HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(ok_) << "openssl s_server did not start";
    ca::Settings s;
    // Both the built-in certificates and the system roots are emptied, leaving root_ as the single
    // trust anchor. This is what makes the expectation of exactly one verified chain hold on any
    // machine.
    s.BuiltinCertificates = [] { return std::string(); };
    s.SystemRoots = [] { return Result<tls::CertPoolPtr>(Error::New("no system roots in this test")); };
    ca::Init(s);
    ASSERT_TRUE(ca::AddCertificate(root_->certPem).ok());
  }
  // Restores the settings taken from the process, so later tests in the same binary do not inherit
  // the empty root sources.
  void TearDown() override { ca::Init(ca::Settings::FromProcess()); }

  static inline fs::path dir_;
  static inline MadeCert *root_, *inter_, *leaf_, *rsa_, *expired_, *clientCA_, *client_;
  static inline Server *ec13_, *ec12_, *rsa13_, *rsa12_, *hrr_, *alpn_, *old_, *mutual13_, *mutual12_;
  static inline bool ok_ = false;
};

// What a test can check once the connection is gone: Exchange fills it just before and after
// closing.
struct Outcome {
  std::string firstLine;
  std::string raw;  // all that came back
  // Bytes after the first blank line of the response, or 0 if there was no blank line.
  size_t bodyBytes = 0;
  ConnectionState state;
  int retries = 0;
};

// Changes made to a built ClientHello before it is sent. Websocket ends in http/1.1 being
// negotiated rather than h2, and NoHybrid takes out X25519MLKEM768.
enum class Edit { None, Websocket, NoHybrid };

struct Dial {
  uint16_t port = 0;
  std::string fingerprint;  // empty: the engine's default hello
  ca::Option option;
  std::string path = "/";
  Edit edit = Edit::None;
  // When this is set, path is ignored and the text is sent exactly as given.
  std::string request;  // instead of a GET for path
  size_t readBytes = 0;  // stop after this many bytes instead of at EOF
};

// One whole client connection: connect, build the configuration through the ca module, choose the
// default or a fingerprinted hello, edit it, shake hands, send a request and collect the answer. A
// failure at any step is returned as the error, which lets tests compare the exact message of a
// refusal.
awaitable<Result<Outcome>> Exchange(Dial d) {
  AddrPort to{IpAddr::V4(127, 0, 0, 1), d.port};
  auto tcp = co_await net::socket::TcpConn::Connect(to);
  if (!tcp) co_return tcp.error();
  // Pins, client certificates and roots all come in through the option here, so these tests
  // exercise the ca module's verification along with the engine.
  auto std = ca::GetTLSConfig(d.option);
  if (!std) co_return std.error();
  (*std)->ServerName = "localhost";
  ConfigPtr cfg = UConfig(**std);
  // Only a starting value; both branches below assign the real result.
  Result<UConnPtr> c = Error::New("unset");
  if (d.fingerprint.empty()) {
    c = Client(*tcp, cfg);
  } else {
    HelloFingerprint fp;
    if (!GetFingerprint(d.fingerprint, fp)) co_return errorf("no fingerprint {}", d.fingerprint);
    c = UClient(*tcp, cfg, fp);
  }
  if (!c) co_return c.error();
  UConnPtr u = *c;
  // The edits rebuild the hello, so they must run before Handshake sends it.
  if (d.edit == Edit::Websocket) {
    auto s = BuildWebsocketHandshakeState(*u);
    if (!s) co_return s.error();
  } else if (d.edit == Edit::NoHybrid) {
    auto s = BuildRemovedX25519MLKEM768HandshakeState(*u);
    if (!s) co_return s.error();
  }
  // The hook stored in the connection shares ownership of the counter, so it does not depend on a
  // local variable of this coroutine.
  auto retries = std::make_shared<int>(0);
  HandshakeHooks hooks;
  // The hook sees a HelloRetryRequest as well as the real ServerHello, and the flag tells them
  // apart. Returning an OK status lets the handshake continue.
  hooks.OnServerHello = [retries](UConn&, const ServerHelloMsg& sh) {
    if (sh.IsHelloRetryRequest) ++*retries;
    return Status{};
  };
  u->SetHooks(hooks);
  // The ten seconds cover the handshake alone; the context is cancelled right after it and not
  // used for the request or the reads.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  auto hs = co_await u->Handshake(ctx);
  cancel(Error());
  if (!hs) {
    u->Close();
    co_return hs.error();
  }
  // HTTP/1.0 without keep-alive makes the server close after the response, which is how the read
  // loop finds its end when readBytes is 0.
  std::string req = d.request.empty() ? "GET " + d.path + " HTTP/1.0\r\nHost: localhost\r\n\r\n" : d.request;
  auto w = co_await u->Write(testsupport::Bytes(req));
  if (!w) co_return w.error();
  std::string got;
  std::vector<uint8_t> buf(4096);
  // -www closes after the page; nginx after the file (HTTP/1.0).
  while (d.readBytes == 0 || got.size() < d.readBytes) {
    auto r = co_await u->Read(buf);
    if (!r) {
      // End of stream is the normal end. Any other error becomes the result, including an alert
      // that arrives only now, as with a TLS 1.3 server that rejects a missing client certificate.
      if (r.error().Is(ErrEof())) break;
      u->Close();
      co_return r.error();
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
    // Stops once more than 1 MiB has arrived, so a peer that keeps sending cannot hold the test
    // forever.
    if (got.size() > 1 << 20) break;
  }
  Outcome out;
  // The state is taken while the connection is still open.
  out.state = u->ConnectionState();
  out.retries = *retries;
  u->Close();
  out.firstLine = got.substr(0, got.find("\r\n"));
  out.raw = got;
  auto end = got.find("\r\n\r\n");
  // The 4 skips the blank line itself. If it starts at index 150 and 100154 bytes came back, the
  // body is 100154 - 150 - 4 = 100000 bytes.
  out.bodyBytes = end == std::string::npos ? 0 : got.size() - end - 4;
  co_return out;
}

// Runs the Exchange coroutine and hands back its result, so test bodies can stay plain sequential
// code.
Result<Outcome> Talk(Dial d) {
  auto f = testsupport::Start(Exchange(std::move(d)));
  return Get(f);
}

TEST_F(UtlsEngineInterop, EveryFingerprintOverTls13AndTls12WithRsaAndEcdsa) {
  struct Target {
    const char* name;
    Server* server;
    uint16_t version;
  } targets[] = {
      {"ecdsa tls1.3", ec13_, tls::VersionTLS13},
      {"ecdsa tls1.2", ec12_, tls::VersionTLS12},
      {"rsa tls1.3", rsa13_, tls::VersionTLS13},
      {"rsa tls1.2", rsa12_, tls::VersionTLS12},
  };
  auto names = FingerprintNames();
  names.push_back("");  // the default hello
  for (const auto& t : targets) {
    for (const auto& name : names) {
      Dial d;
      d.port = t.server->port;
      d.fingerprint = name;
      auto r = Talk(d);
      HelloFingerprint fp;
      // The shape stays null for the default hello, and the checks below then treat the client as
      // able to run any suite and version.
      const HelloShape* shape = !name.empty() && GetFingerprint(name, fp) ? fp.Shape : nullptr;
      // A shape offering only CBC suites (360) is refused before anything is sent.
      bool runnable = shape == nullptr;
      // One suite the engine knows is enough to make the hello runnable.
      for (uint16_t id : shape ? shape->CipherSuites : std::vector<uint16_t>{})
        runnable = runnable || LookupCipherSuite(id) != nullptr;
      if (!runnable) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().Message(), "tls: the ClientHello offers no cipher suite this client can run");
        continue;
      }
      // The RSA TLS 1.2 server runs only AEAD suites, which a CBC-only shape
      // (360) does not offer.
      bool aead = shape == nullptr;
      // MacLen is 0 for AEAD suites, which need no separate MAC key; CBC suites have the length of
      // their HMAC key here.
      for (uint16_t id : shape ? shape->CipherSuites : std::vector<uint16_t>{})
        if (const CipherSuite* cs = LookupCipherSuite(id); cs && cs->MacLen == 0) aead = true;
      if (!aead && t.server == rsa12_) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().Message(), "remote error: tls: handshake failure");
        continue;
      }
      // A TLS 1.2 browser shape cannot reach a TLS 1.3-only server.
      if (shape != nullptr && shape->MaxVersion < tls::VersionTLS13 && t.version == tls::VersionTLS13) {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().Message(), "remote error: tls: protocol version not supported");
        continue;
      }
      ASSERT_TRUE(r) << t.name << " / " << name << ": " << r.error().Message();
      EXPECT_EQ(r->firstLine, "HTTP/1.0 200 ok") << t.name << " / " << name;
      EXPECT_EQ(r->state.Version, t.version) << t.name << " / " << name;
      EXPECT_TRUE(r->state.HandshakeComplete);
      // The leaf and the intermediate; the server does not send the root.
      ASSERT_EQ(r->state.PeerCertificates.size(), 2u);
      EXPECT_EQ(r->state.VerifiedChains.size(), 1u);
    }
  }
  // The servers' preferences show the suites in use.
  auto suiteOf = [](Server* s) {
    // A failed dial yields 0, which equals none of the expected suites, so the comparison fails
    // without touching the missing state.
    Dial d;
    d.port = s->port;
    d.fingerprint = "chrome";
    auto r = Talk(d);
    return r ? r->state.CipherSuite : uint16_t{0};
  };
  EXPECT_EQ(suiteOf(ec13_), TLS_CHACHA20_POLY1305_SHA256);
  EXPECT_EQ(suiteOf(rsa13_), TLS_AES_256_GCM_SHA384);
  EXPECT_EQ(suiteOf(rsa12_), TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256);
  // This server was started with no suite list or preference, so any of the three ECDSA AEAD
  // suites is a correct outcome.
  auto ec12suite = suiteOf(ec12_);
  EXPECT_TRUE(ec12suite == TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 ||
              ec12suite == TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 ||
              ec12suite == TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256)
      << ec12suite;
}

// Each CBC suite is run twice, because an s_server process has one fixed mode: a status page shows
// the handshake and a short answer work, and the reversing echo pushes several records through
// both directions.
TEST_F(UtlsEngineInterop, Shape360OverCbcSuites) {
  struct Case {
    const char* cert;
    const char* cipher;
    uint16_t suite;
  } cases[] = {
      {"rsa", "ECDHE-RSA-AES256-SHA", TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA},
      {"leaf", "ECDHE-ECDSA-AES128-SHA", TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA},
      {"rsa", "ECDHE-RSA-AES128-SHA", TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA},
      {"leaf", "ECDHE-ECDSA-AES256-SHA", TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA},
      {"rsa", "ECDHE-RSA-AES128-SHA256", TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256},
      {"leaf", "ECDHE-ECDSA-AES128-SHA256", TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256},
  };
  // Many lines in one write: several full records each way.
  std::string lines, reversed;
  // Each line is 25 characters plus a newline, so 3000 of them make 78000 bytes, more than four
  // full records of 16384.
  for (int i = 0; i < 3000; ++i) {
    std::string l = fmt::format("line {:04} of the cbc test", i);
    lines += l + "\n";
    // The server reverses within each line and keeps the newline last, so the expected text is
    // built line by line.
    reversed += std::string(l.rbegin(), l.rend()) + "\n";
  }
  for (const auto& c : cases) {
    Server page, echo;
    ASSERT_TRUE(page.Start(dir_, c.cert, {"-tls1_2", "-cipher", c.cipher})) << c.cipher;
    ASSERT_TRUE(echo.Start(dir_, c.cert, {"-tls1_2", "-cipher", c.cipher}, "-rev")) << c.cipher;
    Dial d;
    d.port = page.port;
    d.fingerprint = "360";
    auto r = Talk(d);
    ASSERT_TRUE(r) << c.cipher << ": " << r.error().Message();
    EXPECT_EQ(r->firstLine, "HTTP/1.0 200 ok") << c.cipher;
    EXPECT_EQ(r->state.Version, tls::VersionTLS12);
    EXPECT_EQ(r->state.CipherSuite, c.suite) << c.cipher;
    EXPECT_EQ(r->state.VerifiedChains.size(), 1u);
    EXPECT_GT(r->bodyBytes, 0u);

    d.port = echo.port;
    d.request = lines;
    // The reversing server does not close after answering, so the read loop has to stop by count.
    d.readBytes = reversed.size();
    r = Talk(d);
    ASSERT_TRUE(r) << c.cipher << ": " << r.error().Message();
    EXPECT_EQ(r->state.CipherSuite, c.suite) << c.cipher;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 78000 bytes; the
    // sizes are shown instead.
    EXPECT_TRUE(r->raw == reversed) << c.cipher << ": " << r->raw.size() << " of " << reversed.size() << " bytes";
  }
  // An AEAD suite wins whenever the server has one the hello offers.
  Dial d;
  d.port = ec12_->port;
  d.fingerprint = "chrome";
  auto r = Talk(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(LookupCipherSuite(r->state.CipherSuite)->MacLen, 0u);

  // The s_server checks above have already run when a machine without nginx leaves the test here.
  if (!testsupport::HaveProgram(kNginx)) GTEST_SKIP() << "nginx is not installed (apt-get install nginx-light)";
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start(dir_, "TLSv1.2", "ECDHE-ECDSA-AES256-SHA"));
  d.port = nginx.port;
  d.fingerprint = "360";
  d.path = "/big.txt";
  r = Talk(d);
  ASSERT_TRUE(r) << r.error().Message();
  // nginx puts HTTP/1.1 in its status line even for a 1.0 request, unlike s_server.
  EXPECT_EQ(r->firstLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->bodyBytes, 100000u);
  EXPECT_EQ(r->state.CipherSuite, TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA);
}

// The server accepts only P-384. None of these hellos sends a key share for it, so the server must
// ask for one and the engine must answer with a second hello. The count is exactly one, since TLS
// 1.3 allows a single retry in a handshake.
TEST_F(UtlsEngineInterop, HelloRetryRequestForAGroupWithoutShare) {
  for (std::string name : {"chrome", "firefox", "safari", "chrome_pq", "randomized", ""}) {
    for (Edit e : {Edit::None, Edit::NoHybrid}) {
      Dial d;
      d.port = hrr_->port;
      d.fingerprint = name;
      // The edit applies to fingerprinted hellos; with the empty name both rounds dial the
      // unedited default.
      d.edit = name.empty() ? Edit::None : e;
      auto r = Talk(d);
      ASSERT_TRUE(r) << name << ": " << r.error().Message();
      EXPECT_EQ(r->firstLine, "HTTP/1.0 200 ok") << name;
      EXPECT_EQ(r->retries, 1) << name;
      EXPECT_EQ(r->state.Version, tls::VersionTLS13);
    }
  }
}

TEST_F(UtlsEngineInterop, AlpnNegotiated) {
  Dial d;
  d.port = alpn_->port;
  d.fingerprint = "chrome";
  auto r = Talk(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->state.NegotiatedProtocol, "h2");
  // The server still lists h2 first, so ending in http/1.1 shows that the edited hello no longer
  // offers h2.
  d.edit = Edit::Websocket;
  r = Talk(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->state.NegotiatedProtocol, "http/1.1");
  // The default hello offers the configuration's list.
  Dial plain;
  plain.port = alpn_->port;
  // The list travels from the option through ca::GetTLSConfig and UConfig into the default hello.
  plain.option.TLSConfig = std::make_shared<tls::Config>();
  plain.option.TLSConfig->NextProtos = {"http/1.1"};
  r = Talk(plain);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->state.NegotiatedProtocol, "http/1.1");
}

// The exporter is called after Exchange has closed the connection, so it must work from what the
// state itself holds. Repeating the label and length must give the same bytes.
TEST_F(UtlsEngineInterop, ExporterAgreesWithinOneConnection) {
  for (Server* s : {ec13_, ec12_}) {
    Dial d;
    d.port = s->port;
    d.fingerprint = "firefox";
    auto r = Talk(d);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->state.ExportKeyingMaterial);
    auto a = r->state.ExportKeyingMaterial("EXPORTER-test", {}, 32);
    auto b = r->state.ExportKeyingMaterial("EXPORTER-test", {}, 32);
    ASSERT_TRUE(a && b) << a.error().Message();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 32u);
  }
}

// A matching pin stands in for the usual verification: the expired leaf is accepted when pinned
// and refused when not. The wrong pins are the fingerprint of the RSA certificate, which these
// ECDSA servers never send.
TEST_F(UtlsEngineInterop, WrongPinAndExpiredCertificateFail) {
  struct Case {
    const char* name;
    Server* server;
    std::string pin;
    std::string error;  // prefix; empty: passes
  } cases[] = {
      {"wrong pin", ec13_, ca::CalculateFingerprint(rsa_->parsed.Raw()), "certificate fingerprints do not match"},
      {"wrong pin tls1.2", ec12_, ca::CalculateFingerprint(rsa_->parsed.Raw()), "certificate fingerprints do not match"},
      {"pinned leaf", ec13_, ca::CalculateFingerprint(leaf_->parsed.Raw()), ""},
      {"pinned expired leaf", old_, ca::CalculateFingerprint(expired_->parsed.Raw()), ""},
      {"expired", old_, "", "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  for (const auto& c : cases) {
    for (std::string fp : {"chrome", "safari", ""}) {
      Dial d;
      d.port = c.server->port;
      d.fingerprint = fp;
      // An empty pin leaves normal chain and date checks in force.
      d.option.Fingerprint = c.pin;
      auto r = Talk(d);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << c.name << " / " << fp << ": " << r.error().Message();
        EXPECT_EQ(r->firstLine, "HTTP/1.0 200 ok");
      } else {
        ASSERT_FALSE(r) << c.name << " / " << fp;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << r.error().Message();
      }
    }
  }
}

TEST_F(UtlsEngineInterop, ClientCertificateWhenAsked) {
  // Both protocol versions are tried because the refusal reaches the client at different points,
  // during the handshake or at the first read. Exchange reports either one as an error.
  for (Server* s : {mutual13_, mutual12_}) {
    for (std::string fp : {"chrome", "firefox", ""}) {
      Dial d;
      d.port = s->port;
      d.fingerprint = fp;
      d.option.Certificate = client_->certPem;
      d.option.PrivateKey = client_->keyPem;
      auto r = Talk(d);
      ASSERT_TRUE(r) << fp << ": " << r.error().Message();
      EXPECT_EQ(r->firstLine, "HTTP/1.0 200 ok");
      // Without a certificate the server refuses (TLS 1.3 after the
      // client's Finished, so at the first read).
      Dial without = d;
      without.option.Certificate.clear();
      without.option.PrivateKey.clear();
      auto refused = Talk(without);
      ASSERT_FALSE(refused) << fp;
      // Only the prefix is fixed, so the alert itself may differ between versions.
      EXPECT_EQ(refused.error().Message().rfind("remote error: tls: ", 0), 0u) << refused.error().Message();
    }
  }
}

TEST_F(UtlsEngineInterop, NginxTls13AndTls12) {
  if (!testsupport::HaveProgram(kNginx)) GTEST_SKIP() << "nginx is not installed (apt-get install nginx-light)";
  struct Case {
    std::string protocols;
    uint16_t version;
  } cases[] = {{"TLSv1.3", tls::VersionTLS13}, {"TLSv1.2", tls::VersionTLS12}};
  for (const auto& c : cases) {
    NginxServer nginx;
    ASSERT_TRUE(nginx.Start(dir_, c.protocols)) << c.protocols;
    // The 100000-byte file takes at least seven records of 16384 bytes, so every hello listed is
    // also checked on a longer download.
    for (std::string fp : {"chrome", "firefox", "safari", "ios", "edge", "randomized", ""}) {
      Dial d;
      d.port = nginx.port;
      d.fingerprint = fp;
      d.path = "/big.txt";
      auto r = Talk(d);
      ASSERT_TRUE(r) << c.protocols << " / " << fp << ": " << r.error().Message();
      EXPECT_EQ(r->firstLine, "HTTP/1.1 200 OK") << c.protocols << " / " << fp;
      EXPECT_EQ(r->bodyBytes, 100000u) << c.protocols << " / " << fp;
      EXPECT_EQ(r->state.Version, c.version);
    }
  }
}

// A null stream and a plain TCP connection must both give an empty state rather than an error. The
// port belongs to a TLS server only because a listener is needed; no handshake takes place.
TEST_F(UtlsEngineInterop, StateOfOtherStreamsIsZero) {
  EXPECT_EQ(GetTLSConnectionState(nullptr).Version, 0);
  auto f = testsupport::Start(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), ec13_->port}));
  auto tcp = Get(f);
  ASSERT_TRUE(tcp);
  auto st = GetTLSConnectionState(*tcp);
  EXPECT_EQ(st.Version, 0);
  EXPECT_TRUE(st.PeerCertificates.empty());
  (*tcp)->Close();
}

}  // namespace
}  // namespace krav::component::utls
