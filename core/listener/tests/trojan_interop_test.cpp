// The Trojan server and the stream-server front against Debian peers:
// trojan 1.16 as the client (curl to nginx, DNS to dnsmasq, a wrong
// password, the destination policy), v2ray 4.34's trojan over WebSocket
// and TLS, the core's own trojan adapter over gRPC and with ss-opts, the
// front's ALPN and HTTP answers, and the HTTP, SOCKS and mixed listeners
// with a certificate (curl --proxy https://, client-certificate modes).
#include "adapter/inbound/access.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "listener/http/server.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/socks/socks.hpp"
#include "listener/trojan/trojan.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krav::listener::trojan {
namespace {

using namespace testsupport;

// Compared with curl's whole output. Where stderr is merged into that output, an error message
// also breaks the match.
const std::string kBody = "trojan interop body\n";

// The real tunnel in direct mode: the direct adapter dials, so the
// destination policy applies.
void DirectCore() {
  // The key must stay "DIRECT", since Start sends the listener's traffic to the proxy of that
  // name. All of this is process-wide state, so a test that runs another core has to call
  // DirectCore again.
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // The two prefixes cover every IPv4 and IPv6 address, so the allow list does not decide any
  // result here.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
}

class TrojanListenerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (!HaveProgram(kTrojanBin) || !HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl"))
      GTEST_SKIP() << "trojan, nginx or curl is missing";
    DirectCore();
    ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
    WriteFile(nginx.Www() / "f.txt", kBody);
  }
  void TearDown() override { tunnel::UpdateProxies({}, {}); }

  // Fills in what a test left empty and returns null on failure. ASSERT cannot be used in a
  // function that returns a value, so the callers assert on the pointer.
  ListenerPtr Start(config::TrojanServer s, bool allowPrivate) {
    s.Enable = true;
    if (s.Listen.empty()) s.Listen = "127.0.0.1:0";
    // The password "pw" is the one the clients in these tests are given; changing it here means
    // changing it there.
    if (s.Users.empty()) s.Users = {{"alice", "pw"}};
    auto l = Listener::New(tunnel::Tunnel(), {adapter::inbound::WithInName("tj"), adapter::inbound::WithSpecialProxy("DIRECT")}, std::move(s), {allowPrivate, "tj"});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : nullptr;
  }
  config::TrojanServer WithTLS() {
    config::TrojanServer s;
    // The leaf comes first and its issuer after it, the order TLS requires of a server's chain.
    s.Certificate = pki.leaf.certPem + pki.ca.certPem;
    s.PrivateKey = pki.leaf.keyPem;
    return s;
  }
  // The listeners bind port 0, so the real port is known only from the bound address.
  static uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().at(0)->GetAddrPort()->port; }
  std::string Url(std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}/f.txt", host, nginxPort);
  }
  // With --socks5-hostname curl passes the host name on unresolved, so "localhost" is resolved
  // beyond the SOCKS port. The outer limit of 25 leaves curl's own 15 seconds room to expire and
  // print its error.
  static CommandResult CurlSocks(uint16_t socks, const std::string& url) {
    return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 15 --socks5-hostname 127.0.0.1:{} {} 2>&1", socks, url),
                      25);
  }

  // Order matters: pki is built from dir's path, and members are destroyed in reverse, so the
  // directory goes last.
  TempDir dir{"krav-trojan-interop"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
};

