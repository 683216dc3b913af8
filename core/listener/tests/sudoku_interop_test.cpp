// The Sudoku listener against the core's own sudoku adapter: curl through a
// mixed port to nginx and a DNS question to dnsmasq on every road (plain
// with and without the legacy mask, each tunnel mode, tunnels over TLS
// behind nginx, the shared multiplex session, the shared tunnel client),
// and the fallback for peers that are no Sudoku client.
#include "adapter/inbound/addition.hpp"
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "component/ca/ca.hpp"
#include "listener/sudoku/sudoku.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/mixed_core.hpp"
#include "testing/openssl_at_exit.hpp"
#include "testing/stream_peers.hpp"
#include "testing/tcp.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <random>
#include <set>

namespace krav::listener::sudoku {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const std::string kBody = "sudoku interop body\n";
constexpr const char* kKey = "sudoku interop key";

ProxyPtr SudokuAdapter(const std::string& json) {
  auto m = structure::ParseJSON(json);
  auto p = adapter::ParseProxy(*m->IfMap());
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : nullptr;
}

ListenerPtr StartServer(config::SudokuServer s, bool allowPrivate = true) {
  s.Listen = "127.0.0.1:0";
  s.Key = kKey;
  auto l = Listener::New(s, tunnel::Tunnel(),
                         {adapter::inbound::WithInName("sd"), adapter::inbound::WithSpecialProxy("DIRECT")},
                         {allowPrivate, "sd"});
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return l.ok() ? *l : nullptr;
}


// nginx in front of a tunnel server: plain HTTP/1.1, or TLS (HTTP/2 to
// clients that offer it); each client connection logged with its number.
struct SudokuNginxFront {
  NginxPeer nginx;
  std::unique_ptr<TestPKI> pki;
  uint16_t port = FreeLoopbackPort();

  bool Start(uint16_t upstream, bool tls) {
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    if (tls) {
      pki = std::make_unique<TestPKI>(nginx.dir.path());
      listen += " ssl http2; ssl_certificate " + pki->certFile + "; ssl_certificate_key " + pki->keyFile;
    }
    return nginx.Start(fmt::format(R"(  map $http_upgrade $sudoku_connection {{ default upgrade; '' ''; }}
  log_format sudoku_conn '$connection $server_protocol $request';
  server {{
    {0};
    access_log {{dir}}/access.log sudoku_conn;
    client_max_body_size 2m;
    location / {{
      proxy_pass http://127.0.0.1:{1};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $sudoku_connection;
    }}
  }}
)",
                                   listen, upstream),
                       port);
  }
  // Requests logged with the protocol the client spoke.
  size_t RequestsOver(const std::string& protocol) const {
    std::ifstream in(nginx.dir / "access.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + protocol + " ") != std::string::npos) ++n;
    return n;
  }
  // Requests and distinct client connections in the access log.
  std::pair<size_t, size_t> RequestsAndConnections() const {
    std::ifstream in(nginx.dir / "access.log");
    std::set<std::string> conns;
    size_t requests = 0;
    for (std::string line; std::getline(in, line);) {
      ++requests;
      conns.insert(line.substr(0, line.find(' ')));
    }
    return {requests, conns.size()};
  }
};

struct SudokuTargets {
  NginxPeer nginx;
  uint16_t nginxPort = FreeLoopbackPort();
  DnsmasqPeer dns;
  bool haveDns = false;
  bool ok = false;
  SudokuTargets() {
    ok = nginx.Start(NginxStatic(nginxPort), nginxPort);
    WriteFile(nginx.Www() / "f.txt", kBody);
    haveDns = HaveProgram(kDnsmasqBin) && dns.Start();
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/f.txt", nginxPort); }
};

// Closes the connections the core still tracks when a test's core goes. A
// tunnel connection whose client (curl) has left waits for its server's
// end and keeps pulling until closed; left to run, it would still be
// dialing while the test program exits.
struct SudokuClosesTracked {
  ~SudokuClosesTracked() {
    std::vector<tunnel::statistic::TrackerPtr> live;
    tunnel::statistic::DefaultManager()->Range([&](const tunnel::statistic::TrackerPtr& t) {
      live.push_back(t);
      return true;
    });
    for (const auto& t : live) (void)t->Close();
  }
};

uint16_t SudokuPort(const ListenerPtr& l) {
  const std::string a = l->Address();
  return uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
}

bool HavePeers() { return HaveProgram(kNginxBin) && HaveProgram("/usr/bin/curl"); }

TEST(SudokuInterop, EveryRoadWithCurlAndDns) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  struct Road {
    std::string name;
    bool serverMaskOff;
    std::string serverMode;
    std::string adapterKeys;  // JSON keys after the common ones
  };
  const Road roads[] = {
      {"plain, legacy mask", false, "legacy", ""},
      {"plain, no mask", true, "", R"(, "http-mask": false)"},
      {"stream", false, "stream", R"(, "http-mask-mode": "stream")"},
      {"poll", false, "poll", R"(, "http-mask-mode": "poll", "path-root": "sd")"},
      {"auto", false, "auto", R"(, "http-mask-mode": "auto")"},
      {"ws", false, "ws", R"(, "http-mask-mode": "ws")"},
      {"httpmask mapping, stream", false, "stream", R"(, "http-mask": false, "httpmask": {"mode": "stream"})"},
      {"stream, shared client", false, "stream", R"(, "http-mask-mode": "stream", "http-mask-multiplex": "auto")"},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    config::SudokuServer s;
    s.DisableHTTPMask = r.serverMaskOff;
    s.HTTPMaskMode = r.serverMode;
    if (r.name == "poll") s.PathRoot = "sd";
    auto l = StartServer(s);
    ASSERT_TRUE(l);
    auto proxy = SudokuAdapter(fmt::format(
        R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}"{}}})",
        SudokuPort(l), kKey, r.adapterKeys));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    SudokuClosesTracked closeTracked;
    ASSERT_TRUE(core.ok());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(core.Curl(t.Url()).out, kBody);
    if (t.haveDns) ExpectDnsAnswer(proxy, t.dns);
    (void)l->Close();
  }
}

