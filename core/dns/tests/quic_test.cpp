// DNS over QUIC against the tests' own DoQ server on loopback.
#include "component/ca/ca.hpp"
#include "dns/quic_client.hpp"
#include "dns/tests/dns_testing.hpp"
#include "dns/transform.hpp"
#include "testing/async.hpp"
#include "testing/doq_server.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/quic/quic.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace krav::dns {
namespace {

using namespace testing;
using testsupport::Await;
using testsupport::DoqServer;

// The fourth field names a proxy to dial through; it stays empty here, so the client reaches the
// loopback server without one.
NameServer QUIC(const std::string& addr, std::map<std::string, std::string> params = {}) {
  return {"quic", addr, nullptr, "", std::move(params), false};
}

// One name server gives one client, hence front(). The cast opens up the members that only the DoQ
// client has, such as ConnectionsOpened, and gives null for a client of another kind.
std::shared_ptr<dnsOverQUIC> DoQ(const NameServer& ns) {
  return std::dynamic_pointer_cast<dnsOverQUIC>(transform({ns}, nullptr).front());
}

TEST(DnsQuicConfig, KeepsAliveEvery20sAndKeepsTenTokensOfOneOrigin) {
  auto c = dnsQUICConfig();
  EXPECT_EQ(c.KeepAlivePeriod, std::chrono::seconds(20));
  EXPECT_FALSE(c.EarlyData);
  ASSERT_TRUE(c.Tokens);
  // Puts in t0 to t11. With room for ten, t0 and t1 drop out, and the pops below give t11 down to
  // t2.
  for (int i = 0; i < 12; ++i) c.Tokens->Put("192.0.2.1:853", "t" + std::to_string(i));
  // The newest first; the two oldest were forgotten.
  for (int i = 11; i >= 2; --i) EXPECT_EQ(c.Tokens->Pop("192.0.2.1:853"), "t" + std::to_string(i));
  // Pop also removes what it returns, so an eleventh call finds nothing and gives an empty string.
  EXPECT_EQ(c.Tokens->Pop("192.0.2.1:853"), "");
  // A second origin pushes out the first.
  c.Tokens->Put("192.0.2.1:853", "a");
  c.Tokens->Put("192.0.2.2:853", "b");
  EXPECT_EQ(c.Tokens->Pop("192.0.2.1:853"), "");
  EXPECT_EQ(c.Tokens->Pop("192.0.2.2:853"), "b");
}

// The connection's timers: keep-alive holds an idle connection open past
// the idle time-out, without it the time-out ends it.
TEST(QuicConn, KeepAliveHoldsAnIdleConnectionOpen) {
  DoqServer server;
  ASSERT_TRUE(server.Start());
  component::ca::ResetCertificate();
  ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  // Each failure on the way gives null, so the one assertion after both dials covers the socket,
  // the TLS settings and the handshake.
  auto dial = [&](std::chrono::milliseconds keepAlive) -> transport::quic::ConnPtr {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!pc.ok()) return nullptr;
    auto tls = std::make_shared<component::tls::Config>();
    tls->ServerName = "localhost";
    // The handshake fails unless both sides agree on a protocol name, so the one the DoQ server
    // speaks has to be offered.
    tls->NextProtos = {"doq"};
    auto cfg = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = tls});
    if (!cfg.ok()) return nullptr;
    transport::quic::Config qc;
    // Short enough to wait for in a test. With a keep-alive of 100 ms several packets fit into
    // each 400 ms window, so one late packet doesn't end the connection.
    qc.MaxIdleTimeout = std::chrono::milliseconds(400);
    qc.KeepAlivePeriod = keepAlive;
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), server.Port());
    auto c = Await(transport::quic::Conn::Dial(Context::Background(), *pc, remote, *cfg, qc));
    return c.ok() ? *c : nullptr;
  };
  auto kept = dial(std::chrono::milliseconds(100));
  // A period of 0 turns keep-alive off, which leaves this connection to the idle time-out.
  auto idle = dial(std::chrono::milliseconds(0));
  ASSERT_TRUE(kept && idle);
  // Polls for at most 100 times 20 ms, that is 2 s, so the test goes on as soon as the time-out
  // fires and can't hang if it never does.
  for (int i = 0; i < 100 && !idle->Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(transport::quic::IsRetryable(idle->Err())) << idle->Err().Message();
  EXPECT_TRUE(idle->Err().Is(transport::quic::ErrIdleTimeout())) << idle->Err().Message();
  // A further 600 ms is longer than the whole idle time-out, so the kept connection can't still be
  // living on the traffic of its handshake.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(kept->Err()) << kept->Err().Message();
  component::ca::ResetCertificate();
}