// One DNS question through the trojan client's SOCKS5 UDP relay.
std::vector<uint8_t> SocksUdpDns(uint16_t socksPort, uint16_t dnsPort, int tries = 3) {
  // This TCP connection stays open until the answer is in, because a SOCKS5 UDP association ends
  // with the connection that asked for it. An empty result means a failed step or no answer;
  // otherwise the datagram is returned with its SOCKS header still in front.
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackV4(socksPort);
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  // Version 5, one method offered, no authentication.
  uint8_t hello[] = {5, 1, 0};
  (void)!::write(tcp, hello, sizeof hello);
  uint8_t rep[2];
  if (::read(tcp, rep, 2) != 2) return {};
  uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  (void)!::write(tcp, req, sizeof req);
  uint8_t bound[10];
  // The reply is 10 bytes for an IPv4 address: 4 of header, 4 of address, 2 of port. Byte 1 is the
  // status, 0 for success.
  if (::read(tcp, bound, 10) != 10 || bound[1] != 0) return {};
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  // Address and port are copied as they stand, since both the reply and sockaddr_in use network
  // byte order.
  std::memcpy(&relay.sin_addr, bound + 4, 4);
  std::memcpy(&relay.sin_port, bound + 8, 2);
  // A relay bound to the wildcard address names no host to send to, so loopback is used.
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Bounds each recv to 5 seconds, so the default three tries end within about 15.
  timeval tv{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The SOCKS UDP header: two reserved bytes, fragment 0, type 1 for IPv4, the address, then the
  // port with its high byte first. Port 5353 (0x14E9) becomes 20, 233.
  std::vector<uint8_t> dgram = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(dnsPort >> 8), uint8_t(dnsPort)};
  auto q = DNSQuery();
  dgram.insert(dgram.end(), q.begin(), q.end());
  std::vector<uint8_t> out(1500);
  ssize_t n = -1;
  // A datagram may be lost, so the question is sent again after each timeout, until the first
  // answer with data.
  for (int i = 0; i < tries && n <= 0; ++i) {
    ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    n = ::recv(udp, out.data(), out.size(), 0);
  }
  ::close(udp);
  ::close(tcp);
  // A timeout leaves n at -1, which becomes an empty vector rather than 1500 zero bytes.
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

TEST_F(TrojanListenerInterop, DebianClientWithPrivateDestinationsOn) {
  auto l = Start(WithTLS(), true);
  ASSERT_TRUE(l);
  TrojanClient client;
  ASSERT_TRUE(client.Start(pki, "pw", PortOf(l)));
  auto r = CurlSocks(client.port, Url());
  EXPECT_EQ(r.out, kBody);

  if (HaveProgram(kDnsmasqBin)) {
    DnsmasqPeer dns;
    ASSERT_TRUE(dns.Start());
    auto answer = SocksUdpDns(client.port, dns.port);
    // More than the 10 bytes of SOCKS header, so there is a DNS message behind it.
    ASSERT_GT(answer.size(), 10u);
    std::vector<uint8_t> want = {10, 1, 2, 3};
    EXPECT_NE(std::search(answer.begin(), answer.end(), want.begin(), want.end()), answer.end());
  }

  TrojanClient wrong;
  // The client has to start even with the wrong password; the refusal shows only once a request
  // goes through it.
  ASSERT_TRUE(wrong.Start(pki, "not-the-password", PortOf(l)));
  auto w = CurlSocks(wrong.port, Url());
  EXPECT_NE(w.out, kBody);
}

TEST_F(TrojanListenerInterop, DebianClientRefusedPrivateDestinations) {
  // Created before the listener so that no refusal is missed.
  LogCapture logs;
  auto l = Start(WithTLS(), false);
  ASSERT_TRUE(l);
  TrojanClient client;
  ASSERT_TRUE(client.Start(pki, "pw", PortOf(l)));
  // The policy has to hold for a name as well as for a literal address.
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = CurlSocks(client.port, Url(host));
    EXPECT_NE(r.out, kBody);
  }
  if (HaveProgram(kDnsmasqBin)) {
    // A real server is running, so the silence cannot be put down to a missing one.
    DnsmasqPeer dns;
    ASSERT_TRUE(dns.Start());
    // The refusal is logged; no answer comes back.
    EXPECT_TRUE(SocksUdpDns(client.port, dns.port, 1).empty());
    EXPECT_TRUE(Eventually([&] {
      return logs.Has(fmt::format("[Trojan] tj: destination 127.0.0.1:{} refused", dns.port));
    }));
  }
  EXPECT_TRUE(Eventually([&] {
    return logs.Count(fmt::format("[Trojan] tj: destination 127.0.0.1:{} refused: private destinations are off "
                                  "for this listener",
                                  nginxPort),
                      log::LogLevel::WARNING) >= 2;
  }));
}

