/*
 * Checks the way from a listening socket to the Metadata that describes a connection or packet.
 * Raw SOCKS addresses and CONNECT host strings become a destination, socket ends become source and
 * inbound addresses, and additions are applied to the same Metadata. The access tests set
 * process-wide prefix lists and ask whether a client address matches them; their fixture empties
 * the lists afterwards. The listening tests open real sockets on loopback and on file system
 * paths, and look at the resulting addresses, socket options and file modes.
 */
#include "adapter/inbound/inbound.hpp"

#include "common/packet.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krav::adapter::inbound {
namespace {

using testsupport::Get;
using testsupport::Start;

// Encodes a name in the SOCKS5 address form: type 3, one length byte, the name, then the port with
// its high byte first, so 443 ends in 0x01 0xbb. The length has a single byte, so a name can have
// at most 255 characters. The name is copied as it is, which lets tests put in characters that no
// host name may have.
std::vector<uint8_t> DomainAddr(std::string_view name, uint16_t port) {
  std::vector<uint8_t> a{3, uint8_t(name.size())};
  a.insert(a.end(), name.begin(), name.end());
  a.push_back(uint8_t(port >> 8));
  a.push_back(uint8_t(port));
  return a;
}

// The text must be a valid IP address, since the parse result is dereferenced without a check; the
// same goes for the prefixes given to P.
AddrPtr Tcp(std::string_view ip, uint16_t port) { return std::make_shared<TcpAddr>(*IpAddr::Parse(ip), port); }

Prefixes P(std::initializer_list<const char*> list) {
  Prefixes out;
  for (const char* p : list) out.push_back(*IpPrefix::Parse(p));
  return out;
}

// Restores the process-wide lists after each test.
class AccessLists : public ::testing::Test {
 protected:
  // Runs after failed assertions as well, so one test's lists can't decide the outcome of the
  // next. SkipAuth relies on starting with an empty list.
  void TearDown() override {
    SetAllowedIPs({});
    SetDisAllowedIPs({});
    SetSkipAuthPrefixes({});
  }
};

TEST(InboundAdditions, LaterAdditionWins) {
  Metadata m;
  // Additions run in list order on the same Metadata: "A" is written first and then replaced by
  // "B", and the placeholder between them changes nothing.
  ApplyAdditions(m, {WithSpecialProxy("A"), Placeholder(), WithSpecialProxy("B"), WithInName("in"),
                     WithInUser("u"), WithSpecialRules("sub")});
  EXPECT_EQ(m.SpecialProxy, "B");
  EXPECT_EQ(m.InName, "in");
  EXPECT_EQ(m.InUser, "u");
  EXPECT_EQ(m.SpecialRules, "sub");
}

TEST(InboundAdditions, AddressAdditions) {
  Metadata m;
  ApplyAdditions(m, {WithSrcAddr(Tcp("::ffff:10.0.0.2", 1234)), WithInAddr(Tcp("127.0.0.1", 7890)),
                     WithDstAddr(std::make_shared<SocksAddr>(SocksAddr::FromHost("example.com", 443)))});
  EXPECT_EQ(m.SrcIP, IpAddr::V4(10, 0, 0, 2));
  EXPECT_EQ(m.SrcPort, 1234);
  EXPECT_EQ(m.InIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(m.InPort, 7890);
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  // An address that does not parse changes nothing.
  Metadata n;
  // An addition is a callable applied to a Metadata, so it can be tried here without
  // ApplyAdditions.
  WithSrcAddr(nullptr)(n);
  EXPECT_FALSE(n.SrcIP.IsValid());
}

TEST(InboundTarget, SocksAddresses) {
  struct Case {
    std::vector<uint8_t> addr;
    bool ok;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  std::vector<uint8_t> mapped{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2, 0, 53};
  std::vector<uint8_t> v6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb};
  // In the first row 0x1f 0x90 is port 8080. The first four refused rows are an IPv4 address cut
  // short, a name that claims 10 bytes but has one, an unknown type 9 and no bytes at all. The
  // name with a NUL inside is given an explicit length of 18, since a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {{1, 1, 2, 3, 4, 0x1f, 0x90}, true, "", "1.2.3.4", 8080},
      {DomainAddr("example.com..", 443), true, "example.com", "", 443},
      {mapped, true, "", "10.0.0.2", 53},
      {v6, true, "", "2001:db8::1", 443},
      {{1, 1, 2, 3}, false, "", "", 0},
      {{3, 10, 'a'}, false, "", "", 0},
      {{9, 1, 2, 3, 4, 0, 80}, false, "", "", 0},
      {{}, false, "", "", 0},
      // One form for the rules: letters lower-cased; names no host can
      // have (a resolver would cut at the NUL) set no destination.
      {DomainAddr("LocalHost", 80), true, "localhost", "", 80},
      {DomainAddr("Example.COM.", 443), true, "example.com", "", 443},
      {DomainAddr(std::string("localhost\0.ok.test", 18), 80), false, "", "", 0},
      {DomainAddr("a b.test", 80), false, "", "", 0},
      {DomainAddr("", 80), false, "", "", 0},
  };
  // A destination is either a name in Host or an address in DstIP, not both. Refused rows expect
  // neither and port 0, so a failed parse must not leave half a destination behind.
  for (const auto& c : cases) {
    Metadata m;
    EXPECT_EQ(SetDestinationFromSocksAddr(m, c.addr), c.ok);
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip);
    EXPECT_EQ(m.DstPort, c.port);
  }
}