// Tunnels over TLS behind nginx (the adapter dials nginx and speaks HTTP/2
// to it, nginx speaks plain HTTP/1.1 to the listener), one client per
// tunnel and with the shared tunnel client.
TEST(SudokuInterop, TunnelsOverTLSBehindNginx) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  for (std::string mode : {"stream", "poll", "auto", "ws"}) {
    for (std::string mux : {"off", "auto"}) {
      if (mode == "ws" && mux == "auto") continue;
      SCOPED_TRACE(mode + " multiplex " + mux);
      config::SudokuServer s;
      s.HTTPMaskMode = mode;
      auto l = StartServer(s);
      ASSERT_TRUE(l);
      SudokuNginxFront front;
      ASSERT_TRUE(front.Start(SudokuPort(l), true)) << front.nginx.Log();
      component::ca::ResetCertificate();
      ASSERT_TRUE(component::ca::AddCertificate(front.pki->ca.certPem));
      auto proxy = SudokuAdapter(fmt::format(
          R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}",
              "http-mask-mode": "{}", "http-mask-tls": true, "http-mask-host": "localhost",
              "http-mask-multiplex": "{}"}})",
          front.port, kKey, mode, mux));
      ASSERT_TRUE(proxy);
      {
        MixedCore core(proxy);
        SudokuClosesTracked closeTracked;
        ASSERT_TRUE(core.ok());
        for (int i = 0; i < 2; ++i) EXPECT_EQ(core.Curl(t.Url()).out, kBody) << front.nginx.Log();
        if (t.haveDns) ExpectDnsAnswer(proxy, t.dns);
      }
      // nginx offers h2: the HTTP tunnels speak it (WebSocket stays on
      // HTTP/1.1). Its log line comes when a request ends: poll for it.
      const std::string protocol = mode == "ws" ? "HTTP/1.1" : "HTTP/2.0";
      EXPECT_TRUE(Eventually([&] { return front.RequestsOver(protocol) >= 2; }));
      if (mode != "ws") EXPECT_EQ(front.RequestsOver("HTTP/1.1"), 0u);
      component::ca::ResetCertificate();
      (void)l->Close();
    }
  }
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// multiplex on: 100 parallel curls share the one handshake; a UDP flow
// takes a connection (and a handshake) of its own.
TEST(SudokuInterop, MultiplexSharesOneHandshake) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  auto l = StartServer({});
  ASSERT_TRUE(l);
  auto proxy = SudokuAdapter(fmt::format(
      R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}",
          "http-mask-multiplex": "  ON "}})",
      SudokuPort(l), kKey));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  SudokuClosesTracked closeTracked;
  ASSERT_TRUE(core.ok());
  std::string urls;
  for (int i = 0; i < 100; ++i) urls += " " + t.Url();
  auto r = RunCommand("/usr/bin/curl -sS -Z --parallel-max 100 --max-time 30 --local-port 20000-32000 --socks5-hostname " +
                          core.Address() + urls,
                      60);
  EXPECT_EQ(CountOf(r.out, kBody), 100u) << r.exitCode;
  EXPECT_EQ(l->Handshakes(), 1u);
  if (t.haveDns) {
    ExpectDnsAnswer(proxy, t.dns);
    EXPECT_EQ(l->Handshakes(), 2u);
  }
  // Dropped and made again: the adapter stays usable after Close.
  EXPECT_FALSE(proxy->Close());
  EXPECT_FALSE(proxy->Close());
  EXPECT_EQ(core.Curl(t.Url()).out, kBody);
  (void)l->Close();
}