TEST_F(TrojanListenerInterop, V2rayOverWebSocketAndTLS) {
  if (!HaveProgram(kV2rayBin)) GTEST_SKIP() << "v2ray is missing";
  auto s = WithTLS();
  // Must equal the path in wsSettings below.
  s.WsPath = "/tj";
  auto l = Start(s, true);
  ASSERT_TRUE(l);
  V2rayPeer v2;
  uint16_t socks = FreeLoopbackPort();
  // Doubled braces are fmt's escape for literal ones. The three placeholders take the local SOCKS
  // port, the listener's port and the CA file. With the system roots disabled, only the test CA
  // can vouch for the listener's certificate.
  std::string conf = fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "socks", "settings": {{"udp": false}}}}],
  "outbounds": [{{"protocol": "trojan",
    "settings": {{"servers": [{{"address": "127.0.0.1", "port": {}, "password": "pw"}}]}},
    "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/tj"}}, "security": "tls",
      "tlsSettings": {{"serverName": "localhost", "disableSystemRoot": true,
        "certificates": [{{"usage": "verify", "certificateFile": "{}"}}]}}}}}}]
}})",
                                 socks, PortOf(l), pki.caFile);
  ASSERT_TRUE(v2.Start(conf, socks)) << v2.Log();
  auto r = CurlSocks(socks, Url());
  EXPECT_EQ(r.out, kBody) << v2.Log();
}

// Builds the adapter from JSON through the normal proxy parser; null after a refused entry, which
// the caller asserts on.
ProxyPtr TrojanAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

TEST_F(TrojanListenerInterop, OwnAdapterOverGrpcAndWithSSOpts) {
  // The two sides of one setting: edit changes the listener, adapterKeys is the matching JSON
  // spliced into the adapter's entry.
  struct Case {
    const char* name;
    std::function<void(config::TrojanServer&)> edit;
    std::string adapterKeys;
  };
  const Case cases[] = {
      {"grpc abc", [](auto& s) { s.GrpcServiceName = "abc"; },
       R"("network": "grpc", "grpc-opts": {"grpc-service-name": "abc"})"},
      {"ss-opts",
       [](auto& s) {
         // The password must match the one in adapterKeys.
         s.TrojanSSOption = {true, "", "ss-secret"};
       },
       R"("ss-opts": {"enabled": true, "password": "ss-secret"})"},
  };
  // The adapter verifies the listener's certificate against the test CA.
  component::ca::ResetCertificate();
  // The certificate store is shared by the process, so it is reset before this and again at the
  // end.
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = WithTLS();
    c.edit(s);
    auto l = Start(s, true);
    ASSERT_TRUE(l);
    // The adapter's own dials go through the test's core too; its server
    // is the listener above.
    auto proxy = TrojanAdapter(fmt::format(
        R"({{"name": "t", "type": "trojan", "server": "127.0.0.1", "port": {}, "password": "pw", "sni": "localhost",
            "udp": true, {}}})",
        PortOf(l), c.adapterKeys));
    ASSERT_TRUE(proxy);
    // The request goes from curl into this core's port, out through the adapter, into the listener
    // under test and on to nginx.
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(Url());
    EXPECT_EQ(r.out, kBody);
    // Puts the direct table and mode back for the next round.
    DirectCore();
  }
  component::ca::ResetCertificate();
}

