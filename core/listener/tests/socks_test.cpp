/*
 * Drives the SOCKS listener over real loopback sockets, with hand-built SOCKS4 bytes and the
 * project's own SOCKS5 client handshake. A test opens a listener and dials it; the tunnel then
 * connects on to a small TCP or UDP server and keeps the metadata that the assertions read. The
 * access lists, the skip-auth prefixes and the default auth store are process-wide, so the
 * fixture's TearDown, or the end of the stress test, sets them back. For UDP associations the TCP
 * and UDP halves have to share a port, and the control connection has to stay open while datagrams
 * flow.
 */
#include "listener/socks/socks.hpp"

#include "adapter/inbound/access.hpp"
#include "listener/socks/association.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/tcp.hpp"
#include "transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace krav::listener::socks {
namespace {

namespace socks5 = transport::socks5;
using testsupport::Bytes;
using testsupport::DirectTunnel;
using testsupport::Get;
using testsupport::kWait;
using testsupport::Start;
using testsupport::Text;

// A loopback TCP server that answers every connection with "hi" and closes.
struct HiServer {
  // Declared before port, whose initializer reads the bound address from it; swapping the two
  // would read an unset pointer.
  std::shared_ptr<net::socket::TcpListener> listener = testsupport::ListenLoopback();
  uint16_t port = listener->Addr()->GetAddrPort()->port;

  // Static and holding its own reference to the listener, so the coroutine never touches the
  // HiServer object and may outlive it. It ends when Accept fails, which closing the listener in
  // the destructor brings about.
  static awaitable<void> Serve(std::shared_ptr<net::socket::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      (void)co_await (*c)->Write(Bytes("hi"));
      (*c)->Close();
    }
  }
  HiServer() { Spawn(Serve(listener), "hi server"); }
  ~HiServer() { listener->Close(); }
};

// Throws on failure because the ASSERT macros work only in functions returning void. The read
// deadline turns a missing reply into a failed read instead of a hang.
StreamConnPtr Dial(const std::string& address) {
  auto ap = SocksAddr::Parse(address);
  AddrPort to{ap->Ip(), ap->Port()};
  auto c = RunSync(net::socket::TcpConn::Connect(to));
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  (void)(*c)->SetReadDeadline(Clock::now() + kWait);
  return *c;
}

std::string ReadAll(StreamConnPtr c) { return RunSync(testsupport::ReadAll(c)); }

// A failed ASSERT leaves only this helper; the calling test goes on.
void Send(StreamConnPtr c, std::span<const uint8_t> b) { ASSERT_TRUE(RunSync(c->Write(b)).ok()); }

socks5::Addr Target(const std::string& hostport) { return *socks5::ParseAddr(hostport); }

std::optional<socks5::User> NoUser() { return std::nullopt; }

// A SOCKS5 handshake from the client side; gives the bound address.
Result<socks5::Addr> Handshake(StreamConnPtr c, const socks5::Addr& target, uint8_t cmd,
                               std::optional<socks5::User> user) {
  return RunSync(socks5::ClientHandshake(*c, target, cmd, user));
}

// Lays out version 4, command 1 (CONNECT), the port high byte first, the address and the user name
// with its closing zero. Port 80 gives the bytes 0, 80. A non-empty host makes it a SOCKS4a
// request, for which the caller must pass an address of the form 0.0.0.x with x not zero.
std::vector<uint8_t> Socks4Request(uint16_t port, std::array<uint8_t, 4> ip, std::string user, std::string host) {
  std::vector<uint8_t> r{4, 1, uint8_t(port >> 8), uint8_t(port)};
  r.insert(r.end(), ip.begin(), ip.end());
  r.insert(r.end(), user.begin(), user.end());
  r.push_back(0);
  if (!host.empty()) {
    r.insert(r.end(), host.begin(), host.end());
    r.push_back(0);
  }
  return r;
}

class SocksListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
  }
  // Runs after a failed test as well, so lists or users changed halfway through do not leak into
  // the next one.
  void TearDown() override {
    adapter::inbound::SetAllowedIPs({});
    adapter::inbound::SetDisAllowedIPs({});
    adapter::inbound::SetSkipAuthPrefixes({});
    auth::DefaultAuthStore()->SetAuthenticator(nullptr);
  }
  // With no arguments the listener uses the default store and carries no additions, the
  // combination that the LAN gate applies to. Failure throws, so a test that expects an error
  // calls NewWithConfig itself.
  ListenerPtr Open(Additions additions = {}, auth::AuthStorePtr store = auth::DefaultAuthStore()) {
    auth::AuthServer config;
    config.Listen = "127.0.0.1:0";
    config.AuthStore = std::move(store);
    auto l = NewWithConfig(config, tunnel, std::move(additions));
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    return *l;
  }

  std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
  HiServer server;
};

