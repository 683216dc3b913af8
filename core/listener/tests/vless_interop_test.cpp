// The VLESS server against v2ray 4.34 as the client (no flow): curl to a
// loopback nginx over tcp + tls and ws + tls, DNS to dnsmasq through its
// dokodemo-door UDP inbound, eight curls over one multiplexed connection
// (command 3), an unknown id; and the core's own vless adapter with Vision
// over TLS and with encryption against decryption, UDP as XUDP, and over
// XHTTP in each mode beside WebSocket and gRPC on one port.
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "adapter/outbound/direct.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "component/tls/hybrid.hpp"
#include "listener/vless/vless.hpp"
#include "testing/base64.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>

namespace krav::listener::vless {
namespace {

using namespace testsupport;

const std::string kBody = "vless interop body\n";
constexpr const char* kId = "6e9a1c2b-3d4f-4a5b-8c7d-9e0f1a2b3c4d";

void DirectCore() {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
}

// Records the source ports of the streams the tunnel gets (one per client
// connection of the server).
class Sources final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    {
      std::lock_guard l(mu);
      ports.insert(metadata.SrcPort);
      ++streams;
    }
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(conn), std::move(metadata));
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    tunnel::Tunnel()->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  ::krav::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
  std::mutex mu;
  std::set<uint16_t> ports;
  size_t streams = 0;
};

class VlessServerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kV2rayBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    DirectCore();
    ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
    WriteFile(nginx.Www() / "f.txt", kBody);
  }
  void TearDown() override { tunnel::UpdateProxies({}, {}); }

  ListenerPtr Start(config::VlessServer s, TunnelPtr t = nullptr) {
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    if (s.Users.empty()) s.Users = {{"alice", kId, ""}};
    auto l = Listener::New(t ? t : tunnel::Tunnel(),
                           {adapter::inbound::WithInName("vl"), adapter::inbound::WithSpecialProxy("DIRECT")},
                           std::move(s), {true, "vl"});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : nullptr;
  }
  config::VlessServer WithTLS() {
    config::VlessServer s;
    s.Certificate = pki.leaf.certPem + pki.ca.certPem;
    s.PrivateKey = pki.leaf.keyPem;
    return s;
  }
  static uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().at(0)->GetAddrPort()->port; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/f.txt", nginxPort); }
  static CommandResult CurlSocks(uint16_t socks, const std::string& url) {
    return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 15 --socks5-hostname 127.0.0.1:{} {} 2>&1", socks, url),
                      25);
  }
  // v2ray with a SOCKS inbound, a dokodemo-door UDP inbound to dnsPort and
  // a vless outbound to the listener.
  std::string V2rayConf(uint16_t socks, uint16_t doko, uint16_t dnsPort, uint16_t server, const std::string& id,
                        const std::string& stream, bool mux) const {
    return fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}}],
  "outbounds": [{{"protocol": "vless",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
    "streamSettings": {{{}"security": "tls",
      "tlsSettings": {{"serverName": "localhost", "disableSystemRoot": true,
        "certificates": [{{"usage": "verify", "certificateFile": "{}"}}]}}}},
    "mux": {{"enabled": {}, "concurrency": 8}}}}]
}})",
                       socks, doko, dnsPort, server, id, stream, pki.caFile, mux ? "true" : "false");
  }

  TempDir dir{"krav-vless-interop"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
};

// One DNS question to the dokodemo-door port; the answer's bytes.
std::vector<uint8_t> DnsThrough(uint16_t port, int tries = 5) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = LoopbackV4(port);
  auto q = DNSQuery();
  std::vector<uint8_t> out(1500);
  ssize_t n = -1;
  for (int i = 0; i < tries && n <= 0; ++i) {
    ::sendto(udp, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    n = ::recv(udp, out.data(), out.size(), 0);
  }
  ::close(udp);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

TEST_F(VlessServerInterop, V2rayOverTlsAndWebSocket) {
  struct Case {
    const char* name;
    std::string ws;
    std::string stream;
  } cases[] = {
      {"tcp + tls", "", R"("network": "tcp", )"},
      {"ws + tls", "/vl", R"("network": "ws", "wsSettings": {"path": "/vl"}, )"},
  };
  DnsmasqPeer dns;
  bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = WithTLS();
    s.WsPath = c.ws;
    auto l = Start(s);
    ASSERT_TRUE(l);
    V2rayPeer v2;
    uint16_t socks = FreeLoopbackPort(), doko = FreeLoopbackPort();
    ASSERT_TRUE(v2.Start(V2rayConf(socks, doko, dns.port, PortOf(l), kId, c.stream, false), socks)) << v2.Log();
    auto r = CurlSocks(socks, Url());
    EXPECT_EQ(r.out, kBody) << v2.Log();
    if (haveDns) {
      auto answer = DnsThrough(doko);
      std::vector<uint8_t> want = {10, 1, 2, 3};
      ASSERT_GT(answer.size(), 10u) << v2.Log();
      EXPECT_NE(std::search(answer.begin(), answer.end(), want.begin(), want.end()), answer.end());
    }
  }
}

