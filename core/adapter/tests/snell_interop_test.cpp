// The snell adapter against the test Snell server (built from the
// protocol's server pieces; no Debian server speaks Snell): curl through
// the core's mixed port to a loopback nginx and a DNS question to dnsmasq
// over UDP, for every version, behind simple-obfs, with connection reuse
// counted at the server, and the server's error replies.
#include "adapter/outbound/snell.hpp"
#include "adapter/proxy.hpp"
#include "adapter/tests/outbound_interop.hpp"
#include "common/structure/structure.hpp"
#include "common/structure/value.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/dns_check.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/mixed_core.hpp"
#include "testing/peer.hpp"
#include "testing/snell_server.hpp"
#include "testing/stream_peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;

const std::string kPsk = "snell-interop-psk";

std::shared_ptr<Snell> MakeSnell(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return nullptr;
  SnellOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return nullptr;
  auto s = NewSnell(o);
  return s.ok() ? *s : nullptr;
}

class SnellInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kNginxBin, kDnsmasqBin, "/usr/bin/curl"})
      if (!HaveProgram(p)) GTEST_SKIP() << p << " missing (scripts/setup.sh installs it)";
    webPort_ = FreeLoopbackPort();
    ASSERT_TRUE(web_.Start(NginxStatic(webPort_), webPort_)) << web_.Log();
    WriteFile(web_.Www() / "file.bin", Payload());
    ASSERT_TRUE(dns_.Start());
  }

  static std::string Entry(uint16_t port, int version, const std::string& extra = "") {
    return fmt::format(R"({{"name":"snell","type":"snell","server":"127.0.0.1","port":{},"psk":"{}",)"
                       R"("version":{}{}}})",
                       port, kPsk, version, extra);
  }
  std::string FileURL() const { return fmt::format("http://127.0.0.1:{}/file.bin", webPort_); }

  void ExpectCurl(const ProxyPtr& proxy, const std::string& why) {
    MixedCore core(proxy);
    ASSERT_TRUE(core.ok());
    auto r = core.Curl(FileURL());
    ASSERT_EQ(r.exitCode, 0) << r.out << why;
    EXPECT_EQ(r.out, Payload());
  }

  NginxPeer web_;
  uint16_t webPort_ = 0;
  DnsmasqPeer dns_;
};

TEST_F(SnellInterop, EveryVersionPlainAndBehindSimpleObfs) {
  struct Case {
    int version;  // as the entry names it
    int server;   // what the server speaks
    std::string extra;
    bool udp;
  };
  std::vector<Case> cases = {
      {0, 1, "", false}, {1, 1, "", false}, {2, 2, "", false}, {3, 3, R"(,"udp":true)", true},
      {4, 4, R"(,"udp":true)", true}, {5, 4, R"(,"udp":true,"reuse":true)", true},
  };
  for (const char* mode : {"http", "tls"})
    for (int v : {1, 2, 3, 4}) {
      std::string extra = fmt::format(R"(,"obfs-opts":{{"mode":"{}","host":"obfs.test"}})", mode);
      if (v >= 3) extra += R"(,"udp":true)";
      cases.push_back({v, v, extra, v >= 3});
    }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("version {} {}", c.version, c.extra));
    SnellServer::Options o;
    o.psk = kPsk;
    o.version = c.server;
    if (c.extra.find("\"http\"") != std::string::npos) o.obfs = "http";
    if (c.extra.find("\"tls\"") != std::string::npos) o.obfs = "tls";
    SnellServer server(o);
    auto proxy = Parse(Entry(server.port, c.version, c.extra));
    ASSERT_TRUE(proxy);
    ExpectCurl(proxy, "");
    if (c.udp) ExpectDnsAnswer(proxy, dns_);
    EXPECT_GE(server.Requests(), 1);
  }
}

// Sequential connections: version 2, and 4 with reuse, carry them on one
// connection to the server; 3 with reuse opens one each.
TEST_F(SnellInterop, ReuseCountedAtTheServer) {
  struct Case {
    int version;
    bool reuse;
    int connections;
    uint8_t command;
  };
  for (const Case& c : {Case{2, false, 1, 5}, Case{4, true, 1, 5}, Case{3, true, 3, 1}, Case{4, false, 3, 1}}) {
    SCOPED_TRACE(fmt::format("version {} reuse {}", c.version, c.reuse));
    SnellServer::Options o;
    o.psk = kPsk;
    o.version = c.version;
    SnellServer server(o);
    auto snell = MakeSnell(Entry(server.port, c.version, c.reuse ? R"(,"reuse":true)" : ""));
    ASSERT_TRUE(snell);
    EXPECT_EQ(snell->Reuse(), c.connections == 1);
    MixedCore core(NewProxy(snell));
    ASSERT_TRUE(core.ok());
    for (int i = 0; i < 3; ++i) {
      auto r = core.Curl(FileURL());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, Payload());
      // The next request starts once this one has ended both ways.
      ASSERT_TRUE(Eventually([&] { return server.Finished() == i + 1; }));
      if (c.connections == 1) {
        ASSERT_TRUE(Eventually([&] { return snell->IdleStreams() == 1; }));
      }
    }
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(server.Requests(), 3);
    for (uint8_t cmd : server.Commands()) EXPECT_EQ(cmd, c.command);
  }
}