TEST_F(SocksListenerTest, Socks5ConnectReachesServerWithMetadata) {
  auto l = Open();
  auto c = Dial(l->Address());
  auto bound = Handshake(c, Target("127.0.0.1:" + std::to_string(server.port)), socks5::CmdConnect, NoUser());
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  // The server closes after its two bytes, so reading to the end gives exactly "hi", with nothing
  // left over from the handshake.
  EXPECT_EQ(ReadAll(c), "hi");
  auto m = tunnel->WaitTCP(1).at(0);
  EXPECT_EQ(m.Type, Type::SOCKS5);
  EXPECT_EQ(m.InName, "DEFAULT-SOCKS");
  EXPECT_EQ(m.SrcIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(m.InPort, SocksAddr::Parse(l->Address())->Port());
  EXPECT_EQ(m.DstPort, server.port);
  // RawAddress keeps the configured text with port 0, while Address, used for dialing above, has
  // the port that was really bound.
  EXPECT_EQ(l->RawAddress(), "127.0.0.1:0");
}

TEST_F(SocksListenerTest, Socks4And4a) {
  auto l = Open({adapter::inbound::WithInName("mine")});
  auto c = Dial(l->Address());
  Send(c, Socks4Request(server.port, {127, 0, 0, 1}, "bob", ""));
  std::string got = ReadAll(c);
  // A SOCKS4 reply is 8 bytes, and the server's "hi" follows directly: 8 + 2 = 10. The second
  // reply byte, 90, means granted.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(uint8_t(got[1]), 90);
  EXPECT_EQ(got.substr(8), "hi");

  auto d = Dial(l->Address());
  Send(d, Socks4Request(server.port, {0, 0, 0, 1}, "", "localhost"));
  EXPECT_EQ(ReadAll(d).substr(8), "hi");
  // The first connection was read to its end before the second was dialed, so the records come in
  // that order.
  auto ms = tunnel->WaitTCP(2);
  EXPECT_EQ(ms[0].Type, Type::SOCKS4);
  EXPECT_EQ(ms[0].InUser, "bob");
  EXPECT_EQ(ms[0].InName, "mine");
  EXPECT_EQ(ms[1].Host, "localhost");
}

// The listener gets a store of its own, so the users are set without touching the process-wide
// one. Wrong password, unknown user and no credentials must all fail the handshake.
TEST_F(SocksListenerTest, CredentialsOfOwnStore) {
  auto store = auth::NewAuthStore(component::auth::NewAuthenticator({{"user", "pass"}}));
  auto l = Open({adapter::inbound::WithInName("auth")}, store);
  auto target = Target("127.0.0.1:" + std::to_string(server.port));
  struct Case {
    std::optional<socks5::User> user;
    bool ok;
  };
  const Case cases[] = {
      {socks5::User{"user", "wrong"}, false},
      {socks5::User{"nobody", "pass"}, false},
      {std::nullopt, false},
      {socks5::User{"user", "pass"}, true},
  };
  for (const auto& k : cases) {
    auto c = Dial(l->Address());
    auto r = Handshake(c, target, socks5::CmdConnect, k.user);
    EXPECT_EQ(r.ok(), k.ok);
    if (k.ok) EXPECT_EQ(ReadAll(c), "hi");
    c->Close();
  }
  auto ms = tunnel->WaitTCP(1);
  // Four attempts but one record: the three refused clients never reached the tunnel.
  EXPECT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].InUser, "user");
}

