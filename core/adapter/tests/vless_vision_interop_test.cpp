// The vless adapter with XTLS Vision against the Vision server half of
// testing/vision_peers.hpp (no Debian server speaks Vision): curl fetches
// a file over https from a loopback nginx through a local forward that
// dials the adapter. Inner TLS 1.3 with AES-128-GCM ends the frames with
// command 2 and the copies then run between TCP sockets, with the standard
// client and the fingerprinting one as outer TLS and over VLESS
// encryption; CCM_8, inner TLS 1.2 and plain HTTP end with command 1; an
// outer TLS 1.2 is refused.
#include "adapter/outbound/vless.hpp"
#include "adapter/parser.hpp"
#include "adapter/tests/outbound_interop.hpp"

#include "common/structure/value.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "testing/async.hpp"
#include "testing/base64.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "testing/vision_peers.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace vision = transport::vless::vision;

// Two MiB (2 << 20 = 2,097,152 bytes). SetUp writes one result to file.bin and the tests compare
// curl's output with a later one, so the arguments must stay the same between calls.
std::string VisionPayload() { return RandomBytes(2 << 20, 23); }

// The adapter and the metadata are taken by value, so the coroutine frame holds both until the
// dial finishes. The adapter's own connection type is converted to StreamConnPtr, and a dial error
// is passed on unchanged.
awaitable<Result<StreamConnPtr>> DialThrough(std::shared_ptr<Vless> v, Metadata m) {
  auto c = co_await v->DialContext(Context::Background(), m);
  if (!c.ok()) co_return c.error();
  co_return StreamConnPtr(*c);
}

// Decodes the entry as a proxy configuration, so the keys the tests write, such as
// client-fingerprint, pass through the decoder. The result is the concrete Vless that DialThrough
// needs, where ParseProxy gives a wrapped proxy. The text must hold a JSON object, because the map
// is dereferenced unchecked.
Result<std::shared_ptr<Vless>> MakeVless(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  VlessOption o;
  // An Error tests true when it carries a failure, so this branch is the failing path.
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewVless(o);
}

