// The VMess server against Debian's v2ray 4.34 as the client: AEAD (alter
// id 0) and legacy (alter id 1) headers over tcp, tls and ws, every
// security, curl to nginx and DNS through its UDP; an unknown id and a
// replayed first packet closed; vmess-config; users keyed by id.
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/proxy.hpp"
#include "component/ca/ca.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/listener.hpp"
#include "listener/vmess/vmess.hpp"
#include "testing/async.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::listener::vmess {
namespace {

using namespace testsupport;

const std::string kVmBody = "vmess server body\n";
const std::string kVmID = "b831381d-6324-4d53-ad4f-8cda48b30811";

void VmDirectCore() {
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
}

// v2ray's dokodemo-door forwards one UDP port to dnsmasq: a DNS question
// to it crosses the VMess UDP path.
std::vector<uint8_t> VmUdpDns(uint16_t port) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = LoopbackV4(port);
  auto q = DNSQuery();
  std::vector<uint8_t> out(1500);
  ssize_t n = -1;
  for (int i = 0; i < 3 && n <= 0; ++i) {
    ::sendto(udp, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    n = ::recv(udp, out.data(), out.size(), 0);
  }
  ::close(udp);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

class VmessListenerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram(kV2rayBin) || !HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl"))
      GTEST_SKIP() << "v2ray, nginx or curl is missing";
    VmDirectCore();
    ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
    WriteFile(nginx.Www() / "f.txt", kVmBody);
  }
  void TearDown() override { tunnel::UpdateProxies({}, {}); }

  ListenerPtr Start(config::VmessServer s, bool allowPrivate = true) {
    s.Enable = true;
    if (s.Listen.empty()) s.Listen = "127.0.0.1:0";
    if (s.Users.empty()) s.Users = {{"alice", kVmID, 0}};
    auto l = Listener::New(tunnel::Tunnel(),
                           {adapter::inbound::WithInName("vm"), adapter::inbound::WithSpecialProxy("DIRECT")},
                           std::move(s), {allowPrivate, "vm"});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : nullptr;
  }
  static uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().at(0)->GetAddrPort()->port; }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/f.txt", nginxPort); }
  static CommandResult CurlSocks(uint16_t socks, const std::string& url) {
    return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 15 --socks5-hostname 127.0.0.1:{} {} 2>&1", socks, url),
                      25);
  }
  // v2ray with a SOCKS inbound, and a dokodemo-door UDP inbound to dnsPort
  // when it is set.
  std::string ClientConf(uint16_t socks, uint16_t dokodemo, uint16_t dnsPort, uint16_t server, int alterId,
                         const std::string& security, const std::string& stream, bool mux = false,
                         const std::string& id = kVmID) {
    std::string inbounds = fmt::format(
        R"({{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}})", socks);
    if (dnsPort)
      inbounds += fmt::format(
          R"(, {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
                "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}})",
          dokodemo, dnsPort);
    return fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{}],
  "outbounds": [{{"protocol": "vmess",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
      "users": [{{"id": "{}", "alterId": {}, "security": "{}"}}]}}]}},
    "mux": {{"enabled": {}, "concurrency": 8}},
    "streamSettings": {}}}]
}})",
                       inbounds, server, id, alterId, security, mux ? "true" : "false", stream);
  }

  TempDir dir{"krav-vmess-interop"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
};