TEST(InboundTarget, ConnectHosts) {
  struct Case {
    const char* in;
    std::string host;
    std::string ip;
    uint16_t port;
  };
  // A missing or empty port means 80, brackets around an IPv6 address are removed, and names lose
  // their trailing dot and capitals. A host with a percent escape or a control character sets
  // nothing, not even the port that follows it.
  const Case cases[] = {
      {"[2001:db8::1]:443", "", "2001:db8::1", 443},
      {"example.com", "example.com", "", 80},
      {"example.com.:443", "example.com", "", 443},
      {"example.com:", "example.com", "", 80},
      {"1.2.3.4:8443", "", "1.2.3.4", 8443},
      {"[::1]", "", "::1", 80},
      {"LocalHost:8080", "localhost", "", 8080},
      {"EXAMPLE.com.:443", "example.com", "", 443},
      {"%00:80", "", "", 0},
      {"a\x01b:80", "", "", 0},
  };
  for (const auto& c : cases) {
    Metadata m;
    SetDestinationFromConnectHost(m, c.in);
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }
}

TEST(InboundBuilders, SocketHTTPAndHTTPS) {
  auto pair = testsupport::MakeTcpPair();
  auto target = DomainAddr("example.com", 443);
  // The builder is given the accepted end of the pair, so the source is the client's local port
  // and the inbound port is the one the server end is bound to.
  Metadata s = NewSocket(target, *pair.server, Type::SOCKS5, {WithInName("x")});
  EXPECT_EQ(s.NetWork, NetWork::TCP);
  EXPECT_EQ(s.Type, Type::SOCKS5);
  EXPECT_EQ(s.Host, "example.com");
  EXPECT_EQ(s.SrcIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(s.SrcPort, pair.client->LocalAddr()->GetAddrPort()->port);
  EXPECT_EQ(s.InPort, pair.server->LocalAddr()->GetAddrPort()->port);
  EXPECT_EQ(s.InName, "x");
  // A SOCKS connection keeps no raw addresses, whereas the HTTP builder below keeps both ends of
  // the connection.
  EXPECT_FALSE(s.RawSrcAddr);
  EXPECT_FALSE(s.RawDstAddr);

  Metadata h = NewHTTP(target, *pair.server, {});
  EXPECT_EQ(h.Type, Type::HTTP);
  EXPECT_EQ(h.RawSrcAddr, pair.server->RemoteAddr());
  EXPECT_EQ(h.RawDstAddr, pair.server->LocalAddr());

  // The HTTPS builder takes the CONNECT host as text rather than an encoded SOCKS address.
  Metadata t = NewHTTPS("[2001:db8::1]:443", *pair.server, {});
  EXPECT_EQ(t.Type, Type::HTTPS);
  EXPECT_EQ(t.DstIP.String(), "2001:db8::1");
  EXPECT_EQ(t.DstPort, 443);
  EXPECT_EQ(t.SrcIP, IpAddr::V4(127, 0, 0, 1));
  pair.client->Close();
  pair.server->Close();
}

class FakePacket : public UDPPacket {
 public:
  std::span<const uint8_t> Data() const override { return {}; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t>, AddrPtr) override { co_return size_t(0); }
  void Drop() override {}
  AddrPtr LocalAddr() const override { return std::make_shared<UdpAddr>(IpAddr::V4(10, 1, 1, 1), 5353); }
};
// Adds the optional interface for the arrival address. NewPacket receives it as an ordinary packet
// and still has to find that interface to fill in the inbound port.
class FakePacketInAddr final : public FakePacket, public UDPPacketInAddr {
 public:
  AddrPtr InAddr() const override { return std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 7891); }
};

