// DialQuic through dialer-proxy: the packet dialer is a SOCKS5 proxy
// (dante's UDP relay), and the QUIC handshake completes through it.
#include "adapter/parser.hpp"
#include "common/structure/structure.hpp"
#include "component/proxydialer/proxydialer.hpp"
#include "testing/async.hpp"
#include "testing/proxy_peers.hpp"
#include "transport/quic/dial.hpp"
#include "transport/tests/quic_loopback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace krav::adapter {
namespace {

using testsupport::Await;

// Starts a SOCKS5 relay process and a loopback QUIC server, parses the relay into a proxy and
// hands that proxy to the QUIC dialer as its packet dialer, so the server's port is reached
// through the relay's UDP side. Each stage is checked with an ASSERT because the next one uses its
// result, and the log of the relay is printed if it does not start. The test is skipped where the
// relay's program is not installed.
TEST(DialQuicThroughProxy, TheHandshakeCompletesThroughDantesRelay) {
  if (!testsupport::HaveProgram(testsupport::kDanted)) GTEST_SKIP() << "needs dante-server";
  testsupport::ProxyPeer dante;
  ASSERT_TRUE(dante.RunDante()) << dante.Log();
  auto v = structure::ParseJSON(
      fmt::format(R"({{"name":"socks","type":"socks5","server":"127.0.0.1","port":{},"udp":true}})", dante.port));
  ASSERT_TRUE(v.ok());
  auto socks = ParseProxy(*v->IfMap());
  ASSERT_TRUE(socks.ok()) << socks.error().Message();
  transport::quic::testing::Loopback server;
  auto viaProxy = component::proxydialer::New(*socks, false);
  auto d = Await(transport::quic::DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(server.port), {},
                                           viaProxy, server.Tls(), {}, false));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Conn->HandshakeComplete());
  // 100000 bytes do not fit in one datagram, so the relay has to go on carrying packets after the
  // handshake. The server's answer is text and must name the same count.
  auto up = Await(transport::quic::testing::Upload(d->Conn, 100000));
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(*up, "100000");
  (void)d->Conn->CloseWithError(0, "");
}

}  // namespace
}  // namespace krav::adapter