TEST_F(VmessListenerInterop, V2rayTable) {
  std::unique_ptr<DnsmasqPeer> dns;
  if (HaveProgram(kDnsmasqBin)) {
    dns = std::make_unique<DnsmasqPeer>();
    ASSERT_TRUE(dns->Start());
  }
  struct Case {
    int alterId;
    std::string security, network;
  };
  std::vector<Case> cases;
  for (int alterId : {0, 1})
    for (std::string sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"})
      for (std::string net : {"tcp", "tls", "ws"}) cases.push_back({alterId, sec, net});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("alterId {} {} {}", c.alterId, c.security, c.network));
    config::VmessServer s;
    s.Users = {{"alice", kVmID, c.alterId}};
    std::string stream = R"({"network": "tcp"})";
    if (c.network == "tls") {
      s.Certificate = pki.leaf.certPem + pki.ca.certPem;
      s.PrivateKey = pki.leaf.keyPem;
      stream = fmt::format(R"({{"network": "tcp", "security": "tls",
        "tlsSettings": {{"serverName": "localhost", "disableSystemRoot": true,
          "certificates": [{{"usage": "verify", "certificateFile": "{}"}}]}}}})",
                           pki.caFile);
    }
    if (c.network == "ws") {
      s.WsPath = "/vm";
      stream = R"({"network": "ws", "wsSettings": {"path": "/vm"}})";
    }
    auto l = Start(s);
    ASSERT_TRUE(l);
    uint16_t socks = FreeLoopbackPort(), doko = FreeLoopbackPort(SOCK_DGRAM);
    V2rayPeer v2;
    ASSERT_TRUE(v2.Start(ClientConf(socks, doko, dns ? dns->port : 0, PortOf(l), c.alterId, c.security, stream), socks))
        << v2.Log();
    EXPECT_EQ(CurlSocks(socks, Url()).out, kVmBody) << v2.Log();
    if (dns) {
      auto answer = VmUdpDns(doko);
      std::vector<uint8_t> want = {10, 1, 2, 3};
      EXPECT_TRUE(answer.size() > 10 &&
                  std::search(answer.begin(), answer.end(), want.begin(), want.end()) != answer.end())
          << v2.Log();
    }
  }
}

// With mux on, parallel downloads share Mux.Cool sessions ("v1.mux.cool").
TEST_F(VmessListenerInterop, V2rayMuxParallelCurls) {
  for (int alterId : {0, 1}) {
    SCOPED_TRACE(alterId);
    config::VmessServer s;
    s.Users = {{"alice", kVmID, alterId}};
    auto l = Start(s);
    ASSERT_TRUE(l);
    uint16_t socks = FreeLoopbackPort();
    V2rayPeer v2;
    ASSERT_TRUE(v2.Start(ClientConf(socks, 0, 0, PortOf(l), alterId, "aes-128-gcm", R"({"network": "tcp"})", true),
                         socks));
    std::string urls;
    for (int i = 0; i < 6; ++i) urls += " " + Url();
    auto r = RunCommand(fmt::format("/usr/bin/curl -sS --no-progress-meter --parallel --parallel-immediate --max-time 15 "
                                    "--socks5-hostname 127.0.0.1:{}{} 2>&1",
                                    socks, urls),
                        25);
    std::string want;
    for (int i = 0; i < 6; ++i) want += kVmBody;
    EXPECT_EQ(r.out, want) << v2.Log();
  }
}

TEST_F(VmessListenerInterop, UnknownIdGetsNothing) {
  auto l = Start({});
  ASSERT_TRUE(l);
  uint16_t socks = FreeLoopbackPort();
  V2rayPeer v2;
  ASSERT_TRUE(v2.Start(ClientConf(socks, 0, 0, PortOf(l), 0, "aes-128-gcm", R"({"network": "tcp"})", false,
                                  "00000000-1111-2222-3333-444444444444"),
                       socks));
  EXPECT_NE(CurlSocks(socks, Url()).out, kVmBody);
}

// Users are keyed by id: two users of one name both connect.
TEST_F(VmessListenerInterop, UsersKeyedById) {
  const std::string other = "7a1e9f3c-2b4d-4e6f-8a0b-1c2d3e4f5a6b";
  config::VmessServer s;
  s.Users = {{"same", kVmID, 0}, {"same", other, 0}};
  auto l = Start(s);
  ASSERT_TRUE(l);
  for (const auto& id : {kVmID, other}) {
    SCOPED_TRACE(id);
    uint16_t socks = FreeLoopbackPort();
    V2rayPeer v2;
    ASSERT_TRUE(
        v2.Start(ClientConf(socks, 0, 0, PortOf(l), 0, "aes-128-gcm", R"({"network": "tcp"})", false, id), socks));
    EXPECT_EQ(CurlSocks(socks, Url()).out, kVmBody) << v2.Log();
  }
}

