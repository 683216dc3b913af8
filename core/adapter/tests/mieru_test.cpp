// The mieru adapter: the validation texts, the client configuration it
// builds, and streams and UDP flows through the project's own mieru server
// on loopback.
#include "adapter/outbound/mieru.hpp"
#include "adapter/parser.hpp"
#include "common/structure/value.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/files.hpp"
#include "testing/holding_server.hpp"
#include "testing/mux_server.hpp"
#include "testing/tcp.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/mieru/mieru.hpp"
#include "transport/mieru/udp_underlay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace krav::adapter::outbound {
namespace {

using namespace krav::testsupport;
namespace mieru = transport::mieru;

// The smallest option set that passes validation. Tests change single fields from here. The user
// and password must match the one user MieruServer knows, or the tests that pass data would be
// refused.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 2999;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "s3cret";
  return o;
}

TEST(MieruOptions, ValidationTexts) {
  struct Case {
    const char* name;
    // A plain function pointer: lambdas without captures convert to it, and one with a capture
    // would not compile.
    void (*edit)(MieruOption&);
    const char* error;  // "" when valid
  };
  // Port 0 counts as unset, so the range rows clear the port first; the "both" row keeps 2999 and
  // adds a range to get the conflict. Other ports outside 1 to 65535, -1 included, get the range
  // text instead. In the base64 rows the message quotes the pattern with escapes and gives the
  // offset of the first bad byte: in a"b the quote is at index 1.
  const Case cases[] = {
      {"valid", [](MieruOption&) {}, ""},
      {"no name", [](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {"no server", [](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {"no port", [](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {"both", [](MieruOption& o) { o.PortRange = "2000-2010"; }, "port and port-range cannot be set at the same time"},
      {"port range", [](MieruOption& o) { o.Port = 70000; }, "port must be between 1 and 65535"},
      {"negative port", [](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
      {"range ok", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-2010"; }, ""},
      {"range tail unread", [](MieruOption& o) { o.Port = 0; o.PortRange = "2000-2010xyz"; }, ""},
      {"range reversed", [](MieruOption& o) { o.Port = 0; o.PortRange = "2010-2000"; },
       "begin port must be less than or equal to end port"},
      {"range no digits", [](MieruOption& o) { o.Port = 0; o.PortRange = "a-b"; }, "invalid port-range format"},
      {"range begin", [](MieruOption& o) { o.Port = 0; o.PortRange = "0-10"; }, "begin port must be between 1 and 65535"},
      {"range end", [](MieruOption& o) { o.Port = 0; o.PortRange = "10-70000"; }, "end port must be between 1 and 65535"},
      {"lower-case transport", [](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {"udp transport", [](MieruOption& o) { o.Transport = "UDP"; }, ""},
      {"no user", [](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {"no password", [](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {"level", [](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_LOW"; }, ""},
      {"level without prefix", [](MieruOption& o) { o.Multiplexing = "LOW"; }, "invalid multiplexing level: LOW"},
      {"mode", [](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_NO_WAIT"; }, ""},
      {"bad mode", [](MieruOption& o) { o.HandshakeMode = "NO_WAIT"; }, "invalid handshake mode: NO_WAIT"},
      {"pattern", [](MieruOption& o) { o.TrafficPattern = "CAESBAgBEAE="; }, ""},
      {"pattern not base64", [](MieruOption& o) { o.TrafficPattern = "a\"b"; },
       "failed to decode traffic pattern \"a\\\"b\": illegal base64 data at input byte 1"},
      {"pattern empty after decoding", [](MieruOption& o) { o.TrafficPattern = "===="; },
       "failed to decode traffic pattern \"====\": illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one edit cannot leak into the next.
    MieruOption o = Valid();
    c.edit(o);
    // The same option goes through both ways in: the validator gives the bare text, and NewMieru
    // gives that text behind two prefixes, one for each layer it passed.
    Error e = validateMieruOption(o);
    EXPECT_EQ(e.Message(), c.error);
    auto made = NewMieru(o);
    // An empty string begins with its NUL, so this is false for the rows that expect success.
    if (*c.error) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().Message(),
                std::string("failed to build mieru client config: failed to validate mieru option: ") + c.error);
    } else {
      EXPECT_TRUE(made.ok()) << made.error().Message();
    }
  }
}

TEST(MieruOptions, AddressAndClientConfig) {
  MieruOption o = Valid();
  o.Port = 0;
  o.PortRange = "2000-2010";
  auto a = NewMieru(o);
  ASSERT_TRUE(a.ok());
  // With a range, the address shown uses the first port of it.
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:2000");
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_FALSE((*a)->SupportUDP());
  // UDP support follows the option, while UDP over TCP was reported above with the option still
  // off.
  o.UDP = true;
  EXPECT_TRUE((*NewMieru(o))->SupportUDP());

  // A server written as an IP address fills ServerIP; below, the same option with a host name
  // leaves ServerIP empty and fills ServerDomain.
  auto ip = buildMieruClientConfig(o);
  ASSERT_TRUE(ip.ok());
  ASSERT_TRUE(ip->ServerIP.has_value());
  EXPECT_EQ(ip->ServerIP->String(), "127.0.0.1");
  EXPECT_EQ(ip->Binding.PortRange, "2000-2010");
  EXPECT_TRUE(ip->BypassDialerDNS);
  // A level that was not given stays absent instead of turning into some default number.
  EXPECT_FALSE(ip->Multiplexing.has_value());
  o.Server = "mieru.example";
  o.Multiplexing = "MULTIPLEXING_HIGH";
  o.HandshakeMode = "HANDSHAKE_STANDARD";
  auto name = buildMieruClientConfig(o);
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(name->ServerIP.has_value());
  EXPECT_EQ(name->ServerDomain, "mieru.example");
  // The level and mode names become numbers in the client configuration: here 4 for the level and
  // 1 for the handshake mode.
  EXPECT_EQ(name->Multiplexing, 4);
  EXPECT_EQ(name->Handshake, 1);

  Metadata m;
  m.Host = "example.com";
  m.DstPort = 443;
  auto spec = metadataToMieruNetAddrSpec(m);
  EXPECT_EQ(spec.Network, "tcp");
  EXPECT_EQ(spec.Host, "example.com");
  // The host is cleared so that the destination address is what the spec has to carry.
  m.Host.clear();
  m.NetWork = NetWork::UDP;
  m.DstIP = IpAddr::V4(1, 2, 3, 4);
  spec = metadataToMieruNetAddrSpec(m);
  EXPECT_EQ(spec.Network, "udp");
  ASSERT_TRUE(spec.IP.has_value());
  EXPECT_EQ(spec.IP->String(), "1.2.3.4");
}

// The project's own server on a loopback port, for one user.
class MieruServer {
 public:
  // Opens a TCP listener and a UDP socket on ports of their own and spawns one coroutine for each,
  // both with the same configuration. A test picks port or udpPort to match its transport.
  MieruServer() : listener_(ListenLoopback()), accepted_(std::make_shared<std::atomic<int>>(0)) {
    port = listener_->Addr()->GetAddrPort()->port;
    auto cfg = std::make_shared<mieru::ServerConfig>();
    cfg->Users = {{"alice", "s3cret"}};
    auto h = DirectMuxHandler();
    cfg->DialTCP = h.DialTCP;
    cfg->ListenUDP = h.ListenUDP;
    // The coroutines are static and get shared pointers, not this: they are not waited for, so
    // they may still be running when the server object is gone.
    Spawn(loop(listener_, cfg, accepted_), "mieru server");
    // Port 0 lets the system choose a free port, which is read back from the bound socket below.
    AddrPort any{IpAddr::V4(127, 0, 0, 1), 0};
    auto u = net::socket::UdpConn::Listen(any);
    // A constructor has no result to return, so a failed bind is thrown and the test framework
    // reports it as a failure.
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    udp_ = *u;
    udpPort = udp_->LocalAddr()->GetAddrPort()->port;
    Spawn(servePackets(udp_, cfg), "mieru udp server");
  }
  // Closing the sockets is what ends the spawned coroutines: the accept loop returns at its first
  // failed Accept. The destructor does not wait for that.
  ~MieruServer() {
    (void)listener_->Close();
    (void)udp_->Close();
  }
  uint16_t udpPort = 0;
  // Counts TCP connections; the packet side has no counter.
  int Accepted() const { return accepted_->load(); }
  uint16_t port = 0;

 private:
  static awaitable<void> loop(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<mieru::ServerConfig> cfg,
                              std::shared_ptr<std::atomic<int>> accepted) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      accepted->fetch_add(1);
      std::shared_ptr<const mieru::ServerConfig> shared = cfg;
      // Each connection runs in its own coroutine, so a long stream does not hold up the next
      // Accept.
      Spawn(serve(*c, shared), "mieru conn");
    }
  }
  // This wrapper and the next one drop the result, because Spawn is given coroutines that return
  // nothing. A client the server refuses is therefore seen only on the client's side.
  static awaitable<void> servePackets(DatagramConnPtr u, std::shared_ptr<const mieru::ServerConfig> cfg) {
    (void)co_await mieru::ServePackets(u, cfg);
  }
  static awaitable<void> serve(StreamConnPtr c, std::shared_ptr<const mieru::ServerConfig> cfg) {
    (void)co_await mieru::ServeConn(c, cfg);
  }
  std::shared_ptr<net::socket::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_;
  DatagramConnPtr udp_;
};

// Dials through the adapter, sends the text, reads back exactly as many bytes and returns them, or
// the first error met. The arguments are taken by value so that they live in the coroutine's frame
// until it ends, and callers can pass temporaries.
awaitable<Result<std::string>> DialAndEcho(std::shared_ptr<ProxyAdapter> a, Metadata m, std::string text) {
  // This limit covers the dial alone; the reads get a deadline of their own on the connection.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto c = co_await a->DialContext(ctx, m);
  // Cancelled as soon as the dial returns, which also checks that an established stream does not
  // depend on the context it was dialled with.
  cancel(Error());
  if (!c.ok()) co_return c.error();
  ConnPtr conn = *c;
  (void)conn->SetReadDeadline(Clock::now() + kWait);
  // The whole text is written before the first read. With a large text the echo is already coming
  // back during the write, so a path that stalls when both directions are busy would show here.
  if (auto w = co_await conn->Write(Bytes(text)); !w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  // A stream that ends early is an error, not a short result. The status is looked at after Close,
  // so the connection is closed on either outcome.
  auto st = co_await net::ReadFull(*conn, b);
  (void)conn->Close();
  if (!st.ok()) co_return st.error();
  co_return Text(b);
}

// Only an address is set and no host name, so there is nothing to resolve for the target.
Metadata Loopback(uint16_t port, NetWork n = NetWork::TCP) {
  Metadata m;
  m.NetWork = n;
  m.DstIP = IpAddr::V4(127, 0, 0, 1);
  m.DstPort = port;
  return m;
}

// The parameter is the transport as the option spells it. It also serves as the test's name
// suffix, so it has to stay plain letters and digits.
class MieruUnderlay : public ::testing::TestWithParam<const char*> {};

TEST_P(MieruUnderlay, StreamsAndDatagramsThroughTheServer) {
  TcpEcho tcp;
  UdpEcho udp;
  MieruServer server;
  MieruOption o = Valid();
  o.Transport = GetParam();
  // The server listens for the two transports on different ports, so the port has to follow the
  // transport.
  o.Port = o.Transport == "TCP" ? server.port : server.udpPort;
  o.UDP = true;
  auto a = NewMieru(o);
  ASSERT_TRUE(a.ok());
  // Building the adapter leaves the client stopped; the first dial starts it, as the check after
  // the echo shows.
  EXPECT_FALSE((*a)->ClientRunning());

  std::string big = RandomBytes(1 << 20, 5);
  auto s = Await(DialAndEcho(*a, Loopback(tcp.port), big));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB.
  EXPECT_TRUE(*s == big);
  EXPECT_TRUE((*a)->ClientRunning());

  auto pc = Await((*a)->ListenPacketContext(Context::Background(), Loopback(udp.port, NetWork::UDP)));
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  (void)(*pc)->SetReadDeadline(Clock::now() + kWait);
  // A packet connection takes the target with each write and gives the sender with each read. The
  // echo must come back under the address it was sent to.
  auto to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), udp.port);
  ASSERT_TRUE(Await((*pc)->WriteTo(Bytes("over mieru"), to)).ok());
  std::vector<uint8_t> b(64);
  auto r = Await((*pc)->ReadFrom(b));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Text({b.data(), r->first}), "over mieru");
  EXPECT_EQ(r->second->String(), to->String());
  (void)(*pc)->Close();

  // Close stops the client; the next dial starts it again.
  EXPECT_TRUE((*a)->Close().ok());
  EXPECT_FALSE((*a)->ClientRunning());
  // The same adapter object is used again, so this shows that Close leaves it usable rather than
  // finished.
  auto again = Await(DialAndEcho(*a, Loopback(tcp.port), "again"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE((*a)->ClientRunning());
}

INSTANTIATE_TEST_SUITE_P(Underlays, MieruUnderlay, ::testing::Values("TCP", "UDP"),
                         [](const auto& info) { return std::string(info.param); });

// A server given by name is resolved by the adapter, not by the dialer.
TEST(MieruServe, ServerByName) {
  TcpEcho tcp;
  MieruServer server;
  MieruOption o = Valid();
  o.Server = "localhost";
  o.Port = server.port;
  o.Basic.IPVersion = DNSPrefer::IPv4Only;
  auto r = Await(DialAndEcho(*NewMieru(o), Loopback(tcp.port), "by name"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "by name");
}

// One round has a known user with a wrong password, the other an unknown user with a password that
// is right for somebody else. Both have to fail with the same kind of message.
TEST(MieruServe, WrongLoginIsRefused) {
  TcpEcho tcp;
  MieruServer server;
  for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"bob", "s3cret"}}) {
    MieruOption o = Valid();
    o.Port = server.port;
    o.UserName = user;
    o.Password = password;
    auto r = Await(DialAndEcho(*NewMieru(o), Loopback(tcp.port), "x"));
    ASSERT_FALSE(r.ok());
    // The port in the message is the echo server's, so the error names the target the caller asked
    // for and not the proxy server in between.
    EXPECT_NE(r.error().Message().find("dial to 127.0.0.1:" + std::to_string(tcp.port) + " failed: "),
              std::string::npos)
        << r.error().Message();
  }
}

// The server reads nothing past the first header of a client no user's key
// opens: it closes at once.
TEST(MieruServe, ServerStopsReadingAtAnUnknownKey) {
  auto pair = MakeTcpPair();
  auto cfg = std::make_shared<mieru::ServerConfig>();
  cfg->Users = {{"alice", "s3cret"}};
  // ServeConn is started directly instead of through MieruServer, whose wrapper would drop the
  // error this test wants to see.
  auto served = Start(mieru::ServeConn(pair.server, cfg));
  // One nonce and one sealed header are just what the server needs to try its users' keys. The 100
  // bytes after them are there to be left unread.
  std::vector<uint8_t> junk(mieru::kNonceSize + mieru::kSealedHeaderSize + 100, 0x41);
  ASSERT_TRUE(Await(pair.client->Write(junk)).ok());
  // The client's end stays open and sends nothing more, so the server can return only by its own
  // decision, not because the stream ended.
  auto st = Get(served);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "mieru: no user matches the connection");
}

// The error must be of the timeout kind, so that callers can tell a server that stays silent from
// one that refuses them.
TEST(MieruServe, StalledServerEndsTheDialAtItsDeadline) {
  HoldingServer silent;
  MieruOption o = Valid();
  o.Port = silent.Port();
  auto a = NewMieru(o);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = Await((*a)->DialContext(ctx, Loopback(9)));
  cancel(Error());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
}

// Two separate refusals: bytes of the right size that were not sealed with the key fail
// authentication, and 3 bytes are turned away for their length.
TEST(MieruServe, SegmentHeadersAreBounded) {
  auto key = mieru::UserKey("alice", "s3cret");
  std::array<uint8_t, mieru::kNonceSize> nonce{};
  std::vector<uint8_t> junk(mieru::kSealedHeaderSize, 0);
  EXPECT_EQ(mieru::OpenHeader(key, nonce, junk).error().Message(), "mieru: segment fails authentication");
  EXPECT_EQ(mieru::OpenHeader(key, nonce, std::span<const uint8_t>(junk.data(), 3)).error().Message(),
            "mieru: short segment header");
}

// Text that is not a JSON object gives an empty map, so a slip in a test's entry shows up as a
// parser error. The map pointer is followed only after IsMap has said yes.
structure::Map ParsedMap(std::string_view jsonText) {
  auto v = structure::ParseJSON(jsonText);
  return v.ok() && v->IsMap() ? *v->IfMap() : structure::Map();
}

TEST(MieruParser, RowMakesTheAdapter) {
  auto ok = ParseProxy(ParsedMap(R"({"name":"m","type":"mieru","server":"127.0.0.1","port-range":"2000-2010",
                                "transport":"TCP","username":"u","password":"p"})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Type(), AdapterType::Mieru);
  // The lower-case transport shows that the parser leaves the value as written and passes the
  // adapter's validation text on unchanged.
  auto bad = ParseProxy(ParsedMap(R"({"name":"m","type":"mieru","server":"127.0.0.1","port":1,
                                 "transport":"tcp","username":"u","password":"p"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "failed to build mieru client config: failed to validate mieru option: transport must be TCP or UDP");
}

}  // namespace
}  // namespace krav::adapter::outbound