// The lists change while the listener is open, and every step dials anew, which shows that they
// are consulted for each connection and not just once when the listener starts.
TEST_F(SocksListenerTest, LanGateOnRealConnections) {
  auto target = Target("127.0.0.1:" + std::to_string(server.port));
  auto l = Open();
  // Loopback outside the allowed list: closed at once, no reply.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("192.168.0.0/16")});
  EXPECT_EQ(ReadAll(Dial(l->Address())), "");
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  // Every IPv4 address is allowed at this point, so an empty read shows that the denied list wins
  // over the allowed one.
  adapter::inbound::SetDisAllowedIPs({*IpPrefix::Parse("127.0.0.0/8")});
  EXPECT_EQ(ReadAll(Dial(l->Address())), "");
  // A listener with its own store and additions is not gated.
  auto own = Open({adapter::inbound::WithInName("own")}, auth::NewAuthStore(nullptr));
  auto c = Dial(own->Address());
  ASSERT_TRUE(Handshake(c, target, socks5::CmdConnect, NoUser()).ok());
  EXPECT_EQ(ReadAll(c), "hi");
  // Cleared before the authentication part; otherwise the gate would close the connection first
  // and the refusal below would prove nothing about credentials.
  adapter::inbound::SetDisAllowedIPs({});

  // Users configured, but authentication waived for loopback.
  auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p"}}));
  auto refused = Dial(l->Address());
  EXPECT_FALSE(Handshake(refused, target, socks5::CmdConnect, NoUser()).ok());
  // Only the skip list changes between the two handshakes, so it alone accounts for the second one
  // passing without credentials.
  adapter::inbound::SetSkipAuthPrefixes({*IpPrefix::Parse("127.0.0.0/8")});
  auto waived = Dial(l->Address());
  ASSERT_TRUE(Handshake(waived, target, socks5::CmdConnect, NoUser()).ok());
  EXPECT_EQ(ReadAll(waived), "hi");
}

// Each malformed request gets a fresh connection and must end in a close, with or without a
// refusal code. A valid handshake at the end shows that the listener survived them.
TEST_F(SocksListenerTest, MalformedRequestsCloseOrRefuse) {
  auto l = Open();
  // One byte more than the 255 that a one-byte length can express.
  std::string longName(256, 'a');
  struct Case {
    std::vector<uint8_t> bytes;
    std::string reply;  // what comes back before the close
  };
  // The expected replies contain zero bytes, so each string is given its length; without it the
  // text would stop at the first zero. The 12-byte ones are the 2-byte method choice 5, 0 followed
  // by a 10-byte refusal.
  const Case cases[] = {
      {{0x16, 3, 1, 0, 5}, ""},                               // a TLS hello on a plain port
      // Refusals carry their reply code: unknown command 7, unknown
      // address type 8, no acceptable method 0xFF.
      {{5, 1, 0, 5, 9, 0, 1, 1, 2, 3, 4, 0, 80}, std::string("\x05\x00\x05\x07\x00\x01\0\0\0\0\0\0", 12)},
      {{5, 1, 0, 5, 1, 0, 7, 1}, std::string("\x05\x00\x05\x08\x00\x01\0\0\0\0\0\0", 12)},
      {{5, 0}, std::string("\x05\xff", 2)},
      {{4, 2, 0, 80, 1, 2, 3, 4, 0}, ""},                     // SOCKS4 BIND
      {{'G', 'E', 'T', ' '}, ""},
  };
  for (const auto& k : cases) {
    auto c = Dial(l->Address());
    Send(c, k.bytes);
    (void)c->CloseWrite();
    std::string got = ReadAll(c);
    // Together the two checks mean equality: the reply must begin with the expected bytes and may
    // not be longer.
    EXPECT_EQ(got.substr(0, k.reply.size()), k.reply);
    EXPECT_LE(got.size(), k.reply.size());
  }
  // A 4a host name of 256 bytes: the reply goes out, then the close.
  auto c = Dial(l->Address());
  Send(c, Socks4Request(80, {0, 0, 0, 1}, "", longName));
  std::string got = ReadAll(c);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(uint8_t(got[1]), 90);
  // Counts over the whole test, so neither the table's cases nor the long host name, despite its
  // "granted" reply, led to a tunnel connection.
  EXPECT_EQ(tunnel->CountTCP(), 0u);
  // The listener still serves.
  auto ok = Dial(l->Address());
  ASSERT_TRUE(Handshake(ok, Target("127.0.0.1:" + std::to_string(server.port)), socks5::CmdConnect, NoUser()).ok());
  EXPECT_EQ(ReadAll(ok), "hi");
}

// The address is saved before closing, so that the connect at the end aims at the port that was
// served. A second Close must give the same result as the first.
TEST_F(SocksListenerTest, CloseEndsAccepting) {
  auto l = Open();
  std::string addr = l->Address();
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());
  auto ap = SocksAddr::Parse(addr);
  AddrPort to{ap->Ip(), ap->Port()};
  EXPECT_FALSE(RunSync(net::socket::TcpConn::Connect(to)).ok());
}