// Each test gets its own certificates, nginx and ports. The certificate store is shared by the
// process, so it is reset both before and after a test.
class VlessVisionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does. It must
    // therefore not touch members such as pki_ that are still null here.
    for (const char* p : {kNginxBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    pki_ = std::make_unique<TestPKI>(dir_.path());
    // The reset drops a CA that an earlier test left behind. The new CA has to be in the store
    // before an adapter dials, because the entries name a server and rely on its chain being
    // verified.
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(pki_->ca.certPem));
    // The names are the targets Fetch accepts. The ports must be in the map before block runs,
    // since it looks them up there.
    for (const char* name : {"tls13", "ccm8", "tls12", "plain"}) ports_[name] = FreeLoopbackPort();
    // Doubled braces are fmt's escape: {{dir}} comes out as a literal {dir} in the text handed to
    // web_.Start. An empty tls argument gives a listener without ssl.
    auto block = [&](const char* name, const std::string& tls) {
      return fmt::format("  server {{ listen 127.0.0.1:{} {}; root {{dir}}/www; {} }}\n", ports_[name],
                         tls.empty() ? "" : "ssl", tls);
    };
    std::string files = fmt::format("ssl_certificate {}; ssl_certificate_key {};", pki_->certFile, pki_->keyFile);
    // Each TLS server is pinned to one version, and the TLS 1.3 ones to one suite. The port curl
    // is sent to thus fixes what the inner handshake negotiates, and with it the command that ends
    // the frames.
    std::string servers =
        block("tls13", files + " ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;") +
        block("ccm8", files + " ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_CCM_8_SHA256;") +
        block("tls12", files + " ssl_protocols TLSv1.2;") + block("plain", "");
    ASSERT_TRUE(web_.Start(servers, ports_["plain"])) << web_.Log();
    WriteFile(web_.Www() / "file.bin", VisionPayload());
    // Start was given only the plain port, so the other listeners are waited for here before a
    // test can fetch from them.
    for (const auto& [name, port] : ports_) ASSERT_TRUE(web_.process.WaitForPort(port)) << name << web_.Log();
  }
  void TearDown() override { component::ca::ResetCertificate(); }

  // The chain is leaf first, then CA. The default of 0 serves the tests that need an outer TLS
  // 1.3; OuterTLS12IsRefused passes a lower ceiling.
  VisionServer::Options TLSServer(uint16_t maxVersion = 0) const {
    VisionServer::Options o;
    o.certPem = pki_->leaf.certPem + pki_->ca.certPem;
    o.keyPem = pki_->leaf.keyPem;
    o.maxTLSVersion = maxVersion;
    return o;
  }
  // The extra text is pasted right after the flow value, so it must be empty or start with a
  // comma: ,"tls":true gives ..."flow":"xtls-rprx-vision","tls":true}.
  std::string Entry(uint16_t port, const std::string& extra) const {
    return fmt::format(R"({{"name":"vv","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}",)"
                       R"("flow":"xtls-rprx-vision"{}}})",
                       port, kUUID, extra);
  }

  // curl through a forward to the adapter, to nginx's server name.
  CommandResult Fetch(std::shared_ptr<Vless> v, const char* target, const std::string& curlExtra,
                      VisionForward*& forward) {
    // This is the destination the VLESS server is asked to reach, not the address curl connects
    // to. Curl goes to the forward's port, and the forward's dial carries this metadata.
    Metadata m;
    m.NetWork = NetWork::TCP;
    m.Host = "localhost";
    m.DstPort = ports_[target];
    // The lambda copies the adapter and the metadata, so a later dial does not depend on this
    // call's locals. The forward is kept in the fixture because callers read its sessions after
    // Fetch returns. A second Fetch replaces it, which leaves the pointer from the first one
    // dangling.
    forward_ = std::make_unique<VisionForward>([v, m] { return DialThrough(v, m); });
    forward = forward_.get();
    std::string scheme = std::string(target) == "plain" ? "http" : "https";
    // With --resolve the URL keeps the name localhost, which the inner certificate is checked
    // against, while the connection goes to the forward. -sS drops the progress meter but keeps
    // error messages, so a successful run prints just the body that the tests compare.
    return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 20 --cacert {} --resolve localhost:{}:127.0.0.1 {} "
                                  "{}://localhost:{}/file.bin",
                                  pki_->caFile, forward_->Port(), curlExtra, scheme, forward_->Port()),
                      30);
  }

  // Members are destroyed in reverse order: the forward goes first, nginx later, and the directory
  // with the certificate files last.
  TempDir dir_{"krav-vision-test"};
  std::unique_ptr<TestPKI> pki_;
  NginxPeer web_;
  std::map<std::string, uint16_t> ports_;
  std::unique_ptr<VisionForward> forward_;
};

// Checks that the first client frame hides the length of the inner hello, and that the server read
// the same split of content and padding. Content plus padding must fall in 900 to 1399: a hello of
// 517 bytes, for example, needs 383 to 882 bytes of padding. A failed ASSERT leaves this helper
// but not the calling test.
void ExpectPaddedHello(const VisionSession& client, const VisionSession& server) {
  ASSERT_FALSE(client.writtenFrames.empty());
  ASSERT_FALSE(server.readFrames.empty());
  const auto& first = client.writtenFrames[0];
  EXPECT_EQ(first.command, vision::kCommandContinue);
  EXPECT_GE(first.content + first.padding, 900u);
  EXPECT_LE(first.content + first.padding, 1399u);
  EXPECT_EQ(server.readFrames[0].content, first.content);
  EXPECT_EQ(server.readFrames[0].padding, first.padding);
}

std::string Summary(const VisionSession& s) {
  auto path = [](net::CopyPath p) { return p == net::CopyPath::Splice ? "splice" : "buffer"; };
  return fmt::format("frames read {} written {}, ends read {} write {}, up {} down {}", s.readFrames.size(),
                     s.writtenFrames.size(), s.readEnd, s.writeEnd, path(s.up), path(s.down));
}

