// The TrustTunnel listener against the core's own trusttunnel adapter over
// HTTP/2 and HTTP/3 (curl through a mixed port to nginx, DNS to dnsmasq),
// the `network` cases, the users table, the refusals, and an address that
// cannot bind.
#include "adapter/outbound/direct.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "listener/inbound/inbound.hpp"
#include "listener/trusttunnel/trusttunnel.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/stream_peers.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace krav::listener::trusttunnel {
namespace {

using namespace testsupport;

const std::string kTtBody = "trusttunnel listener body\n";

// The leaf comes before the CA in the chain because TLS expects the server's own certificate
// first. The network list decides which sockets the listener opens for each address in Listen.
config::TrustTunnelServer ttSettings(const TestPKI& pki, std::vector<std::string> network) {
  config::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "tt pw"}};
  s.Certificate = pki.leaf.certPem + pki.ca.certPem;
  s.PrivateKey = pki.leaf.keyPem;
  s.Network = std::move(network);
  return s;
}

// Every listener here is tied to the process-wide tunnel and names DIRECT as its outbound, so a
// test that sends traffic needs a proxy of that name in the tunnel's table.
Result<ListenerPtr> ttNew(config::TrustTunnelServer s) {
  return Listener::New(tunnel::Tunnel(),
                       {adapter::inbound::WithInName("tt"), adapter::inbound::WithSpecialProxy("DIRECT")},
                       std::move(s), {true, "tt"});
}