// multiplex auto behind plain nginx: the shared tunnel client keeps its
// HTTP connections, so nginx sees fewer connections than requests.
TEST(SudokuInterop, SharedTunnelClientReusesConnections) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    config::SudokuServer s;
    s.HTTPMaskMode = mode;
    auto l = StartServer(s);
    ASSERT_TRUE(l);
    SudokuNginxFront front;
    ASSERT_TRUE(front.Start(SudokuPort(l), false)) << front.nginx.Log();
    auto proxy = SudokuAdapter(fmt::format(
        R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}",
            "http-mask-mode": "{}", "http-mask-multiplex": "auto"}})",
        front.port, kKey, mode));
    ASSERT_TRUE(proxy);
    MixedCore core(proxy);
    SudokuClosesTracked closeTracked;
    ASSERT_TRUE(core.ok());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(core.Curl(t.Url()).out, kBody) << front.nginx.Log();
    // nginx writes its log line when a request ends: poll for it.
    std::pair<size_t, size_t> seen;
    for (auto until = Clock::now() + kWait; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      seen = front.RequestsAndConnections();
      if (seen.first >= 10 && seen.second < seen.first) break;
    }
    EXPECT_GE(seen.first, 10u);
    EXPECT_LT(seen.second, seen.first);
    (void)l->Close();
  }
}

// Without allow-private-destinations the listener's streams and datagrams
// do not reach loopback targets.
TEST(SudokuInterop, PrivateDestinationsNeedTheSwitch) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  auto l = StartServer({}, false);
  ASSERT_TRUE(l);
  auto proxy = SudokuAdapter(fmt::format(R"({{"name": "sd", "type": "sudoku", "server": "127.0.0.1", "port": {}, "key": "{}"}})",
                                         SudokuPort(l), kKey));
  ASSERT_TRUE(proxy);
  MixedCore core(proxy);
  SudokuClosesTracked closeTracked;
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core.Curl(t.Url()).out, "");
  if (t.haveDns) {
    Metadata m;
    m.NetWork = NetWork::UDP;
    m.DstIP = IpAddr::V4(127, 0, 0, 1);
    m.DstPort = t.dns.port;
    auto pc = Await(proxy->ListenPacketContext(Context::Background(), m));
    ASSERT_TRUE(pc) << pc.error().Message();
    (void)(*pc)->SetReadDeadline(Clock::now() + 2s);
    auto query = DNSQuery();
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), t.dns.port);
    ASSERT_TRUE(Await((*pc)->WriteTo(query, to)));
    std::vector<uint8_t> buf(2048);
    EXPECT_FALSE(Await((*pc)->ReadFrom(buf)).ok());
    (void)(*pc)->Close();
  }
  (void)l->Close();
}

// Raw bytes to the listener, and what comes back until it closes.
awaitable<std::string> SudokuExchange(uint16_t port, std::string send, std::chrono::milliseconds pause) {
  const AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto c = co_await net::socket::TcpConn::Connect(to);
  if (!c.ok()) co_return "connect failed";
  StreamConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  if (pause.count()) co_await Sleep(pause);
  if (!send.empty()) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(send.data()), send.size());
    (void)co_await conn->Write(b);
  }
  co_return co_await ReadAll(conn);
}

