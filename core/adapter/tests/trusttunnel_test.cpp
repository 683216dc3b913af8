// The TrustTunnel adapter: construction from proxy entries, and a TCP
// stream and a UDP flow through our TrustTunnel server on 127.0.0.1 (TLS
// with a pinned certificate) whose handler echoes.
#include "adapter/outbound/trusttunnel.hpp"

#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "component/tls/x509.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"
#include "transport/trusttunnel/server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace tt = transport::trusttunnel;

// Parses, decodes and constructs, returning the first failure as the Result's error. It bypasses
// ParseProxy, which Construction therefore tries separately at its end.
Result<std::shared_ptr<TrustTunnel>> MakeTrustTunnel(const std::string& json) {
  auto v = structure::ParseJSON(json);
  if (!v.ok()) return v.error();
  TrustTunnelOption o;
  if (Error e = structure::ProxyDecoder().Decode(*v->IfMap(), &o)) return e;
  return NewTrustTunnel(o, "");
}

// Besides names and ALPN, the rows pin the pool limits. An entry without limits gets 8
// connections, 5 minimum streams and no stream maximum (0); giving only max-streams 3 yields 0, 0,
// 3, so the defaults are not mixed into a partly configured entry.
TEST(TrustTunnelAdapterTest, Construction) {
  struct Case {
    const char* name;
    std::string json;
    // Empty means the entry must build. In rows with an error the later fields are fillers that
    // the loop does not compare.
    std::string error;
    std::string server, sni;
    int maxConnections, minStreams, maxStreams;
  } cases[] = {
      {"IPv6 server, sni from server",
       R"({"name":"t","type":"trusttunnel","server":"2001:db8::1","port":443})", "", "[2001:db8::1]:443",
       "2001:db8::1", 8, 5, 0},
      {"sni given", R"({"name":"t","type":"trusttunnel","server":"example.test","port":443,"sni":"front.test"})", "",
       "example.test:443", "front.test", 8, 5, 0},
      {"limits given",
       R"({"name":"t","type":"trusttunnel","server":"example.test","port":443,"max-streams":3})", "",
       "example.test:443", "example.test", 0, 0, 3},
      {"h3 without quic", R"({"name":"t","type":"trusttunnel","server":"example.test","port":443,"alpn":["h3"]})",
       "require alpn h2", "", "", 0, 0, 0},
      {"h2 with quic",
       R"({"name":"t","type":"trusttunnel","server":"example.test","port":443,"alpn":["h2"],"quic":true})",
       "require alpn h3", "", "", 0, 0, 0},
      {"quic, alpn empty", R"({"name":"t","type":"trusttunnel","server":"example.test","port":443,"quic":true})", "",
       "example.test:443", "example.test", 8, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = MakeTrustTunnel(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().Message(), c.error);
      // A refused entry leaves no adapter to inspect.
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ((*a)->Settings().Server, c.server);
    EXPECT_EQ((*a)->Settings().TLSConfig.Host, c.sni);
    EXPECT_EQ((*a)->Pool().MaxConnections(), c.maxConnections);
    EXPECT_EQ((*a)->Pool().MinStreams(), c.minStreams);
    EXPECT_EQ((*a)->Pool().MaxStreams(), c.maxStreams);
    EXPECT_TRUE((*a)->SupportUOT());
  }
  // The parser knows the type.
  auto v = structure::ParseJSON(R"({"name":"t","type":"trusttunnel","server":"example.test","port":443})");
  ASSERT_TRUE(v.ok());
  auto p = ParseProxy(*v->IfMap());
  ASSERT_TRUE(p.ok()) << p.error().Message();
}

// Server side of the round trip: it sends back what arrives and opens no connection to the
// requested destination. That lets the test name a destination that nobody serves.
class ttAdapterEcho final : public tt::ServiceHandler {
 public:
  awaitable<void> NewConnection(ContextPtr, StreamConnPtr conn, tt::ConnRecord) override {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await conn->Read(b);
      // A read of zero bytes is taken as the end of the stream. The packet loop below has no such
      // check, so an empty datagram is echoed like others.
      if (!n.ok() || *n == 0) co_return;
      if (!(co_await conn->Write(std::span(b).first(*n))).ok()) co_return;
    }
  }
  awaitable<void> NewPacketConnection(ContextPtr, DatagramConnPtr conn, tt::ConnRecord) override {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await conn->ReadFrom(b);
      if (!r.ok()) co_return;
      // The reply goes out with the address that came with the datagram, which is what lets the
      // client side check the sender at the end of the test.
      if (!(co_await conn->WriteTo(std::span(b).first(r->first), r->second)).ok()) co_return;
    }
  }
};