// Goes around Open, which would turn the expected error into an exception.
TEST_F(SocksListenerTest, RealityWithCertificateFails) {
  auth::AuthServer config;
  config.Listen = "127.0.0.1:0";
  config.Certificate = "c";
  config.PrivateKey = "k";
  config.RealityConfig.PrivateKey = "r";
  auto l = NewWithConfig(config, tunnel, {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "certificate is unavailable in reality");
}

// ---- UDP ----

struct UdpEcho {
  std::shared_ptr<net::socket::UdpConn> conn = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  uint16_t port = conn->LocalAddr()->GetAddrPort()->port;
  // The buffer is large enough for any UDP payload, so no datagram is cut. The loop ends when a
  // read fails, as it does once the destructor has closed the socket.
  static awaitable<void> Serve(std::shared_ptr<net::socket::UdpConn> c) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (!r.ok()) co_return;
      // The prefix tells a real echo from a request that was merely sent back. The text is also
      // copied out of the buffer before the next read overwrites it.
      std::string reply = "echo:" + Text(std::span<const uint8_t>(buf.data(), r->first));
      AddrPtr to = r->second;
      (void)co_await c->WriteTo(Bytes(reply), to);
    }
  }
  UdpEcho() { Spawn(Serve(conn), "udp echo"); }
  ~UdpEcho() { conn->Close(); }
};

// The deadline is fixed when the socket is made, so it covers all of a test's reads together, not
// each one separately.
std::shared_ptr<net::socket::UdpConn> ClientSocket() {
  auto c = *net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  (void)c->SetReadDeadline(Clock::now() + kWait);
  return c;
}

// Puts the SOCKS5 UDP header with the final target in front of the payload, then sends it to the
// proxy's loopback port, not to the target.
void SendDatagram(net::socket::UdpConn& c, uint16_t to, const socks5::Addr& target, std::string_view payload) {
  auto d = *socks5::EncodeUDPPacket(target, Bytes(payload));
  AddrPtr dst = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), to);
  ASSERT_TRUE(RunSync(c.WriteTo(d, dst)).ok());
}

// Errors come back as text in angle brackets, so a failed comparison prints the cause next to the
// expected payload.
std::string ReceivePayload(net::socket::UdpConn& c) {
  std::vector<uint8_t> buf(65535);
  auto r = RunSync(c.ReadFrom(buf));
  if (!r.ok()) return "<" + r.error().Message() + ">";
  auto p = socks5::DecodeUDPPacket(std::span<const uint8_t>(buf.data(), r->first));
  if (!p.ok()) return "<bad>";
  return Text(p->payload);
}

// Sends datagrams that must be dropped ahead of the valid one: one before the association, one
// from another socket and one marked as a fragment. The single tunnel record afterwards is the
// proof.
TEST_F(SocksListenerTest, UdpAssociateRelaysOnlyForItsClient) {
  UdpEcho echo;
  auto l = Open();
  uint16_t port = SocksAddr::Parse(l->Address())->Port();
  auto udp = NewUDP("127.0.0.1:" + std::to_string(port), tunnel, {});
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  auto client = ClientSocket();
  auto stranger = ClientSocket();
  auto target = Target("127.0.0.1:" + std::to_string(echo.port));

  // Before any association the port relays nothing.
  SendDatagram(*stranger, port, target, "early");
  auto control = Dial(l->Address());
  // The association is requested for this exact address and port, which leaves out the stranger on
  // the same host.
  auto clientAddr = socks5::AddrFromStdAddrPort(*client->LocalAddr()->GetAddrPort());
  auto bound = Handshake(control, clientAddr, socks5::CmdUDPAssociate, NoUser());
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  EXPECT_EQ(bound->Port(), port);
  EXPECT_EQ(bound->Host(), "127.0.0.1");

  SendDatagram(*stranger, port, target, "stranger");
  // A fragment and a bad header are dropped too.
  std::vector<uint8_t> frag = *socks5::EncodeUDPPacket(target, Bytes("frag"));
  // Byte 2 of the SOCKS5 UDP header is the fragment number; zero stands for a whole datagram.
  frag[2] = 1;
  AddrPtr dst = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  ASSERT_TRUE(RunSync(client->WriteTo(frag, dst)).ok());
  SendDatagram(*client, port, target, "ping");
  // The fragment left the same socket earlier, so had it been relayed, "echo:frag" would be
  // expected here first.
  EXPECT_EQ(ReceivePayload(*client), "echo:ping");
  auto ms = tunnel->WaitUDP(1);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Type, Type::SOCKS5);
  EXPECT_EQ(ms[0].NetWork, NetWork::UDP);
  EXPECT_EQ(ms[0].InName, "DEFAULT-SOCKS");
  EXPECT_EQ(ms[0].InPort, port);
  EXPECT_EQ(ms[0].DstPort, echo.port);

  // A domain target comes with its host.
  SendDatagram(*client, port, Target("localhost:" + std::to_string(echo.port)), "name");
  EXPECT_EQ(ReceivePayload(*client), "echo:name");
  EXPECT_EQ(tunnel->WaitUDP(2).at(1).Host, "localhost");

  // The association ends with its control connection.
  control->Close();
  // The listener notices the closed control connection in its own time, so this polls for up to
  // 1000 × 5 ms, about 5 seconds. The loop may also end by running out of tries, hence the check
  // repeated after it.
  for (int i = 0; i < 1000 && Associations::Default().Admits(port, *client->LocalAddr()->GetAddrPort()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Associations::Default().Admits(port, *client->LocalAddr()->GetAddrPort()));
  (*udp)->Close();
}