// Takes connections and keeps the bytes of each until its end.
struct SudokuCatcher {
  std::shared_ptr<net::socket::TcpListener> l = ListenLoopback();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  SudokuCatcher() {
    Spawn([](std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<std::mutex> mu,
             std::shared_ptr<std::vector<std::string>> got) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        StreamConnPtr conn = *c;
        (void)conn->SetReadDeadline(Clock::now() + kWait);
        std::string all;
        uint8_t buf[4096];
        for (;;) {
          auto n = co_await conn->Read(buf);
          if (!n.ok()) break;
          all.append(reinterpret_cast<const char*>(buf), *n);
        }
        (void)conn->Close();
        std::lock_guard g(*mu);
        got->push_back(std::move(all));
      }
    }(l, mu, got), "sudoku catcher");
  }
  ~SudokuCatcher() { (void)l->Close(); }
  uint16_t Port() const { return l->Addr()->GetAddrPort()->port; }
  std::vector<std::string> Got() {
    std::lock_guard g(*mu);
    return *got;
  }
};

std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Peers that are no Sudoku client, with the fallback set to nginx or to a
// catcher, and without a fallback.
TEST(SudokuInterop, FallbackForNonClients) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or curl is missing";
  SudokuTargets t;
  ASSERT_TRUE(t.ok) << t.nginx.Log();
  // The fallback's own connection goes through the tunnel: direct here.
  MixedCore core(adapter::NewProxy(adapter::outbound::NewDirect()));
  SudokuClosesTracked closeTracked;
  ASSERT_TRUE(core.ok());
  for (std::string mode : {"legacy", "stream", "poll", "ws"}) {
    SCOPED_TRACE(mode);
    config::SudokuServer s;
    s.HTTPMaskMode = mode;
    s.HandshakeTimeoutSecond = 1;
    s.Fallback = fmt::format(" 127.0.0.1:{} ", t.nginxPort);
    auto l = StartServer(s);
    ASSERT_TRUE(l);
    auto r = RunCommand(fmt::format("/usr/bin/curl -sS --max-time 20 http://{}/f.txt", l->Address()), 30);
    EXPECT_EQ(r.out, kBody) << r.exitCode;
    if (mode != "legacy") {
      // A tunnel request the tunnel server refuses is relayed whole.
      r = RunCommand(
          fmt::format("/usr/bin/curl -sS --max-time 20 -H 'X-Sudoku-Tunnel: {}' http://{}/f.txt", mode, l->Address()),
          30);
      EXPECT_EQ(r.out, kBody) << r.exitCode;
    }
    (void)l->Close();
  }

  SudokuCatcher catcher;
  config::SudokuServer s;
  s.HandshakeTimeoutSecond = 1;
  s.Fallback = fmt::format("127.0.0.1:{}", catcher.Port());
  auto l = StartServer(s);
  ASSERT_TRUE(l);
  const uint16_t port = SudokuPort(l);
  const std::string noise = RandomBytes(4096);
  // The client ends its side once the bytes are out: the catcher sees its
  // end through the relay.
  auto sendAndEnd = [port](std::string bytes, std::chrono::milliseconds pause) -> awaitable<void> {
    const AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
    auto c = co_await net::socket::TcpConn::Connect(to);
    if (!c.ok()) co_return;
    StreamConnPtr conn = *c;
    if (pause.count()) co_await Sleep(pause);
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    (void)co_await conn->Write(b);
    (void)conn->CloseWrite();
    (void)conn->SetReadDeadline(Clock::now() + kWait);
    (void)co_await ReadAll(conn);
  };
  Await(sendAndEnd(noise, 0ms));
  // Silent past the 1 s time-out: relayed with nothing written first.
  Await(sendAndEnd("late words", 1500ms));
  std::vector<std::string> got;
  for (auto until = Clock::now() + kWait; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if ((got = catcher.Got()).size() >= 2) break;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], noise);
  EXPECT_EQ(got[1], "late words");
  (void)l->Close();

  // No fallback: closed.
  auto bare = StartServer({});
  ASSERT_TRUE(bare);
  EXPECT_EQ(Await(SudokuExchange(SudokuPort(bare), noise, 0ms)), "");
  (void)bare->Close();
}

}  // namespace
}  // namespace krav::listener::sudoku
