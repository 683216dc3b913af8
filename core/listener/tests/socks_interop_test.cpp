// curl as SOCKS4, SOCKS4a and SOCKS5 client of the SOCKS port, and a DNS
// query to dnsmasq through a SOCKS5 UDP association.
#include "listener/socks/socks.hpp"

#include "adapter/inbound/access.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/http_server.hpp"
#include "testing/peer.hpp"
#include "transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::listener::socks {
namespace {

namespace socks5 = transport::socks5;
using testsupport::DirectTunnel;
using testsupport::kWait;
using testsupport::RunCommand;
using testsupport::TinyHttpServer;

// Shares one listener on a free loopback port, with a tunnel that keeps the metadata of what it
// carries and an HTTP server as the target. TearDown runs even when SetUp skips, so it must not
// touch the listener, which is still null then.
class SocksInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    // The access lists are process-wide, not part of the listener. Opening both address families
    // here keeps the outcome independent of what an earlier test left behind.
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    auto l = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l.ok()) << l.error().Message();
    listener = *l;
  }
  void TearDown() override {
    adapter::inbound::SetAllowedIPs({});
    auth::DefaultAuthStore()->SetAuthenticator(nullptr);
  }
  // Gives only what curl wrote to standard output. A refused proxy handshake therefore shows up as
  // an empty string, and the 15 second limit keeps a stuck one from blocking the run.
  std::string Curl(const std::string& args) {
    return RunCommand("curl -s --max-time 15 " + args).out;
  }

  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  TinyHttpServer server;
  ListenerPtr listener;
};

// The flag decides who resolves the name. With --socks4a and --socks5-hostname curl hands the name
// to the proxy, so the metadata carries "localhost"; the other two send an address and leave Host
// empty.
TEST_F(SocksInteropTest, CurlEveryVersion) {
  struct Case {
    const char* flag;
    const char* host;
    Type type;
    bool byName;
  };
  const Case cases[] = {
      {"--socks4", "127.0.0.1", Type::SOCKS4, false},
      {"--socks4a", "localhost", Type::SOCKS4, true},
      {"--socks5", "127.0.0.1", Type::SOCKS5, false},
      {"--socks5-hostname", "localhost", Type::SOCKS5, true},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    std::string url = "http://" + std::string(c.host) + ":" + std::to_string(server.Port()) + "/";
    EXPECT_EQ(Curl(std::string(c.flag) + " " + listener->Address() + " " + url), TinyHttpServer::kBody) << c.flag;
    // The tunnel's records pile up over the loop, so case n waits for n records and takes the
    // newest. The third case, for example, waits for three and reads the last.
    auto m = tunnel->WaitTCP(++n).back();
    EXPECT_EQ(m.Type, c.type) << c.flag;
    EXPECT_EQ(m.Host, c.byName ? "localhost" : "") << c.flag;
    EXPECT_EQ(m.DstPort, server.Port());
    EXPECT_EQ(m.InName, "DEFAULT-SOCKS");
  }
}

// Sends no credentials, a wrong password and an unknown user before the right pair, all through
// the default auth store that the fixture's listener uses.
TEST_F(SocksInteropTest, CurlCredentials) {
  auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator({{"alice", "s3cret"}}));
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  std::string proxy = "--socks5 " + listener->Address() + " ";
  EXPECT_EQ(Curl(proxy + url), "");
  EXPECT_EQ(Curl(proxy + "--proxy-user alice:wrong " + url), "");
  EXPECT_EQ(Curl(proxy + "--proxy-user bob:s3cret " + url), "");
  // Checked before the valid request, because an empty curl result alone would not show whether
  // the proxy refused or the target was reached and failed.
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(Curl(proxy + "--proxy-user alice:s3cret " + url), TinyHttpServer::kBody);
  // Index 0 is enough to prove that the refused attempts left no record: one of theirs would have
  // come first.
  EXPECT_EQ(tunnel->WaitTCP(1).at(0).InUser, "alice");
  EXPECT_EQ(server.Requests(), 1);
}

// Builds a 12-byte header with the recursion-desired flag and one question, then the name as
// length-prefixed labels. "example.test" becomes 7 "example" 4 "test" 0, and type A with class IN
// follows, 30 bytes in all. Labels must stay within 63 bytes; this is not checked here.
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // The last label has no dot after it, so its end is taken as the name's size, which moves start
  // past the size and ends the loop. For "example.test" (12 characters) start goes 0, 8, 13.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// Whether the server answers a direct query within a few tries.