Metadata Target(uint16_t port) {
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// Short requests straight through the adapter: our end mark after the
// answer, then the server's; the stream goes back and carries the next.
TEST_F(SnellInterop, ShortRequestsReuseOneStream) {
  TcpEcho echo;
  SnellServer::Options o;
  o.psk = kPsk;
  o.version = 4;
  SnellServer server(o);
  auto snell = MakeSnell(Entry(server.port, 4, R"(,"reuse":true)"));
  ASSERT_TRUE(snell);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto c = Await(snell->DialContext(Context::Background(), Target(echo.port)));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::vector<uint8_t> out(64, 'x'), in(64);
    ASSERT_TRUE(Await((*c)->Write(out)).ok());
    ASSERT_TRUE(Await(net::ReadFull(**c, in)).ok());
    EXPECT_EQ(in, out);
    ASSERT_FALSE((*c)->CloseWrite());
    auto end = Await((*c)->Read(in));
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), ErrEof());
    (void)(*c)->Close();
    ASSERT_TRUE(Eventually([&] { return snell->IdleStreams() == 1; }));
  }
  // The same in one task, as a program's connection does it.
  auto whole = [&]() -> awaitable<std::string> {
    auto c = co_await snell->DialContext(Context::Background(), Target(echo.port));
    if (!c.ok()) co_return c.error().Message();
    std::vector<uint8_t> out(64, 'y'), in(64);
    if (!(co_await (*c)->Write(out)).ok() || !(co_await net::ReadFull(**c, in)).ok()) co_return "echo";
    (void)(*c)->CloseWrite();
    auto end = co_await (*c)->Read(in);
    (void)(*c)->Close();
    co_return end.ok() ? "data after the answer" : end.error().Message();
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Await(whole()), "EOF");
    ASSERT_TRUE(Eventually([&] { return snell->IdleStreams() == 1; }));
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests(), 8);
}

TEST_F(SnellInterop, ServerErrorsAndPong) {
  struct Case {
    int version;
    bool pong;
    std::string err;
  };
  for (const Case& c : {Case{1, false, "server reported code: 5, message: bad"},
                        Case{4, false, "server reported code: 5, message: bad"}, Case{3, true, "command not support"},
                        Case{2, true, "command not support"}}) {
    SCOPED_TRACE(c.version);
    SnellServer::Options o;
    o.psk = kPsk;
    o.version = c.version;
    o.pong = c.pong;
    if (!c.pong) {
      o.errorCode = 5;
      o.errorText = "bad";
    }
    SnellServer server(o);
    auto snell = MakeSnell(Entry(server.port, c.version));
    ASSERT_TRUE(snell);
    auto conn = Await(snell->DialContext(Context::Background(), Target(webPort_)));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::vector<uint8_t> b(16);
    auto r = Await((*conn)->Read(b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    (void)(*conn)->Close();
    // A pooled stream with an unread answer is not kept.
    EXPECT_EQ(snell->IdleStreams(), 0u);
  }

  // Version 4 reads a UDP reply at once: the server's error shows in the
  // packet connection's making.
  SnellServer::Options o;
  o.psk = kPsk;
  o.version = 4;
  o.errorCode = 1;
  o.errorText = "no udp";
  SnellServer udpServer(o);
  auto snell = MakeSnell(Entry(udpServer.port, 4, R"(,"udp":true)"));
  ASSERT_TRUE(snell);
  Metadata m = Target(dns_.port);
  m.NetWork = NetWork::UDP;
  auto pc = Await(snell->ListenPacketContext(Context::Background(), m));
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "server reported code: 1, message: no udp");
}

// A context cancelled while the header waits for the server's answer (the
// version 4 UDP reply) closes the stream and gives the context's error.
TEST_F(SnellInterop, CancelledContextDuringTheHeader) {
  SnellServer::Options o;
  o.psk = kPsk;
  o.version = 4;
  o.silent = true;
  SnellServer server(o);
  auto snell = MakeSnell(Entry(server.port, 4, R"(,"udp":true)"));
  ASSERT_TRUE(snell);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Metadata m = Target(dns_.port);
  m.NetWork = NetWork::UDP;
  auto f = Start(snell->ListenPacketContext(ctx, m));
  ASSERT_TRUE(Eventually([&] { return server.Requests() == 1; }));
  cancel(ErrCanceled());
  auto r = Get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
  ASSERT_TRUE(Eventually([&] { return server.Live() == 0; }));

  // Already cancelled before the TCP header: the same, nothing pooled.
  SnellServer::Options po;
  po.psk = kPsk;
  po.version = 4;
  SnellServer plain(po);
  auto reuse = MakeSnell(Entry(plain.port, 4, R"(,"reuse":true)"));
  auto [done, stop] = Context::WithCancel(Context::Background());
  stop(ErrCanceled());
  auto d = Await(reuse->DialContext(done, Target(webPort_)));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrCanceled())) << d.error().Message();
  EXPECT_EQ(reuse->IdleStreams(), 0u);
}

}  // namespace
}  // namespace krav::adapter::outbound