TEST(InboundBuilders, Packet) {
  std::vector<uint8_t> target{1, 8, 8, 8, 8, 0, 53};
  FakePacket plain;
  Metadata m = NewPacket(target, plain, Type::SOCKS5, {});
  EXPECT_EQ(m.NetWork, NetWork::UDP);
  EXPECT_EQ(m.SrcIP, IpAddr::V4(10, 1, 1, 1));
  EXPECT_EQ(m.SrcPort, 5353);
  // Without the arrival interface the inbound address stays unset instead of being guessed from
  // the sender.
  EXPECT_FALSE(m.InIP.IsValid());
  EXPECT_EQ(m.InPort, 0);
  ASSERT_TRUE(m.RawDstAddr);
  EXPECT_EQ(m.RawDstAddr->String(), "8.8.8.8:53");
  EXPECT_EQ(m.RawSrcAddr->String(), "10.1.1.1:5353");

  FakePacketInAddr withIn;
  Metadata n = NewPacket(DomainAddr("example.com", 53), withIn, Type::SOCKS5, {});
  EXPECT_EQ(n.InPort, 7891);
  EXPECT_FALSE(n.RawDstAddr);  // no UDP address for a name
}

TEST_F(AccessLists, Admission) {
  struct Case {
    Prefixes allowed, disallowed;
    AddrPtr client;
    bool admitted;
  };
  auto any = P({"0.0.0.0/0", "::/0"});
  // A link-local address with a zone must still match fe80::/10, although the prefix has no zone.
  auto zoned = std::make_shared<TcpAddr>(IpAddr::Parse("fe80::1%eth0").value(), 1);
  const Case cases[] = {
      {any, P({"192.168.1.0/24"}), Tcp("192.168.1.5", 1), false},
      {any, {}, Tcp("192.168.1.5", 1), true},
      {any, P({"10.0.0.0/8"}), Tcp("::ffff:10.0.0.2", 1), false},
      {P({"10.0.0.0/8"}), {}, Tcp("::ffff:10.0.0.2", 1), true},
      {P({"fe80::/10"}), {}, zoned, true},
      {P({"192.168.0.0/16"}), {}, Tcp("127.0.0.1", 1), false},
      {{}, {}, Tcp("127.0.0.1", 1), false},
      {any, {}, nullptr, false},
  };
  for (const auto& c : cases) {
    // Both lists are set for each row, because they are process-wide and would otherwise carry
    // over from the row before.
    SetAllowedIPs(c.allowed);
    SetDisAllowedIPs(c.disallowed);
    // The function returns true for a client that may connect, whatever its name suggests; callers
    // must not negate it.
    EXPECT_EQ(IsRemoteAddrDisAllowed(c.client), c.admitted) << (c.client ? c.client->String() : "null");
  }
}

TEST_F(AccessLists, SkipAuth) {
  // With no prefixes set, even loopback has to authenticate.
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("127.0.0.1", 1)));
  SetSkipAuthPrefixes(P({"127.0.0.0/8"}));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("127.0.0.1", 1)));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("::ffff:127.0.0.9", 1)));
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("10.0.0.1", 1)));
  EXPECT_FALSE(SkipAuthRemoteAddr(nullptr));
}

