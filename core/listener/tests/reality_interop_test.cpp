// The REALITY server in front of the VLESS server, its target a loopback
// nginx on TLS: the core's vless adapter with the key and short id is
// served; curl -k, openssl s_client and an adapter with a wrong short id
// get nginx's certificate and page; a 4 MiB download relayed under
// limit-fallback-download is held to the limit.
#include "adapter/outbound/direct.hpp"
#include "common/utils/uuid.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "component/tls/hybrid.hpp"
#include "component/tls/reality.hpp"
#include "component/utls/hello.hpp"
#include "component/utls/shapes.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "listener/http/server.hpp"
#include "listener/vless/vless.hpp"
#include "listener/vmess/vmess.hpp"
#include "testing/base64.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace krav::listener::reality {
namespace {

using namespace testsupport;

const std::string kBody = "reality target body\n";
constexpr const char* kId = "5b0c9a7e-1f2d-4c3b-9a8e-7d6c5b4a3f21";

void DirectCore() {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
}

class RealityInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, "/usr/bin/curl", "/usr/bin/openssl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
    DirectCore();
    std::string servers = fmt::format(
        "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {}; root {{dir}}/www; }}\n"
        "  server {{ listen 127.0.0.1:{}; root {{dir}}/www; }}\n",
        tlsPort, pki.certFile, pki.keyFile, httpPort);
    ASSERT_TRUE(nginx.Start(servers, tlsPort)) << nginx.Log();
    ASSERT_TRUE(nginx.process.WaitForPort(httpPort));
    WriteFile(nginx.Www() / "f.txt", kBody);
    for (int i = 0; i < 32; ++i) priv[i] = uint8_t(0x21 + i);
    auto pub = component::tls::X25519PublicKey(std::span<const uint8_t>(priv));
    ASSERT_TRUE(pub.ok());
    publicKey = RawURLBase64(std::span<const uint8_t>(pub->data(), pub->size()));
  }
  void TearDown() override { tunnel::UpdateProxies({}, {}); }

  vless::ListenerPtr Start(std::function<void(config::RealityConfig&)> edit = nullptr, std::string flow = "") {
    config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"alice", kId, flow}};
    s.RealityConfig.Dest = fmt::format("127.0.0.1:{}", tlsPort);
    s.RealityConfig.PrivateKey = RawURLBase64(std::span<const uint8_t>(priv));
    s.RealityConfig.ShortID = {"ab12"};
    s.RealityConfig.ServerNames = {"localhost"};
    s.RealityConfig.MaxTimeDifference = 60'000'000;
    if (edit) edit(s.RealityConfig);
    auto l = vless::Listener::New(tunnel::Tunnel(), {adapter::inbound::WithSpecialProxy("DIRECT")}, std::move(s),
                           {true, "rl"});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : nullptr;
  }
  static uint16_t PortOf(const vless::ListenerPtr& l) { return l->AddrList().at(0)->GetAddrPort()->port; }
  // The REALITY client of component/tls over a fresh socket, then a VLESS
  // request for nginx's plain port: the page, or "" when not served.
  std::string ThroughReality(uint16_t port, std::array<uint8_t, 8> shortID, bool httpConnect = false,
                             std::optional<component::utls::HelloFingerprint> shape = std::nullopt) {
    using namespace component;
    auto tcp = Await(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), port}));
    if (!tcp.ok()) return "";
    (void)(*tcp)->SetReadDeadline(Clock::now() + kWait);
    tls::RealityConfig rc;
    auto pub = tls::X25519PublicKey(std::span<const uint8_t>(priv));
    std::copy(pub->begin(), pub->end(), rc.PublicKey.begin());
    rc.ShortID = shortID;
    rc.SupportX25519MLKEM768 = shape.has_value();
    auto c = Await(tls::GetRealityConn(Context::Background(), *tcp, "localhost", rc, shape ? *shape : Chrome()));
    if (!c.ok()) return "";
    std::string get = "GET /f.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<uint8_t> req;
    if (httpConnect) {
      std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", httpPort);
      req.assign(connect.begin(), connect.end());
    } else {
      req = {0};
      auto id = utils::UUIDMap(kId);
      req.insert(req.end(), id.bytes.begin(), id.bytes.end());
      req.insert(req.end(), {0, 1, uint8_t(httpPort >> 8), uint8_t(httpPort), 1, 127, 0, 0, 1});
    }
    req.insert(req.end(), get.begin(), get.end());
    if (!Await((*c)->Write(req)).ok()) return "";
    std::string all;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = Await((*c)->Read(b));
      if (!n.ok()) break;
      all.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)(*c)->Close();
    // 00 00 (or the proxy's 200), then the answer.
    if (httpConnect) {
      if (!all.starts_with("HTTP/1.1 200")) return "";
      all = all.substr(all.find("\r\n\r\n") + 4);
    } else if (all.size() < 2 || all[0] != 0 || all[1] != 0) {
      return "";
    }
    auto body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
  }
  // A browser shape as our adapter sends it: no Ed25519 among its
  // signature algorithms.
  static component::utls::HelloFingerprint Chrome() {
    component::utls::HelloFingerprint fp;
    EXPECT_TRUE(component::utls::GetFingerprint("chrome", fp));
    return fp;
  }
  // The Chrome shape with its X25519MLKEM768 share alone.
  static component::utls::HelloFingerprint HybridOnly() {
    namespace utls = component::utls;
    static utls::HelloShape shape;
    utls::HelloFingerprint fp;
    EXPECT_TRUE(utls::GetFingerprint("chrome", fp));
    shape = *fp.Shape;
    for (auto& x : shape.Extensions)
      if (x.Kind == utls::ShapeExtKind::KeyShare)
        std::erase_if(x.Shares, [](const utls::ShapeKeyShare& k) { return k.Group == utls::kGroupX25519; });
    fp.Shape = &shape;
    return fp;
  }
  CommandResult CurlK(uint16_t port, const std::string& path) const {
    return RunCommand(fmt::format("/usr/bin/curl -sS -k --max-time 30 --resolve localhost:{0}:127.0.0.1 "
                                  "https://localhost:{0}{1} 2>&1",
                                  port, path),
                      40);
  }

  TempDir dir{"krav-reality-interop"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t tlsPort = FreeLoopbackPort(), httpPort = FreeLoopbackPort();
  std::array<uint8_t, 32> priv{};
  std::string publicKey;
};