// The first packet of a connection sent again on a new one is refused.
TEST_F(VmessListenerInterop, ReplayedFirstPacketRefused) {
  auto l = Start({});
  ASSERT_TRUE(l);
  // A relay between v2ray and the server keeps the client's first bytes.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la = LoopbackV4(0);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len);
  uint16_t relayPort = ntohs(la.sin_port);
  uint16_t socks = FreeLoopbackPort();
  V2rayPeer v2;
  ASSERT_TRUE(v2.Start(ClientConf(socks, 0, 0, relayPort, 0, "aes-128-gcm", R"({"network": "tcp"})"), socks));
  std::thread curl([&] { (void)CurlSocks(socks, Url()); });
  int c = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  std::vector<uint8_t> first(4096);
  ssize_t n = ::read(c, first.data(), first.size());
  ASSERT_GT(n, 42);
  first.resize(size_t(n));
  auto sendTo = [&](const std::vector<uint8_t>& bytes) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackV4(PortOf(l));
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    (void)!::write(s, bytes.data(), bytes.size());
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> got(65536);
    ssize_t total = 0, r;
    while ((r = ::read(s, got.data() + total, got.size() - size_t(total))) > 0) total += r;
    ::close(s);
    return total;
  };
  // The first delivery is answered (the response header and the page);
  // the same bytes again get a close and nothing else.
  EXPECT_GT(sendTo(first), 0);
  EXPECT_EQ(sendTo(first), 0);
  ::close(c);
  ::close(lfd);
  curl.join();
}

TEST_F(VmessListenerInterop, VmessConfigFromURL) {
  LogCapture logs;
  uint16_t port = FreeLoopbackPort();
  ReCreateVmess(fmt::format("vmess://bob:{}@127.0.0.1:{}", kVmID, port), tunnel::Tunnel());
  EXPECT_EQ(logs.Count(fmt::format("Vmess proxy listening at: 127.0.0.1:{}", port), log::LogLevel::INFO), 1);
  uint16_t socks = FreeLoopbackPort();
  V2rayPeer v2;
  ASSERT_TRUE(v2.Start(ClientConf(socks, 0, 0, port, 1, "aes-128-gcm", R"({"network": "tcp"})"), socks));
  EXPECT_NE(CurlSocks(socks, Url()).out, kVmBody);
  EXPECT_TRUE(Eventually([&] {
    return logs.Has(fmt::format("DEFAULT-VMESS: destination 127.0.0.1:{} refused", nginxPort));
  }));
  ReCreateVmess("", tunnel::Tunnel());
}

TEST(VmessServerConfig, ListenersEntry) {
  auto entry = [](const std::string& json) { return *structure::ParseJSON(json)->IfMap(); };
  EXPECT_FALSE(inbound::Parse("vmess", entry(R"({"name": "v", "port": 0})")).ok());
  EXPECT_FALSE(inbound::Parse("vmess", entry(R"({"name": "v", "port": 0, "users": [{"username": "a"}]})")).ok());
  auto o = inbound::Parse("vmess", entry(fmt::format(R"({{"name": "v", "port": 0, "users": [{{"uuid": "{}", "alterid": 1}}]}})", kVmID)));
  ASSERT_TRUE(o.ok()) << o.error().Message();
}

TEST(VmessServerConfig, ParseVmessURL) {
  auto u = ParseVmessURL("vmess://bob:b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:10086");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Address, "127.0.0.1:10086");
  EXPECT_EQ(u->Username, "bob");
  EXPECT_EQ(u->UUID, kVmID);
}

}  // namespace
}  // namespace krav::listener::vmess