// The download has to go direct, while the upload is checked for agreement between the ends only
// if it did. The summaries are printed first, so the paths taken can be read even when a check
// fails.
void ExpectDirect(const VisionSession& client, const VisionSession& server) {
  std::cout << "client: " << Summary(client) << "\nserver: " << Summary(server) << "\n";
  // These two are the same command seen from both ends: what the server wrote last is what the
  // client read last.
  EXPECT_EQ(server.writeEnd, vision::kCommandDirect);
  EXPECT_EQ(client.readEnd, vision::kCommandDirect);
  EXPECT_EQ(client.down, net::CopyPath::Splice);
  EXPECT_EQ(server.down, net::CopyPath::Splice);
  // Upward, the first application data record may travel in one chunk
  // with curl's Finished, and a GET sends nothing after it; when it came
  // apart, that direction went direct too.
  if (client.writeEnd == vision::kCommandDirect) {
    EXPECT_EQ(server.readEnd, vision::kCommandDirect);
    EXPECT_EQ(client.up, net::CopyPath::Splice);
    EXPECT_EQ(server.up, net::CopyPath::Splice);
  }
}

// The extra field shapes the adapter's outer TLS and the curl field the inner client. The two vary
// separately against one inner suite, and the outcome must be the same.
TEST_F(VlessVisionInterop, InnerTLS13GoesDirect) {
  struct Case {
    const char* name;
    const char* extra;
    const char* curl;
  } cases[] = {
      {"standard client", R"(,"tls":true,"servername":"localhost")", ""},
      {"fingerprinted client", R"(,"tls":true,"servername":"localhost","client-fingerprint":"chrome")", ""},
      {"http/2 inside", R"(,"tls":true,"servername":"localhost")", "--http2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that Sessions()[0] belongs to this case and not to an earlier
    // one.
    VisionServer server(TLSServer());
    auto v = MakeVless(Entry(server.Port(), c.extra));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    VisionForward* forward = nullptr;
    auto r = Fetch(*v, "tls13", c.curl, forward);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Compared inside EXPECT_TRUE so that a mismatch reports the received size and does not dump
    // two MiB of binary data.
    EXPECT_TRUE(r.out == VisionPayload()) << r.out.size();
    // Curl may exit before the two ends have recorded their sessions, so Sessions()[0] is read
    // only after both waits succeed.
    ASSERT_TRUE(forward->WaitSessions(1));
    ASSERT_TRUE(server.WaitSessions(1));
    auto client = forward->Sessions()[0];
    auto served = server.Sessions()[0];
    ASSERT_EQ(client.error, "");
    ASSERT_EQ(served.error, "");
    ASSERT_TRUE(client.vision && served.vision);
    ExpectPaddedHello(client, served);
    ExpectDirect(client, served);
  }
}

// Three ways to miss the direct path: a TLS 1.3 suite that does not qualify, an older inner TLS,
// and no TLS at all. Curl has to name CCM_8 itself, because OpenSSL leaves that suite out of its
// default TLS 1.3 list. The plain case sends no hello, so its first frame is not held to the
// padded range.
TEST_F(VlessVisionInterop, OtherTrafficEndsWithCommandOne) {
  struct Case {
    const char* name;
    const char* target;
    const char* curl;
    bool padded;
  } cases[] = {
      {"TLS 1.3 with CCM_8", "ccm8", "--tlsv1.3 --tls13-ciphers TLS_AES_128_CCM_8_SHA256", true},
      {"inner TLS 1.2", "tls12", "--tls-max 1.2", true},
      {"plain HTTP after the filter budget", "plain", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisionServer server(TLSServer());
    auto v = MakeVless(Entry(server.Port(), R"(,"tls":true,"servername":"localhost")"));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    VisionForward* forward = nullptr;
    auto r = Fetch(*v, c.target, c.curl, forward);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out == VisionPayload()) << r.out.size();
    ASSERT_TRUE(forward->WaitSessions(1));
    ASSERT_TRUE(server.WaitSessions(1));
    auto client = forward->Sessions()[0];
    auto served = server.Sessions()[0];
    ASSERT_EQ(served.error, "");
    if (c.padded) ExpectPaddedHello(client, served);
    EXPECT_EQ(served.writeEnd, vision::kCommandEnd);
    EXPECT_EQ(client.readEnd, vision::kCommandEnd);
    // Upward the test only rules out a direct ending, and does not demand command 1 as it does for
    // the download.
    EXPECT_NE(client.writeEnd, vision::kCommandDirect);
    // After command 1 the data stays inside the outer TLS, so it has to be decrypted in user space
    // and cannot be spliced.
    EXPECT_EQ(client.down, net::CopyPath::Buffer);
  }
}

TEST_F(VlessVisionInterop, ThroughTheCoresMixedPort) {
  // The tunnel's own relay: its first write to a layer that sends a header
  // is the bytes the client sent early (maybe none, then a padding-only
  // frame), and the download still goes direct.
  VisionServer server(TLSServer());
  // ParseProxy replaces MakeVless here because MixedCore takes a parsed proxy. The core does the
  // dialling itself, so there is no client session to inspect and the checks below rest on the
  // server's record.
  auto v = structure::ParseJSON(Entry(server.Port(), R"(,"tls":true,"servername":"localhost","client-fingerprint":"chrome")"));
  ASSERT_TRUE(v.ok());
  auto proxy = ParseProxy(*v->IfMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  MixedCore core(*proxy);
  ASSERT_TRUE(core.ok());
  auto r = core.Curl(fmt::format("https://localhost:{}/file.bin", ports_["tls13"]), "--cacert " + pki_->caFile);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(r.out == VisionPayload()) << r.out.size();
  ASSERT_TRUE(server.WaitSessions(1));
  auto served = server.Sessions()[0];
  ASSERT_EQ(served.error, "");
  EXPECT_EQ(served.writeEnd, vision::kCommandDirect);
  EXPECT_EQ(served.down, net::CopyPath::Splice);
}

// Curl only sees its connection fail, so the reason is taken from the session the forward records
// for the failed dial. Matching part of the message tells this refusal from an unrelated TLS or
// network error.
TEST_F(VlessVisionInterop, OuterTLS12IsRefused) {
  VisionServer server(TLSServer(component::tls::VersionTLS12));
  auto v = MakeVless(Entry(server.Port(), R"(,"tls":true,"servername":"localhost")"));
  ASSERT_TRUE(v.ok());
  VisionForward* forward = nullptr;
  auto r = Fetch(*v, "tls13", "", forward);
  EXPECT_NE(r.exitCode, 0);
  ASSERT_TRUE(forward->WaitSessions(1));
  EXPECT_NE(forward->Sessions()[0].error.find("XTLS Vision based on TLS 1.3 outer connection"), std::string::npos)
      << forward->Sessions()[0].error;
}

TEST_F(VlessVisionInterop, OverVlessEncryption) {
  // Fixed key material keeps the test repeatable. The server's string carries the X25519 private
  // key and the 64-byte ML-KEM seed; the client's carries the matching public key and
  // encapsulation key.
  std::vector<uint8_t> xPriv(32, 7);
  auto xPub = *component::tls::X25519PublicKey(xPriv);
  std::vector<uint8_t> seed(64, 13);
  auto kp = component::tls::mlkem768::KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
  for (const char* mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    // The mode has to be the same in the server's and the client's string, so both are built from
    // the loop variable.
    auto enc = transport::vless::encryption::NewServer(fmt::format("mlkem768x25519plus.{}.600s.{}.{}", mode,
                                                                   RawURLBase64(xPriv), RawURLBase64(seed)));
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    // Neither end uses outer TLS here: the options carry no certificate and the entry has no tls
    // key. VLESS encryption is the layer Vision runs over.
    VisionServer::Options o;
    o.encryption = *enc;
    VisionServer server(o);
    auto v = MakeVless(Entry(server.Port(), fmt::format(R"(,"encryption":"mlkem768x25519plus.{}.0rtt.{}.{}")", mode,
                                                        RawURLBase64(xPub), RawURLBase64(kp.ek))));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    VisionForward* forward = nullptr;
    auto r = Fetch(*v, "tls13", "", forward);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(r.out == VisionPayload()) << r.out.size();
    ASSERT_TRUE(forward->WaitSessions(1));
    ASSERT_TRUE(server.WaitSessions(1));
    auto client = forward->Sessions()[0];
    auto served = server.Sessions()[0];
    ASSERT_EQ(served.error, "");
    ExpectPaddedHello(client, served);
    // Command 2 is expected in both modes, even though only native is then required to splice. The
    // command and the copy path are separate results.
    EXPECT_EQ(served.writeEnd, vision::kCommandDirect);
    EXPECT_EQ(client.readEnd, vision::kCommandDirect);
    // Native mode leaves TCP beneath the records; random mode keeps hiding
    // the record heads, so its copies stay in user space.
    if (std::string(mode) == "native") EXPECT_EQ(client.down, net::CopyPath::Splice);
  }
}

}  // namespace
}  // namespace krav::adapter::outbound