TEST_F(RealityInterop, AuthenticatedServedOthersMeetTheTarget) {
  auto l = Start();
  ASSERT_TRUE(l);
  uint16_t port = PortOf(l);
  EXPECT_EQ(ThroughReality(port, {0xAB, 0x12}), kBody);
  // A hello whose only share is X25519MLKEM768: opened with its X25519
  // half and answered with the hybrid (no retry).
  EXPECT_EQ(ThroughReality(port, {0xAB, 0x12}, false, HybridOnly()), kBody);
  // Without the key: nginx's page and certificate.
  EXPECT_EQ(CurlK(port, "/f.txt").out, kBody);
  auto s = RunCommand(fmt::format("/usr/bin/openssl s_client -connect 127.0.0.1:{} -servername localhost "
                                  "</dev/null 2>&1",
                                  port),
                      20);
  EXPECT_NE(s.out.find("CN = localhost"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Krav Test CA"), std::string::npos) << s.out;
  // A wrong short id is not served.
  EXPECT_EQ(ThroughReality(port, {0xCD, 0x34}), "");
}

ProxyPtr RealityAdapter(uint16_t port, const std::string& publicKey, const std::string& fingerprint,
                        const std::string& flow) {
  std::string json = fmt::format(
      R"({{"name": "r", "type": "vless", "server": "127.0.0.1", "port": {}, "uuid": "{}", "tls": true,
          "servername": "localhost", "client-fingerprint": "{}", "flow": "{}",
          "reality-opts": {{"public-key": "{}", "short-id": "ab12"}}}})",
      port, kId, fingerprint, flow, publicKey);
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

// Our vless adapter over REALITY with every browser shape (none offers
// Ed25519 signatures), and Vision over REALITY: curl through the mixed port
// to nginx, the file byte for byte (with Vision also over nginx's TLS, so
// the splice to the raw stream is taken).
TEST_F(RealityInterop, OwnAdapterEveryShapeAndVision) {
  std::string big(300 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 31 + i / 1000) % 26);
  WriteFile(nginx.Www() / "big.bin", big);
  struct Case {
    std::string fingerprint, flow;
  };
  std::vector<Case> cases;
  for (const auto& name : component::utls::FingerprintNames()) {
    component::utls::HelloFingerprint fp;
    if (!component::utls::GetFingerprint(name, fp) || (fp.Shape && fp.Shape->MaxVersion < 0x0304)) continue;
    cases.push_back({name, ""});
  }
  cases.push_back({"chrome", "xtls-rprx-vision"});
  cases.push_back({"firefox", "xtls-rprx-vision"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint + " " + c.flow);
    auto l = Start(nullptr, c.flow);
    ASSERT_TRUE(l);
    auto proxy = RealityAdapter(PortOf(l), publicKey, c.fingerprint, c.flow);
    ASSERT_TRUE(proxy);
    {
      MixedCore core(proxy);
      ASSERT_TRUE(core.ok());
      auto r = core.Curl(fmt::format("http://127.0.0.1:{}/big.bin", httpPort));
      EXPECT_EQ(r.out.size(), big.size()) << r.out.substr(0, 300);
      EXPECT_TRUE(r.out == big);
      if (!c.flow.empty()) {
        r = core.Curl(fmt::format("https://127.0.0.1:{}/big.bin", tlsPort), "-k");
        EXPECT_EQ(r.out.size(), big.size()) << r.out.substr(0, 300);
        EXPECT_TRUE(r.out == big);
      }
    }
    DirectCore();
  }
}