// v2ray's mux: eight parallel curls are sub-connections of one client
// connection (one source port at the tunnel).
TEST_F(VlessServerInterop, V2rayMuxSharesOneConnection) {
  auto sources = std::make_shared<Sources>();
  auto l = Start(WithTLS(), sources);
  ASSERT_TRUE(l);
  V2rayPeer v2;
  uint16_t socks = FreeLoopbackPort(), doko = FreeLoopbackPort();
  ASSERT_TRUE(v2.Start(V2rayConf(socks, doko, 9, PortOf(l), kId, R"("network": "tcp", )", true), socks)) << v2.Log();
  std::vector<std::future<CommandResult>> curls;
  for (int i = 0; i < 8; ++i) curls.push_back(std::async(std::launch::async, [&] { return CurlSocks(socks, Url()); }));
  for (auto& f : curls) EXPECT_EQ(f.get().out, kBody) << v2.Log();
  std::lock_guard g(sources->mu);
  EXPECT_EQ(sources->streams, 8u);
  EXPECT_EQ(sources->ports.size(), 1u);
}

// An id the server does not know: no answer, so curl gets nothing.
TEST_F(VlessServerInterop, V2rayUnknownIdGetsNothing) {
  auto sources = std::make_shared<Sources>();
  auto l = Start(WithTLS(), sources);
  ASSERT_TRUE(l);
  V2rayPeer v2;
  uint16_t socks = FreeLoopbackPort(), doko = FreeLoopbackPort();
  ASSERT_TRUE(v2.Start(V2rayConf(socks, doko, 9, PortOf(l), "00000000-1111-2222-3333-444444444444",
                                 R"("network": "tcp", )", false),
                       socks))
      << v2.Log();
  auto r = CurlSocks(socks, Url());
  EXPECT_NE(r.out, kBody);
  std::lock_guard g(sources->mu);
  EXPECT_EQ(sources->streams, 0u);
}

ProxyPtr Adapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

// The core's vless adapter: Vision over TLS, encryption against the
// server's decryption on a plain socket, packet addresses over TLS; curl
// and a DNS question (XUDP, or packet addresses).
TEST_F(VlessServerInterop, OwnAdapterVisionAndEncryption) {
  std::vector<uint8_t> priv(32);
  for (int i = 0; i < 32; ++i) priv[i] = uint8_t(0x40 + i);
  auto pub = component::tls::X25519PublicKey(priv);
  ASSERT_TRUE(pub.ok());
  std::string x = RawURLBase64(priv), xp = RawURLBase64(std::span<const uint8_t>(pub->data(), pub->size()));
  struct Case {
    const char* name;
    std::function<config::VlessServer()> server;
    std::string keys;
  };
  const Case cases[] = {
      {"vision over tls",
       [&] {
         auto s = WithTLS();
         s.Users = {{"alice", kId, "xtls-rprx-vision"}};
         return s;
       },
       R"("tls": true, "servername": "localhost", "flow": "xtls-rprx-vision")"},
      {"encryption",
       [&] {
         config::VlessServer s;
         s.Decryption = "mlkem768x25519plus.native.600s." + x;
         return s;
       },
       R"("encryption": "mlkem768x25519plus.native.0rtt.)" + xp + R"(")"},
      {"packet addresses over tls", [&] { return WithTLS(); },
       R"("tls": true, "servername": "localhost", "packet-encoding": "packetaddr")"},
  };
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Start(c.server());
    ASSERT_TRUE(l);
    auto proxy = Adapter(fmt::format(
        R"({{"name": "v", "type": "vless", "server": "127.0.0.1", "port": {}, "uuid": "{}", "udp": true, {}}})",
        PortOf(l), kId, c.keys));
    ASSERT_TRUE(proxy);
    {
      MixedCore core(proxy);
      ASSERT_TRUE(core.ok());
      auto r = core.Curl(Url());
      EXPECT_EQ(r.out, kBody);
    }
    // The mixed core took the proxy table with it.
    DirectCore();
    if (HaveProgram(kDnsmasqBin)) {
      DnsmasqPeer dns;
      ASSERT_TRUE(dns.Start());
      ExpectDnsAnswer(proxy, dns);
    }
  }
  component::ca::ResetCertificate();
}