// Gives each test a running server with two known names and a client side that trusts its CA. The
// trusted certificates are shared by the whole process, so they are reset both before and after a
// test. Tests that need other server settings stop the server, change the fields and start it
// again.
class DoqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.answers = {{"a.example.", "192.0.2.1"}, {"b.example.", "192.0.2.2"}};
    ASSERT_TRUE(server.Start());
    component::ca::ResetCertificate();
    ASSERT_TRUE(component::ca::AddCertificate(server.ca.certPem));
  }
  void TearDown() override { component::ca::ResetCertificate(); }
  DoqServer server;
};

TEST_F(DoqTest, TwoQueriesShareOneConnectionOnTwoStreamsWithIdZero) {
  auto c = DoQ(QUIC(server.Addr()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), server.Addr());
  auto q = Query("a.example.", TypeA);
  // DoQ requires ID 0 on the wire, so the client has to put the caller's 4660 back into the
  // answer.
  q.SetId(4660);
  auto got = Await(Exchange(c, q));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Id(), 4660);
  EXPECT_EQ(First(got), "192.0.2.1");
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(c->ConnectionsOpened(), 1);
  auto seen = server.Streams();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.id, 0);
    // DoQ has the client end its side of the stream after the one query, which is how the server
    // knows that nothing more follows.
    EXPECT_TRUE(s.fin);
  }
  EXPECT_EQ(server.LastProtocol(), "doq");
}

TEST_F(DoqTest, MoreQueriesThanTheServersStreamLimitShareTheConnection) {
  // The server allows 100 streams at a time; finished ones are given back.
  auto c = DoQ(QUIC(server.Addr()));
  // The queries run one after another, so at most one stream is in use at a time. Without finished
  // streams being given back, the query after the hundredth would find no stream left on this
  // connection.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1") << i;
  EXPECT_EQ(c->ConnectionsOpened(), 1);
}

TEST_F(DoqTest, OnlyDoqIsOffered) {
  // The server would rather speak h3; the client offers doq alone.
  server.Stop();
  server.alpn = {"h3", "doq"};
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(First(Await(Exchange(DoQ(QUIC(server.Addr())), Query("a.example.", TypeA)))), "192.0.2.1");
  EXPECT_EQ(server.LastProtocol(), "doq");
}

TEST_F(DoqTest, AServerRestartCostsOneRetryAndNoError) {
  auto c = DoQ(QUIC(server.Addr()));
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  server.Stop();
  ASSERT_TRUE(server.Start());  // the same port
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  // One connection from before the restart and one for the retry; the caller of the second query
  // sees only its answer.
  EXPECT_EQ(c->ConnectionsOpened(), 2);
}

TEST_F(DoqTest, AStatelessResetFromARestartedServerCostsOneRetry) {
  auto c = DoQ(QUIC(server.Addr()));
  ASSERT_EQ(First(Await(Exchange(c, Query("a.example.", TypeA)))), "192.0.2.1");
  // In QUIC a server that gets packets for a connection it knows nothing of can answer with a
  // stateless reset. That is how the client learns here that its old connection is gone.
  server.Crash();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(First(Await(Exchange(c, Query("b.example.", TypeA)))), "192.0.2.2");
  EXPECT_EQ(c->ConnectionsOpened(), 2);
}

TEST_F(DoqTest, AFirstFailedConnectIsNotRetried) {
  auto c = DoQ(QUIC(server.Addr()));
  // The client already exists, yet the reset still counts, because it connects and checks the
  // certificate only at its first exchange.
  component::ca::ResetCertificate();  // the server is not trusted now
  auto got = Await(Exchange(c, Query("a.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find("opening quic connection to " + server.Addr()), std::string::npos)
      << got.error().Message();
  EXPECT_NE(got.error().Message().find("x509"), std::string::npos) << got.error().Message();
  // The handshake failed before a stream was opened, so the query never reached the server.
  EXPECT_TRUE(server.Streams().empty());
  // skip-cert-verify "true" trusts it.
  EXPECT_EQ(First(Await(Exchange(DoQ(QUIC(server.Addr(), {{"skip-cert-verify", "true"}})), Query("a.example.", TypeA)))),
            "192.0.2.1");
}

TEST_F(DoqTest, AZeroLengthIsAnEmptyResponse) {
  server.Stop();
  // DoQ puts a two-byte length before each message. A length of 0 can be read without error but
  // holds no message, so the client must turn it into an error of its own.
  server.emptyAnswers = true;
  ASSERT_TRUE(server.Start());
  auto got = Await(Exchange(DoQ(QUIC(server.Addr())), Query("a.example.", TypeA)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "received empty response from " + server.Addr());
}

}  // namespace
}  // namespace krav::dns