// After 1 MiB the relayed download goes at 1 MiB/s: the other 3 MiB of a
// 4 MiB file cannot come in much under 3 s.
TEST_F(RealityInterop, FallbackDownloadLimit) {
  std::string big(4 << 20, 'r');
  WriteFile(nginx.Www() / "big.bin", big);
  auto l = Start([](config::RealityConfig& c) {
    c.LimitFallbackDownload.AfterBytes = 1 << 20;
    c.LimitFallbackDownload.BytesPerSec = 1 << 20;
  });
  ASSERT_TRUE(l);
  auto start = std::chrono::steady_clock::now();
  auto r = CurlK(PortOf(l), "/big.bin");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out.size(), big.size()) << r.out.substr(0, 200);
  EXPECT_GE(took, std::chrono::milliseconds(2500));
}

// A client that never finishes its ClientHello is closed by the 15 s
// bound (read until the server ends it).
TEST_F(RealityInterop, UnfinishedHelloClosed) {
  auto l = Start();
  ASSERT_TRUE(l);
  AddrPort to{IpAddr::V4(127, 0, 0, 1), PortOf(l)};
  auto c = Await(net::socket::TcpConn::Connect(to));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(Await((*c)->Write(std::vector<uint8_t>{22, 3, 1, 0, 100, 1})).ok());
  (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(60));
  std::vector<uint8_t> b(16);
  auto r = Await((*c)->Read(b));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrorKind::Timeout)) << "the server kept the stream";
}

// The HTTP proxy port behind REALITY: an authenticated client's CONNECT is
// served; curl -k meets nginx.
TEST_F(RealityInterop, HttpListenerWithReality) {
  auth::AuthServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.AuthStore = auth::NilAuthStore();
  c.RealityConfig.Dest = fmt::format("127.0.0.1:{}", tlsPort);
  c.RealityConfig.PrivateKey = RawURLBase64(std::span<const uint8_t>(priv));
  c.RealityConfig.ShortID = {"ab12"};
  c.RealityConfig.ServerNames = {"localhost"};
  auto l = http::NewWithConfig(c, tunnel::Tunnel(), {adapter::inbound::WithSpecialProxy("DIRECT")});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto hp = SplitHostPort((*l)->Address());
  ASSERT_TRUE(hp.ok());
  uint16_t port = uint16_t(std::stoi(hp->second));
  EXPECT_EQ(ThroughReality(port, {0xAB, 0x12}, true), kBody);
  EXPECT_EQ(CurlK(port, "/f.txt").out, kBody);
  (void)(*l)->Close();
}

// The VMess port behind REALITY: a client without the key meets the
// target (the front reaches it through the listener's tunnel).
TEST_F(RealityInterop, VmessListenerWithRealityRelaysOthersToTheTarget) {
  config::VmessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", kId, 0}};
  s.RealityConfig.Dest = fmt::format("127.0.0.1:{}", tlsPort);
  s.RealityConfig.PrivateKey = RawURLBase64(std::span<const uint8_t>(priv));
  s.RealityConfig.ShortID = {"ab12"};
  s.RealityConfig.ServerNames = {"localhost"};
  auto l = vmess::Listener::New(tunnel::Tunnel(), {adapter::inbound::WithSpecialProxy("DIRECT")}, std::move(s),
                                {true, "rm"});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  uint16_t port = (*l)->AddrList().at(0)->GetAddrPort()->port;
  EXPECT_EQ(CurlK(port, "/f.txt").out, kBody);
  (void)(*l)->Close();
}

}  // namespace
}  // namespace krav::listener::reality