// XHTTP beside WebSocket and gRPC on one TLS port (and XHTTP alone on a
// plain one, as h2c): our adapter in each mode over HTTP/1.1 and HTTP/2, a
// MiB down from nginx and a MiB up to it, byte for byte; the other two
// carriers on the same port still reach the server.
TEST_F(VlessServerInterop, OwnAdapterXhttpBesideWsAndGrpc) {
  NginxPeer web;
  const uint16_t webPort = FreeLoopbackPort();
  ASSERT_TRUE(web.Start(fmt::format("  server {{ listen 127.0.0.1:{}; root {{dir}}/www; client_max_body_size 16m;\n"
                                    "    location /up/ {{ dav_methods PUT; create_full_put_path on; }} }}\n",
                                    webPort),
                        webPort))
      << web.Log();
  const std::string mib = RandomBytes(1 << 20, 11);
  WriteFile(web.Www() / "file.bin", mib);
  WriteFile(dir / "up.bin", mib);
  auto withCarriers = WithTLS();
  withCarriers.WsPath = "/ws";
  withCarriers.GrpcServiceName = "gs";
  withCarriers.XHTTPConfig.Path = "/x";
  auto tlsPort = Start(withCarriers);
  config::VlessServer plain;
  plain.AllowInsecure = true;
  plain.XHTTPConfig.Path = "/x";
  auto plainPort = Start(plain);
  ASSERT_TRUE(tlsPort && plainPort);
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  struct Front {
    const char* name;
    uint16_t port;
    const char* keys;
  };
  const Front fronts[] = {
      {"HTTP/1.1 over TLS", PortOf(tlsPort), R"(,"tls":true,"servername":"localhost","alpn":["http/1.1"])"},
      {"HTTP/2 over TLS", PortOf(tlsPort), R"(,"tls":true,"servername":"localhost")"},
      {"h2c", PortOf(plainPort), ""},
  };
  int uploads = 0;
  auto expectBoth = [&](const ProxyPtr& proxy) {
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto down = core.Curl(fmt::format("http://127.0.0.1:{}/file.bin", webPort));
    ASSERT_EQ(down.exitCode, 0) << down.out;
    EXPECT_TRUE(down.out == mib) << down.out.size();
    const std::string name = fmt::format("up{}.bin", ++uploads);
    auto up = core.Curl(fmt::format("http://127.0.0.1:{}/up/{}", webPort, name), "-T " + (dir / "up.bin").string());
    ASSERT_EQ(up.exitCode, 0) << up.out;
    EXPECT_TRUE(ReadFile(web.Www() / "up" / name) == mib);
  };
  for (const auto& f : fronts) {
    for (const char* mode : {"auto", "stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(fmt::format("{}, {}", f.name, mode));
      expectBoth(Adapter(fmt::format(
          R"({{"name":"vx","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","network":"xhttp"{},)"
          R"("xhttp-opts":{{"path":"/x","mode":"{}"}}}})",
          f.port, kId, f.keys, mode)));
      DirectCore();
    }
  }
  const std::pair<const char*, const char*> others[] = {
      {"ws", R"("network":"ws","ws-opts":{"path":"/ws"})"},
      {"grpc", R"("network":"grpc","grpc-opts":{"grpc-service-name":"gs"})"},
  };
  for (const auto& [name, opts] : others) {
    SCOPED_TRACE(name);
    expectBoth(Adapter(fmt::format(
        R"({{"name":"vo","type":"vless","server":"127.0.0.1","port":{},"uuid":"{}","tls":true,)"
        R"("servername":"localhost",{}}})",
        PortOf(tlsPort), kId, opts)));
    DirectCore();
  }
  component::ca::ResetCertificate();
}

}  // namespace
}  // namespace krav::listener::vless