TEST(TrustTunnelAdapterTest, TcpAndUdpThroughOurServer) {
  auto ca = MakeCert("tt adapter ca", "", true, nullptr);
  // The DNS name matches the sni in the entry below.
  auto leaf = MakeCert("tt.test", "DNS:tt.test", false, &ca);
  auto pair = component::tls::X509KeyPair(leaf.certPem, leaf.keyPem);
  ASSERT_TRUE(pair.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  // The entry leaves out "quic", so the tunnel runs over TLS on TCP and the server offers h2
  // alone.
  tls->NextProtos = {"h2"};
  auto svc = std::make_shared<tt::Service>(
      tt::ServiceOptions{Context::Background(), {{"u", "p"}}, std::make_shared<ttAdapterEcho>()});
  auto l = ListenLoopback();
  // The port is known only once the listener exists, so the entry is formatted after this.
  uint16_t port = l->Addr()->GetAddrPort()->port;
  ASSERT_TRUE(svc->Start(l, tls).ok());

  // Doubled braces are fmt's escape for literal JSON braces. The fingerprint is computed from the
  // same leaf the server presents, which pins that certificate although skip-cert-verify is set.
  auto a = MakeTrustTunnel(fmt::format(
      R"({{"name":"t","type":"trusttunnel","server":"127.0.0.1","port":{},"username":"u","password":"p",)"
      R"("sni":"tt.test","udp":true,"skip-cert-verify":true,"fingerprint":"{}"}})",
      port, CertSha256Hex(leaf)));
  ASSERT_TRUE(a.ok()) << a.error().Message();

  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(192, 0, 2, 1);
  m.DstPort = 80;
  auto c = Await((*a)->DialContext(Context::Background(), m));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(Await((*c)->Write(Bytes("ping"))).ok());
  // Sized to the four bytes of "ping", because ReadFull waits until the buffer is full.
  std::vector<uint8_t> b(4);
  ASSERT_TRUE(Await(net::ReadFull(**c, b)).ok());
  EXPECT_EQ(Text(b), "ping");
  (void)(*c)->Close();

  Metadata u;
  u.NetWork = NetWork::UDP;
  u.DstIP = IpAddr::V4(192, 0, 2, 1);
  u.DstPort = 53;
  auto pc = Await((*a)->ListenPacketContext(Context::Background(), u));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  auto to = std::make_shared<SocksAddr>(IpAddr::V4(192, 0, 2, 1), 53);
  ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("query"), to)).ok());
  std::vector<uint8_t> rb(64);
  auto r = Await((*pc)->ReadFrom(rb));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The buffer is larger than the datagram, so the text is cut to the returned length before
  // comparing.
  EXPECT_EQ(Text(std::span(rb).first(r->first)), "query");
  EXPECT_EQ(r->second->String(), "192.0.2.1:53");
  (void)(*pc)->Close();
  // The streams are closed first, then the adapter, and the server last.
  EXPECT_TRUE((*a)->Close().ok());
  (void)svc->Close();
}

// ECH works over HTTP/2 only: over HTTP/3 the tunnel fails with the QUIC
// layer's clear refusal, and nothing goes out without it.
TEST(TrustTunnelAdapterTest, EchOverQuicFailsClearly) {
  // No server is started for this port: the refusal has to come from the client side.
  auto a = MakeTrustTunnel(
      R"({"name":"t","type":"trusttunnel","server":"127.0.0.1","port":9,"quic":true,)"
      R"("ech-opts":{"enable":true,"config":"AEX+DQBBAAAgACA="}})");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Metadata m;
  m.NetWork = NetWork::TCP;
  m.DstIP = IpAddr::V4(192, 0, 2, 1);
  m.DstPort = 80;
  auto c = Await((*a)->DialContext(Context::Background(), m));
  // Dialling succeeds although no tunnel can be made. The error reaches the caller at the first
  // Read, so a successful dial is no proof that the tunnel is up.
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<uint8_t> b(1);
  auto r = Await((*c)->Read(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ech over QUIC is not part of this build");
}

}  // namespace
}  // namespace krav::adapter::outbound