bool DnsAnswers(uint16_t port) {
  auto probe = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  auto query = DnsQuery(0x0101, "example.test");
  std::vector<uint8_t> buf(4096);
  // The read deadline is an absolute time, so it is set again on each try. A failed write uses up
  // a try without waiting, and any datagram received counts as an answer.
  for (int i = 0; i < 10; ++i) {
    (void)probe->SetReadDeadline(Clock::now() + std::chrono::seconds(1));
    if (!RunSync(probe->WriteTo(query, to)).ok()) continue;
    if (RunSync(probe->ReadFrom(buf)).ok()) return true;
  }
  return false;
}

// Covers the whole UDP path: a TCP control connection asks for the association, then wrapped DNS
// queries go to the UDP half. A second socket on the same IP address shows that the sender's port
// matters too.
TEST_F(SocksInteropTest, DnsThroughUdpAssociate) {
  if (!testsupport::HaveProgram("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base)";
  uint16_t dnsPort = testsupport::FreeLoopbackPort();
  testsupport::PeerProcess dnsmasq;
  // No configuration file, hosts file or upstream resolver is used, so the one fixed address
  // record decides the answer and the test needs no outside network.
  ASSERT_TRUE(dnsmasq.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                             "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                             "--port=" + std::to_string(dnsPort), "--pid-file=", "--user=root",
                             "--address=/example.test/10.1.2.3"}));
  ASSERT_TRUE(dnsmasq.WaitForPort(dnsPort)) << "dnsmasq did not start";
  // A direct query first, so that a later failure points to the relay and not to dnsmasq.
  ASSERT_TRUE(DnsAnswers(dnsPort)) << "dnsmasq does not answer on UDP";

  uint16_t port = SocksAddr::Parse(listener->Address())->Port();
  // The UDP half is opened on the port the TCP half actually got, since an association is tied to
  // the port both share.
  auto udp = NewUDP(listener->Address(), tunnel, {});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  auto client = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  auto stranger = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  (void)client->SetReadDeadline(Clock::now() + kWait);

  AddrPort socksAp{IpAddr::V4(127, 0, 0, 1), port};
  auto control = RunSync(net::socket::TcpConn::Connect(socksAp));
  ASSERT_TRUE(control.ok());
  // The client names its own UDP address in the request; that is how the listener can tell its
  // datagrams from the stranger's.
  auto clientAddr = socks5::AddrFromStdAddrPort(*client->LocalAddr()->GetAddrPort());
  std::optional<socks5::User> noUser;
  auto bound = RunSync(socks5::ClientHandshake(**control, clientAddr, socks5::CmdUDPAssociate, noUser));
  ASSERT_TRUE(bound.ok()) << bound.error().Message();

  auto dns = *socks5::ParseAddr("127.0.0.1:" + std::to_string(dnsPort));
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), bound->Port());
  // The two queries differ in their id, 0x1111 and 0x2222, so the id in the reply tells whose
  // query was answered. The stranger sends first, which gives a wrongly relayed datagram time to
  // be counted.
  auto strangerQuery = *socks5::EncodeUDPPacket(dns, DnsQuery(0x1111, "example.test"));
  ASSERT_TRUE(RunSync(stranger->WriteTo(strangerQuery, to)).ok());
  auto query = *socks5::EncodeUDPPacket(dns, DnsQuery(0x2222, "example.test"));
  ASSERT_TRUE(RunSync(client->WriteTo(query, to)).ok());

  std::vector<uint8_t> buf(4096);
  auto got = RunSync(client->ReadFrom(buf));
  ASSERT_TRUE(got.ok()) << got.error().Message() << " (datagrams in the tunnel: " << tunnel->CountUDP() << ")";
  auto reply = socks5::DecodeUDPPacket(std::span<const uint8_t>(buf.data(), got->first));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(socks5::AddrString(reply->addr), "127.0.0.1:" + std::to_string(dnsPort));
  auto answer = reply->payload;
  // Sixteen bytes are a DNS header and an IPv4 address. The check must come before the indexing
  // and the step back of four from the end below.
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer[0], 0x22);
  EXPECT_EQ(answer[1], 0x22);
  // With a single A record and nothing after it, the address is the end of the message, so the
  // records need no parsing.
  std::vector<uint8_t> last(answer.end() - 4, answer.end());
  EXPECT_EQ(last, (std::vector<uint8_t>{10, 1, 2, 3}));
  // Only the associated client's query reached the tunnel.
  EXPECT_EQ(tunnel->CountUDP(), 1u);
  (*control)->Close();
  (*udp)->Close();
}

}  // namespace
}  // namespace krav::listener::socks