TEST(InboundListen, NormalizeAddress) {
  struct Case {
    const char* network;
    const char* in;
    const char* out;  // null: fails
  };
  const Case cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"}, {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp6", "localhost:1", "[::1]:1"},          {"udp", "localhost:1", "127.0.0.1:1"},
      {"tcp", ":7890", ":7890"},                   {"tcp", "7890", "7890"},
      {"unix", "example.com:1", "example.com:1"},  {"tcp", "example.com:7890", nullptr},
      {"tcp", "[::1]:80", "[::1]:80"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeListenAddress(c.network, c.in);
    if (!c.out) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), std::string("invalid network address: ") + c.in);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(InboundListen, ListenResolvesLocalhostOnly) {
  // Port 0 lets the kernel pick a free port, which is then read back from the listener.
  auto l = Listen("tcp", "localhost:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Addr()->GetAddrPort()->addr, IpAddr::V4(127, 0, 0, 1));
  // An accepted connection works as any other.
  uint16_t port = (*l)->Addr()->GetAddrPort()->port;
  // The accept is started first and left running, because the connect below blocks this thread
  // until it completes.
  auto accept = Start((*l)->Accept());
  AddrPort to{IpAddr::V4(127, 0, 0, 1), port};
  auto c = RunSync(net::socket::TcpConn::Connect(to));
  ASSERT_TRUE(c.ok());
  auto s = Get(accept);
  ASSERT_TRUE(s.ok());
  (*s)->Close();
  (*c)->Close();
  (*l)->Close();

  auto v6 = Listen("tcp6", "localhost:0");
  // IPv6 may be switched off on the machine, so a failure to listen there is not an error of the
  // test.
  if (v6.ok()) {
    EXPECT_EQ((*v6)->Addr()->GetAddrPort()->addr.String(), "::1");
    (*v6)->Close();
  }
  auto bad = Listen("tcp", "example.com:0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid network address: example.com:0");
  EXPECT_FALSE(ListenPacket("udp", "example.com:0").ok());
}

TEST(InboundListen, SwitchesAndOptionsStillListen) {
  EXPECT_FALSE(Tfo());
  // Both switches are process-wide and are turned off again below, since later listeners would
  // pick them up.
  SetTfo(true);
  SetMPTCP(true);
  EXPECT_TRUE(Tfo());
  EXPECT_TRUE(MPTCP());
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  (*l)->Close();
  SetTfo(false);
  SetMPTCP(false);
  EXPECT_FALSE(Tfo());
  EXPECT_FALSE(MPTCP());

  auto any = Listen("tcp", ":0");
  ASSERT_TRUE(any.ok()) << any.error().Message();
  (*any)->Close();
  auto pc = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  (*pc)->Close();
}

// An accepted connection makes no option or address call of its own: its
// ends come from the listener and the accept, TCP_NODELAY and the keep-alive
// settings from the listening socket. Bound to one address and to every
// address (whose connections ask the kernel for their local end).
TEST(InboundListen, AcceptedConnectionsGetEndsAndOptions) {
  for (const char* address : {"127.0.0.1:0", "0.0.0.0:0"}) {
    SCOPED_TRACE(address);
    auto l = Listen("tcp4", address);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    uint16_t port = (*l)->Addr()->GetAddrPort()->port;
    auto accept = Start((*l)->Accept());
    auto c = RunSync(net::socket::TcpConn::Connect(AddrPort{IpAddr::V4(127, 0, 0, 1), port}));
    ASSERT_TRUE(c.ok());
    auto s = Get(accept);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->LocalAddr()->String(), fmt::format("127.0.0.1:{}", port));
    EXPECT_EQ((*s)->RemoteAddr()->String(), (*c)->LocalAddr()->String());
    EXPECT_EQ((*s)->RemoteAddr()->Network(), "tcp");
    // The options are read from the accepted socket's own descriptor, which only the concrete type
    // gives access to.
    auto* tcp = dynamic_cast<net::socket::TcpConn*>(s->get());
    ASSERT_NE(tcp, nullptr);
    auto option = [fd = tcp->NativeHandle()](int level, int name) {
      // Starts at -1 so that a failed call can't pass for an option that is off or on.
      int v = -1;
      socklen_t len = sizeof v;
      EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
      return v;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    // The default listen settings keep connections alive.
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    (*s)->Close();
    (*c)->Close();
    (*l)->Close();
  }
}

// Unix sockets are owner-only; a pipe name is a socket at its fixed path,
// and a plain file at that path is never removed.
TEST(InboundListen, UnixSocketsAndPipesAreOwnerOnly) {
  // The process id keeps simultaneous runs apart. The space and the slash are there on purpose:
  // neither may reach the file name as it stands, as the slash would add a directory level.
  const std::string name = "\\\\.\\pipe\\krav test/" + std::to_string(::getpid());
  const std::string path = NamedPipePath(name);
  EXPECT_EQ(path.find("/krav test"), std::string::npos) << path;
  auto pipe = ListenNamedPipe(name);
  ASSERT_TRUE(pipe.ok()) << pipe.error().Message();
  struct stat st {};
  // lstat does not follow links, so this looks at the entry at the path itself.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Listening again on the same name replaces the stale socket.
  (*pipe)->Close();
  auto again = ListenNamedPipe(name);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)->Close();
  ::unlink(path.c_str());
  { std::ofstream(path) << "keep"; }
  // Both calls must refuse while a regular file is in the way, and the access check then shows
  // that neither removed it.
  EXPECT_FALSE(ListenNamedPipe(name).ok());
  EXPECT_FALSE(RemoveStaleSocket(path).ok());
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
  ::unlink(path.c_str());

  testsupport::TempDir dir("krav-unix");
  const std::string sock = (dir.path() / "api.sock").string();
  auto unix = ListenContext(Context::Background(), "unix", sock);
  ASSERT_TRUE(unix.ok()) << unix.error().Message();
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A unix listener reports its file path as its address.
  EXPECT_EQ((*unix)->Addr()->String(), sock);
  (*unix)->Close();
}

}  // namespace
}  // namespace krav::adapter::inbound