// No TCP listener is opened on this port, so there is no association to ask for and the client's
// datagram is relayed without a handshake.
TEST_F(SocksListenerTest, UdpWithoutTcpHalfServesAnySender) {
  UdpEcho echo;
  auto udp = NewUDP("127.0.0.1:0", tunnel, {adapter::inbound::WithInName("udp-only")});
  ASSERT_TRUE(udp.ok());
  uint16_t port = SocksAddr::Parse((*udp)->Address())->Port();
  auto client = ClientSocket();
  SendDatagram(*client, port, Target("127.0.0.1:" + std::to_string(echo.port)), "x");
  EXPECT_EQ(ReceivePayload(*client), "echo:x");
  EXPECT_EQ(tunnel->WaitUDP(1).at(0).InName, "udp-only");
  EXPECT_FALSE((*udp)->Close());
}

}  // namespace
}  // namespace krav::listener::socks

namespace krav::listener::socks {
namespace {

// Many clients at once while the configuration apply swaps the user list
// and the access lists underneath them.
TEST(SocksStress, ParallelClientsWhileSettingsChange) {
  // There is no fixture here, so the test opens the gate itself and must undo every global setting
  // at its end.
  adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0")});
  auto tunnel = std::make_shared<DirectTunnel>();
  HiServer server;
  auto l = New("127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l.ok());
  std::string address = (*l)->Address();
  auto target = Target("127.0.0.1:" + std::to_string(server.port));
  std::atomic<bool> stop{false};
  std::thread changer([&stop] {
    for (int i = 0; !stop.load(); ++i) {
      auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator({{"u", "p" + std::to_string(i % 2)}}));
      adapter::inbound::SetSkipAuthPrefixes({*IpPrefix::Parse(i % 2 ? "127.0.0.0/8" : "10.0.0.0/8")});
    }
  });
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto c = Dial(address);
        // Clients switch between p0 and p1 regardless of the changer, so a refusal is a normal
        // outcome and not counted as an error.
        std::optional<socks5::User> user = socks5::User{"u", "p" + std::to_string(i % 2)};
        auto r = RunSync(socks5::ClientHandshake(*c, target, socks5::CmdConnect, user));
        // Counts a client only when the handshake passed and the server's bytes arrived, which is
        // what makes the comparison with the tunnel's count meaningful.
        if (r.ok() && RunSync(testsupport::ReadAll(c)) == "hi") ++served;
        c->Close();
      }
    });
  }
  // The clients are joined before the flag is set, so the settings keep changing for as long as
  // any client is running.
  for (auto& c : clients) c.join();
  stop = true;
  changer.join();
  // Every client either passed or was refused; those that passed got through.
  EXPECT_EQ(tunnel->CountTCP(), size_t(served.load()));
  // Without this, a run in which every client was refused would satisfy the equality above with
  // zero on both sides.
  EXPECT_GT(served.load(), 0);
  auth::DefaultAuthStore()->SetAuthenticator(nullptr);
  adapter::inbound::SetSkipAuthPrefixes({});
  adapter::inbound::SetAllowedIPs({});
}

}  // namespace
}  // namespace krav::listener::socks