TEST(TrustTunnelListener, OwnAdapterOverH2AndH3) {
  if (!HaveProgram(kNginxBin) || !HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "nginx or curl is missing";
  TempDir dir{"krav-tt-listener"};
  TestPKI pki{dir.path()};
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  ASSERT_TRUE(nginx.Start(NginxStatic(nginxPort), nginxPort)) << nginx.Log();
  WriteFile(nginx.Www() / "f.txt", kTtBody);
  DnsmasqPeer dns;
  // dnsmasq is optional: without it the HTTP cases still run and only the DNS check is left out.
  // Start is not called when the program is missing.
  const bool haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  component::ca::ResetCertificate();
  // The adapter has to trust the test CA before it connects. The store is shared by the whole
  // process, so it is reset before this and again at the end of the test.
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());

  auto l = ttNew(ttSettings(pki, {"tcp", "udp"}));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  auto addrs = (*l)->AddrList();
  // One Listen entry gives two sockets, TCP for HTTP/2 and UDP for HTTP/3, in that order; the loop
  // picks its port by this index.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0]->Network().substr(0, 3), "tcp");
  struct Case {
    const char* name;
    bool quic;
    std::string password;
    bool works;
  };
  const Case cases[] = {
      {"HTTP/2", false, "tt pw", true},
      {"HTTP/3", true, "tt pw", true},
      {"wrong password", false, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = addrs[c.quic ? 1 : 0]->GetAddrPort()->port;
    // Doubled braces are literal ones for fmt. The quic key is added only for HTTP/3, so the other
    // cases also cover the adapter's default transport.
    auto m = structure::ParseJSON(fmt::format(
        R"({{"name":"tt","type":"trusttunnel","server":"127.0.0.1","port":{},"sni":"localhost",)"
        R"("username":"alice","password":"{}","udp":true{}}})",
        port, c.password, c.quic ? R"(,"quic":true)" : ""));
    auto proxy = adapter::ParseProxy(*m->IfMap());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    MixedCore core(*proxy);
    ASSERT_TRUE(core.ok());
    std::string url = fmt::format("http://127.0.0.1:{}/f.txt", nginxPort);
    // Comparing the equality with works covers both outcomes: a wrong password passes as long as
    // curl does not print the file. Parsing the proxy succeeds even then, since the password is
    // only tested in use.
    EXPECT_EQ(core.Curl(url).out == kTtBody, c.works);
    if (c.works && haveDns) ExpectDnsAnswer(*proxy, dns);
  }
  EXPECT_FALSE((*l)->Close());
  component::ca::ResetCertificate();
}

// A server that speaks first (a greeting), then echoes.
awaitable<void> ttGreetThenEcho(std::shared_ptr<net::socket::TcpListener> l) {
  // Runs until Accept fails, which happens once the test closes the listener. The shared pointer
  // is taken by value so that the listener outlives the caller's statement.
  for (;;) {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    // The connection is a parameter and not a capture: parameters are copied into the coroutine
    // frame, whereas captures would vanish with the temporary lambda while the coroutine is still
    // running.
    Spawn([](StreamConnPtr c) -> awaitable<void> {
      auto w = co_await c->Write(Bytes("hello\n"));
      if (w.ok()) co_await EchoStream(c);
    }(*c), "greeting echo");
  }
}

// The client stays silent until the destination greets it, so the core's
// early-byte peek on the listener side is cut short by the finished dial:
// the tunnel still carries what the client sends afterwards.
void ttServerFirstDestination(bool quic) {
  TempDir dir{"krav-tt-greet"};
  TestPKI pki{dir.path()};
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(pki.ca.certPem).ok());
  auto greet = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(greet.ok());
  Spawn(ttGreetThenEcho(*greet), "greeting accept");
  tunnel::ProxyTable table;
  // Proxies, rules and mode are global to the tunnel and must stand before the first connection
  // arrives. The proxies are emptied again at the end so that later tests do not inherit them.
  table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxies(table, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::SetMode(TunnelMode::Direct);
  tunnel::OnRunning();
  // With one transport in the list there is exactly one address, so at(0) below is the right port
  // for either protocol.
  auto l = ttNew(ttSettings(pki, {quic ? "udp" : "tcp"}));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // fmt prints the bool as true or false, which is valid JSON as it stands.
  auto m = structure::ParseJSON(fmt::format(
      R"({{"name":"tt","type":"trusttunnel","server":"127.0.0.1","port":{},"sni":"localhost",)"
      R"("username":"alice","password":"tt pw","quic":{}}})",
      (*l)->AddrList().at(0)->GetAddrPort()->port, quic));
  auto proxy = adapter::ParseProxy(*m->IfMap());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  Metadata md;
  md.NetWork = NetWork::TCP;
  md.DstIP = IpAddr::V4(127, 0, 0, 1);
  md.DstPort = (*greet)->Addr()->GetAddrPort()->port;
  // Two tunnels one after the other: the second on the kept connection.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = Await((*proxy)->DialContext(Context::Background(), md));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    std::vector<uint8_t> hello(6), back(4);
    // Nothing may be written before this read. Earlier bytes from the client would satisfy the
    // listener's peek, and the case this test is for would not arise.
    auto h = Await(net::ReadFull(**c, hello));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(Text(hello), "hello\n");
    // Bytes sent after the greeting must come back whole; a peek that was cut short but still
    // consumed data would lose some of them here.
    ASSERT_TRUE(Await((*c)->Write(Bytes("ping"))).ok());
    auto r = Await(net::ReadFull(**c, back));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Text(back), "ping");
    (void)(*c)->Close();
  }
  EXPECT_FALSE((*l)->Close());
  (*greet)->Close();
  tunnel::UpdateProxies({}, {});
  component::ca::ResetCertificate();
}

TEST(TrustTunnelListener, ServerFirstDestinationOverH2) { ttServerFirstDestination(false); }
TEST(TrustTunnelListener, ServerFirstDestinationOverH3) { ttServerFirstDestination(true); }

TEST(TrustTunnelListener, NetworkChoosesTransports) {
  TempDir dir{"krav-tt-network"};
  TestPKI pki{dir.path()};
  struct Case {
    std::vector<std::string> network;
    bool tcp, udp;
  };
  const Case cases[] = {
      {{}, true, false},         {{"tcp"}, true, false}, {{"udp", "tcp"}, true, true},
      {{"UDP"}, false, true},    {{"quic"}, false, false}, {{"tcp4"}, true, false},
  };
  // The rows show the rules: an empty list means TCP, case is ignored, order does not matter, and
  // tcp4 counts as TCP. An unknown word such as quic selects nothing, and the listener then starts
  // without any address.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.network, ",")));
    auto t = ParseNetwork(c.network);
    EXPECT_EQ(t.TCP, c.tcp);
    EXPECT_EQ(t.UDP, c.udp);
    auto s = ttSettings(pki, c.network);
    // Two entries, so each chosen transport opens two sockets: {"udp", "tcp"} gives 4 addresses,
    // {"tcp"} gives 2 and {"quic"} none.
    s.Listen = "127.0.0.1:0,127.0.0.1:0";
    auto l = ttNew(s);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), size_t(2 * (int(c.tcp) + int(c.udp))));
    // TCP addresses first, then the UDP ones.
    for (size_t i = 0; i < addrs.size(); ++i) {
      // With both transports, indexes 0 and 1 are TCP and 2 and 3 are UDP; with UDP alone, c.tcp
      // is false and all must be UDP.
      bool wantTcp = c.tcp && i < 2;
      EXPECT_EQ(addrs[i]->Network().substr(0, 3), wantTcp ? "tcp" : "udp") << i;
    }
    EXPECT_FALSE((*l)->Close());
  }
}