// ALPN follows the carriers; paths other than the route get 404; a gRPC
// GET falls through to the WebSocket router.
TEST_F(TrojanListenerInterop, FrontAnswers) {
  struct Case {
    std::string ws, grpc;
    std::string alpn;
  };
  // WebSocket alone settles on http/1.1; a gRPC service name brings h2, with or without a
  // WebSocket path.
  const Case cases[] = {{"/tj", "", "http/1.1"}, {"/tj", "abc", "h2"}, {"", "abc", "h2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws + " " + c.grpc);
    auto s = WithTLS();
    s.WsPath = c.ws;
    s.GrpcServiceName = c.grpc;
    auto l = Start(s, true);
    ASSERT_TRUE(l);
    // Both carriers share one listening socket.
    EXPECT_EQ(l->AddrList().size(), 1u);
    // The client offers both protocols, so the one chosen is the server's decision. The empty line
    // from echo ends the input, and s_client exits after the handshake.
    auto r = RunCommand(fmt::format("sh -c 'echo | /usr/bin/openssl s_client -connect 127.0.0.1:{} -alpn h2,http/1.1 "
                                    "-servername localhost 2>&1' ",
                                    PortOf(l)),
                        15);
    EXPECT_NE(r.out.find("ALPN protocol: " + c.alpn), std::string::npos) << r.out;
    std::string base = fmt::format("/usr/bin/curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 --cacert {} "
                                   "--resolve localhost:{}:127.0.0.1 https://localhost:{}",
                                   pki.caFile, PortOf(l), PortOf(l));
    if (!c.ws.empty()) {
      EXPECT_EQ(RunCommand(base + "/elsewhere --http1.1").out, "404");
    }
    if (!c.grpc.empty()) {
      EXPECT_EQ(RunCommand(base + "/abc/Tun --http2").out, "404");
    }
  }
}

// Cleartext gRPC: HTTP/2 with prior knowledge only; an HTTP/1.1 request is
// not served, a GET of the tunnel's path gets 404.
TEST_F(TrojanListenerInterop, CleartextGrpcFront) {
  if (!HaveProgram("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp is missing";
  config::TrojanServer s;
  s.GrpcServiceName = "abc";
  // There is no certificate in this configuration, unlike those from WithTLS, so cleartext has to
  // be allowed explicitly.
  s.AllowInsecure = true;
  auto l = Start(s, true);
  ASSERT_TRUE(l);
  auto h2 = RunCommand(fmt::format("/usr/bin/nghttp -v -t 5 http://127.0.0.1:{}/abc/Tun 2>&1", PortOf(l)), 15);
  EXPECT_NE(h2.out.find(":status: 404"), std::string::npos) << h2.out;
  auto h1 = RunCommand(fmt::format("/usr/bin/curl -s -o /dev/null -w '%{{http_code}}' --max-time 5 --http1.1 "
                                   "http://127.0.0.1:{}/abc/Tun",
                                   PortOf(l)),
                       10);
  // curl prints 000 when no HTTP response arrived at all, which tells this from an error status.
  EXPECT_EQ(h1.out, "000");
}

// The local proxy ports with a certificate: curl --proxy https://.
TEST_F(TrojanListenerInterop, ProxyPortsWithCertificate) {
  struct Kind {
    const char* name;
    // Returns the bound address as text, so one loop can drive listeners of different types.
    std::function<Result<std::string>(const auth::AuthServer&)> start;
  };
  // Keeps the listeners alive after their start function returns. A shared_ptr<void> still
  // destroys the object as its real type.
  std::vector<std::shared_ptr<void>> keep;
  auto held = [&keep](auto l) {
    keep.push_back(l);
    return l->Address();
  };
  const Kind kinds[] = {
      {"http",
       [&](const auth::AuthServer& c) -> Result<std::string> {
         auto l = http::NewWithConfig(c, tunnel::Tunnel(), {});
         if (!l.ok()) return l.error();
         return held(*l);
       }},
      {"mixed",
       [&](const auth::AuthServer& c) -> Result<std::string> {
         auto l = mixed::NewWithConfig(c, tunnel::Tunnel(), {});
         if (!l.ok()) return l.error();
         return held(*l);
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auth::AuthServer c;
    c.Enable = true;
    c.Listen = "127.0.0.1:0";
    c.AuthStore = auth::NilAuthStore();
    c.Certificate = pki.leaf.certPem + pki.ca.certPem;
    c.PrivateKey = pki.leaf.keyPem;
    auto addr = k.start(c);
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    auto port = addr->substr(addr->rfind(':') + 1);
    // TLS covers only the hop to the proxy, checked against the test CA; the address fetched is
    // plain http.
    auto r = RunCommand(fmt::format("/usr/bin/curl -sS --max-time 10 --proxy https://localhost:{} --proxy-cacert {} "
                                    "--resolve localhost:{}:127.0.0.1 {} 2>&1",
                                    port, pki.caFile, port, Url()),
                        15);
    EXPECT_EQ(r.out, kBody);
  }
  // socks over TLS: curl has no TLS to a SOCKS proxy; the handshake alone.
  auth::AuthServer c;
  c.Enable = true;
  c.Listen = "127.0.0.1:0";
  c.AuthStore = auth::NilAuthStore();
  c.Certificate = pki.leaf.certPem + pki.ca.certPem;
  c.PrivateKey = pki.leaf.keyPem;
  auto l = socks::NewWithConfig(c, tunnel::Tunnel(), {});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
  // -verify_return_error ends the handshake on a bad chain instead of carrying on.
  auto r = RunCommand(fmt::format("sh -c 'echo | /usr/bin/openssl s_client -connect 127.0.0.1:{} -verify_return_error "
                                  "-CAfile {} -servername localhost 2>&1'",
                                  port, pki.caFile),
                      15);
  EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
  (void)(*l)->Close();
}

// The four client-certificate modes (and a CA alone) with curl
// --proxy-cert: which handshakes succeed with and without a certificate.
TEST_F(TrojanListenerInterop, ClientCertificateModes) {
  // A null issuer makes a root of its own. The client's certificate is signed by the test CA, the
  // stranger's by this other one.
  MadeCert other = MakeCert("Other CA", "", true, nullptr);
  MadeCert client = MakeCert("client", "", false, &pki.ca);
  MadeCert stranger = MakeCert("stranger", "", false, &other);
  // curl takes certificate and key as files.
  WriteFile(dir / "client.pem", client.certPem);
  WriteFile(dir / "client.key", client.keyPem);
  WriteFile(dir / "stranger.pem", stranger.certPem);
  WriteFile(dir / "stranger.key", stranger.keyPem);
  struct Case {
    std::string type;
    bool ca;
    bool none, good, bad;  // handshake succeeds without / with our / with a foreign cert
  };
  // Where no CA is set, a foreign certificate passes: require-any refuses only a client without
  // one. With a CA the foreign one fails, and verify-if-given still lets in a client that shows
  // none.
  const Case cases[] = {
      {"", false, true, true, true},
      {"Request", false, true, true, true},  // not a mode: none
      {"request", false, true, true, true},
      {"require-any", false, false, true, true},
      {"verify-if-given", true, true, true, false},
      {"require-and-verify", true, false, true, false},
      {"", true, false, true, false},  // a CA alone is require-and-verify
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.ca ? " +ca" : ""));
    auth::AuthServer a;
    a.Enable = true;
    a.Listen = "127.0.0.1:0";
    a.AuthStore = auth::NilAuthStore();
    a.Certificate = pki.leaf.certPem + pki.ca.certPem;
    a.PrivateKey = pki.leaf.keyPem;
    a.ClientAuthType = c.type;
    if (c.ca) a.ClientAuthCert = pki.ca.certPem;
    auto l = http::NewWithConfig(a, tunnel::Tunnel(), {});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto port = (*l)->Address().substr((*l)->Address().rfind(':') + 1);
    // Judged by the fetched body, not by the handshake: under TLS 1.3 a client can finish its side
    // before the server has refused its certificate.
    auto run = [&](const std::string& extra) {
      return RunCommand(fmt::format("/usr/bin/curl -sS --max-time 10 --proxy https://localhost:{} --proxy-cacert {} "
                                    "--resolve localhost:{}:127.0.0.1 {} {} 2>&1",
                                    port, pki.caFile, port, extra, Url()),
                        15)
                 .out == kBody;
    };
    EXPECT_EQ(run(""), c.none);
    EXPECT_EQ(run(fmt::format("--proxy-cert {} --proxy-key {}", (dir / "client.pem").string(),
                              (dir / "client.key").string())),
              c.good);
    EXPECT_EQ(run(fmt::format("--proxy-cert {} --proxy-key {}", (dir / "stranger.pem").string(),
                              (dir / "stranger.key").string())),
              c.bad);
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace krav::listener::trojan