TEST(TrustTunnelListener, Refusals) {
  TempDir dir{"krav-tt-refusals"};
  TestPKI pki{dir.path()};
  struct Case {
    const char* name;
    std::function<void(config::TrustTunnelServer&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no key", [](auto& s) { s.PrivateKey.clear(); }, "disallow using TrustTunnel without certificates config"},
      // Without a certificate the ECH keys are not even read.
      {"no key, bad ech", [](auto& s) { s.PrivateKey.clear(); s.EchKey = "not a key"; },
       "disallow using TrustTunnel without certificates config"},
      {"client CA", [&pki](auto& s) { s.ClientAuthCert = pki.ca.certPem; },
       "trusttunnel client-auth: not part of this build"},
      {"request", [](auto& s) { s.ClientAuthType = "request"; }, "trusttunnel client-auth: not part of this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each row keep one change from leaking into the next. The empty network
    // list means TCP only.
    auto s = ttSettings(pki, {});
    c.change(s);
    auto l = ttNew(s);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.error);
  }
  // Not a policy name: none asked for, so the listener runs.
  auto s = ttSettings(pki, {});
  // Policy names are matched exactly: "request" in lower case is recognised and refused above,
  // while this spelling counts as no policy.
  s.ClientAuthType = "Require-And-Verify";
  auto l = ttNew(s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_FALSE((*l)->Close());
}

TEST(TrustTunnelListener, SecondAddressThatCannotBindClosesTheFirst) {
  TempDir dir{"krav-tt-bind"};
  TestPKI pki{dir.path()};
  // This listener stays open to the end of the test, so its port is certain to be occupied.
  auto taken = ttNew(ttSettings(pki, {"tcp"}));
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  uint16_t busy = (*taken)->AddrList().at(0)->GetAddrPort()->port;
  // Port 0 would not do here, because the same port has to be bound again after the failure.
  uint16_t first = FreeLoopbackPort();
  auto s = ttSettings(pki, {"tcp"});
  // The order matters: the free address comes first, so its socket is already open when the second
  // bind fails and New has something to close.
  s.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", first, busy);
  auto l = ttNew(s);
  EXPECT_FALSE(l.ok());
  // The first address is free again.
  auto again = ttNew([&] {
    auto t = ttSettings(pki, {"tcp"});
    // This bind succeeds only if the failed New released its first socket.
    t.Listen = fmt::format("127.0.0.1:{}", first);
    return t;
  }());
  EXPECT_TRUE(again.ok()) << again.error().Message();
  if (again.ok()) EXPECT_FALSE((*again)->Close());
  EXPECT_FALSE((*taken)->Close());
}

// Covers just the step from decoded options to server settings. No listener is started, so "c" and
// "k" need not be real PEM.
TEST(TrustTunnelListener, RepeatedUserKeepsTheLastPassword) {
  auto m = structure::ParseJSON(R"({"name":"t","port":0,"certificate":"c","private-key":"k",
      "users":[{"username":"a","password":"1"},{"username":"b","password":"2"},{"username":"a","password":"3"}],
      "network":["tcp","udp"],"cwnd":10})");
  inbound::TrustTunnelOption o;
  // Decode returns an error object, so false means success.
  ASSERT_FALSE(structure::InboundDecoder().Decode(*m->IfMap(), &o));
  auto s = inbound::TrustTunnelServerOf(o);
  // The list becomes a map filled in order: a is first 1 and then overwritten by 3, while b keeps
  // 2.
  EXPECT_EQ(s.Users, (config::UserMap{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(s.Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(s.CWND, 10);
}

}  // namespace
}  // namespace krav::listener::trusttunnel
