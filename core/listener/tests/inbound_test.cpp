// The typed listeners of the listeners list and the port forwards: entries
// decode into listeners that open their ports in order, compare by their
// settings, close what they opened when a later address fails, and the two
// patches keep what did not change.
#include "listener/inbound/inbound.hpp"
#include "listener/listener.hpp"
#include "listener/parse.hpp"

#include "adapter/inbound/access.hpp"
#include "common/structure/yaml.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/echo.hpp"
#include "testing/http_server.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace krav::listener {
namespace {

using testsupport::Await;
using testsupport::LogCapture;

// Throws instead of using ASSERT, which cannot be used in a function that returns a value; gtest
// reports the exception with the entry's text as a failure of the running test. The listener it
// returns has opened nothing yet: that takes a call to Listen.
InboundListenerPtr MustParse(const std::string& yaml) {
  auto doc = structure::ReadYAML(yaml);
  if (!doc.ok() || !doc->IfMap()) throw std::runtime_error("bad yaml: " + yaml);
  auto l = ParseListener(*doc->IfMap());
  if (!l.ok()) throw std::runtime_error(yaml + ": " + l.error().Message());
  return *l;
}

uint16_t FreePort() { return testsupport::FreeLoopbackPort(); }

// Two neighbouring free ports (bounded search): the test's port block hands
// its ports out in turn.
uint16_t FreePair() {
  // Each round takes a port and expects the next one handed out to be its neighbour; if not, both
  // are dropped and a new pair is tried. The sum p + 1 is an int, so 65535 does not wrap round to
  // match port 0.
  for (int i = 0; i < 50; ++i) {
    uint16_t p = FreePort();
    if (FreePort() == p + 1) return p;
  }
  throw std::runtime_error("no two neighbouring free ports");
}

AddrPort Loop(uint16_t port) { return AddrPort{IpAddr::V4(127, 0, 0, 1), port}; }

// True once the system has completed the TCP handshake. That shows an open port, not that the
// listener will serve this client.
bool Connects(uint16_t port) {
  auto c = Await(net::socket::TcpConn::Connect(Loop(port)));
  if (!c.ok()) return false;
  (*c)->Close();
  return true;
}

// Reads until as many bytes are back as were sent, because TCP may deliver the echo in pieces. An
// error or a close ends the loop early and returns what has arrived, so a refused client yields an
// empty string. The message is taken by value, which keeps it alive in the coroutine while it is
// suspended.
awaitable<std::string> RoundTrip(StreamConnPtr c, std::string msg) {
  auto w = co_await c->Write(testsupport::Bytes(msg));
  if (!w.ok()) co_return "";
  std::string got;
  std::vector<uint8_t> b(256);
  while (got.size() < msg.size()) {
    auto n = co_await c->Read(b);
    if (!n.ok()) break;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  co_return got;
}

// Sends one datagram from a fresh socket and waits for one reply. UDP does not report a loss, so
// the read has a deadline, and a missing reply becomes an empty string instead of a hanging test.
awaitable<std::string> UdpRoundTrip(uint16_t port, std::string msg) {
  auto s = net::socket::UdpConn::Listen(Loop(0));
  if (!s.ok()) co_return "";
  auto sock = *s;
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), port);
  (void)co_await sock->WriteTo(testsupport::Bytes(msg), to);
  (void)sock->SetReadDeadline(Clock::now() + testsupport::kWait);
  std::vector<uint8_t> b(2048);
  auto r = co_await sock->ReadFrom(b);
  sock->Close();
  if (!r.ok()) co_return "";
  co_return std::string(reinterpret_cast<const char*>(b.data()), r->first);
}

// The lan switch, the address lists and the patched listeners belong to the process, not to one
// test. SetUp therefore puts the first two into a known state, and TearDown patches with empty
// lists to close what the patches opened. A listener that a test opens itself through Listen is
// not among those.
class Inbound : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAllowLan(false);
    // The two /0 prefixes cover every IPv4 and IPv6 address, so in these tests the outcome depends
    // on the lan switch and the disallowed list.
    adapter::inbound::SetAllowedIPs({*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")});
    adapter::inbound::SetDisAllowedIPs({});
  }
  void TearDown() override {
    PatchInboundListeners({}, tunnel, true);
    PatchTunnel({}, tunnel);
  }
  // gtest builds a new fixture object for each test, so connections recorded in one test do not
  // show up in the next.
  std::shared_ptr<testsupport::DirectTunnel> tunnel = std::make_shared<testsupport::DirectTunnel>();
};

TEST_F(Inbound, AddressListsFollowListenAndPorts) {
  // raw is the address list as the settings give it, before anything is opened, which is why a
  // port of 0 still appears as 0.
  struct Case {
    std::string entry;
    std::string raw;
  } cases[] = {
      {"{name: a, type: http, port: 7890}", "0.0.0.0:7890"},
      {"{name: a, type: socks, listen: '::', port: 7890-7891}", "[::]:7890,[::]:7891"},
      {"{name: a, type: mixed, listen: 127.0.0.1, port: '7890/7892-7893'}",
       "127.0.0.1:7890,127.0.0.1:7892,127.0.0.1:7893"},
      {"{name: a, type: redir}", "0.0.0.0:0"},
      {"{name: a, type: tproxy, port: '*'}", "0.0.0.0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParse(c.entry)->RawAddress(), c.raw) << c.entry;
}

TEST_F(Inbound, SettingsCompareByEveryKey) {
  // equal is what decides in a patch whether a running listener is kept or restarted, so a wrong
  // value means either a needless restart or a change that goes unnoticed.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"{name: a, type: http, port: 1}", "{name: a, type: http, port: '1'}", true},
      {"{name: a, type: http, port: 1}", "{name: a, type: http, port: 1, rule: r}", false},
      {"{name: a, type: http, port: 1}", "{name: a, type: http, port: 1, proxy: DIRECT}", false},
      {"{name: a, type: http, port: 1}", "{name: a, type: http, port: 1, users: []}", false},
      {"{name: a, type: socks, users: [{username: u, password: p}, {username: v, password: q}]}",
       "{name: a, type: socks, users: [{username: v, password: q}, {username: u, password: p}]}", false},
      {"{name: a, type: socks, port: 1}", "{name: a, type: socks, port: 1, udp: false}", false},
      {"{name: a, type: socks, port: 1}", "{name: a, type: mixed, port: 1}", true},
      {"{name: a, type: http, port: 1}", "{name: a, type: redir, port: 1}", false},
      {"{name: a, type: tunnel, network: [tcp], target: 'x:1'}", "{name: a, type: tunnel, network: [tcp, udp], target: 'x:1'}",
       false},
      {"{name: a, type: anytls, users: {u: p, v: q}, certificate: '', private-key: ''}",
       "{name: a, type: anytls, users: {v: q, u: p}, certificate: '', private-key: ''}", true},
      {"{name: a, type: trojan, users: [{username: u, password: p}, {username: v, password: q}]}",
       "{name: a, type: trojan, users: [{username: v, password: q}, {username: u, password: p}]}", false},
      {"{name: a, type: trojan, users: []}", "{name: a, type: trojan, users: [], allow-private-destinations: true}",
       false},
      {"{name: a, type: tun}", "{name: a, type: tun, dns-hijack: ['0.0.0.0:53']}", true},
      {"{name: a, type: tun}", "{name: a, type: tun, dns-hijack: []}", false},
      {"{name: a, type: tuic, certificate: '', private-key: ''}",
       "{name: a, type: tuic, certificate: '', private-key: '', alpn: [h3], congestion-controller: bbr}", true},
      {"{name: a, type: tuic, certificate: '', private-key: '', max_idle_time: 5}",
       "{name: a, type: tuic, certificate: '', private-key: '', max-idle-time: 5}", true},
      {"{name: a, type: tuic, certificate: '', private-key: ''}",
       "{name: a, type: tuic, certificate: '', private-key: '', max-idle-time: 5}", false},
      {"{name: a, type: hysteria2-realm, token: t}", "{name: a, type: hysteria2-realm, token: t, max-realms-per-ip: 4}",
       true},
      {"{name: a, type: snell, psk: k}", "{name: a, type: snell, psk: k, version: 4, udp: true}", true},
      {"{name: a, type: shadowsocks, password: p, cipher: none}",
       "{name: a, type: shadowsocks, password: p, cipher: none, udp: false}", false},
      {"{name: a, type: shadowsocks, password: p, cipher: none}",
       "{name: a, type: shadowsocks, password: p, cipher: none, udp: true}", true},
  };
  // The comparison is on decoded settings: port 1 equals '1', and a default written out, such as
  // version 4 for snell, equals leaving it out. An empty users list still differs from none for
  // http. Users given as a list compare in order, as for socks and trojan, while the anytls users
  // are a map and their order does not count. Socks and mixed compare equal although their types
  // differ.
  for (const auto& c : cases) {
    auto a = MustParse(c.a)->Config();
    auto b = MustParse(c.b)->Config();
    EXPECT_EQ(a->Equal(*b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST_F(Inbound, LocalKindsOpenEveryPortInOrder) {
  uint16_t p = FreePair();
  // Taken after the pair, so it does not split the two neighbours.
  uint16_t single = FreePort();
  for (const char* type : {"http", "socks", "mixed"}) {
    // The single port is written before the range, and the address text expected below keeps that
    // order.
    auto l = MustParse(fmt::format("{{name: n, type: {}, listen: 127.0.0.1, port: '{}/{}-{}'}}", type, single, p, p + 1));
    ASSERT_FALSE(l->Listen(tunnel)) << type;
    EXPECT_EQ(l->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{},127.0.0.1:{}", single, p, p + 1)) << type;
    // The sum p + 1 is an int, and a braced list needs one type for its elements, hence the cast.
    for (uint16_t port : {single, p, static_cast<uint16_t>(p + 1)}) EXPECT_TRUE(Connects(port)) << type << port;
    // The next type reuses the same three ports, so a port left open here would also make the
    // following Listen fail.
    EXPECT_FALSE(l->Close());
    EXPECT_FALSE(Connects(single)) << type;
  }
}

TEST_F(Inbound, AFailingLaterAddressClosesTheEarlierOnes) {
  uint16_t first = FreePort();
  // Holds the second port for the length of the test, so that the listener opens its first address
  // and then fails on the next.
  auto busy = testsupport::ListenLoopback();
  uint16_t taken = busy->Addr()->GetAddrPort()->port;
  auto l = MustParse(fmt::format("{{name: n, type: http, listen: 127.0.0.1, port: '{}/{}'}}", first, taken));
  // Listen returns an error, so true means that it failed, as wanted here.
  EXPECT_TRUE(l->Listen(tunnel));
  // Binding the port directly shows that it was released. A refused connection alone would not
  // prove that, since a socket can be bound without listening.
  auto again = net::socket::TcpListener::Listen(Loop(first));
  EXPECT_TRUE(again.ok()) << "the first port stayed open";
  if (again.ok()) (*again)->Close();
  busy->Close();
}

TEST_F(Inbound, TProxyAndTunAndServersFailToStartWithTheirTexts) {
  // want is a part of the message, not the whole: the realm pattern's text, for one, goes on after
  // its colon with the details of the bad expression.
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"{name: t, type: tproxy, listen: 127.0.0.1}", "not supported on current platform"},
      // A descriptor fails before any device is made (this test runs outside
      // a namespace of its own).
      {"{name: t, type: tun, file-descriptor: 3}", "configure tun interface: invalid argument"},
      {"{name: t, type: anytls, listen: 127.0.0.1, certificate: '', private-key: ''}",
       "disallow using AnyTLS without certificates/allow-insecure config"},
      {"{name: t, type: shadowsocks, listen: 0.0.0.0, password: p, cipher: none}",
       "shadowsocks cipher none needs loopback addresses or allow-insecure"},
      {"{name: t, type: shadowsocks, listen: 127.0.0.1, password: p, cipher: no-such}", "cipher not supported"},
      {"{name: t, type: hysteria2-realm, token: x, listen: 127.0.0.1, realm-name-pattern: '('}",
       "invalid realm name pattern \"(\": "},
      {"{name: t, type: trojan, listen: 127.0.0.1, users: [{password: p}]}",
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"{name: t, type: vless, listen: 127.0.0.1, users: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]}",
       "disallow using Vless without any certificates/reality/decryption/allow-insecure config"},
      {"{name: t, type: vless, listen: 127.0.0.1, users: [], allow-insecure: true, xhttp-config: {mode: two}}",
       "unsupported xhttp mode"},
  };
  for (const auto& c : cases) {
    // MustParse would throw on a bad entry, so these refusals come from Listen and not from
    // parsing. Some rows must pass one check to reach another: the last vless entry sets
    // allow-insecure to get as far as its xhttp mode, and the second shadowsocks entry uses a
    // loopback address so that the unknown cipher is what fails.
    Error err = MustParse(c.entry)->Listen(tunnel);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.entry << " -> " << err.Message();
  }
}

// A trojan entry: users (each with a password) required; it listens on its
// addresses and names them.
TEST_F(Inbound, TrojanEntryListens) {
  // Parsed by hand, because MustParse would turn the expected refusal into an exception.
  auto missing = structure::ReadYAML("{name: t, type: trojan}");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(ParseListener(*missing->IfMap()).ok());
  uint16_t port = testsupport::FreeLoopbackPort();
  // With neither certificate nor reality this entry needs allow-insecure; without it Listen
  // refuses, as the table of start failures shows.
  auto l = MustParse(fmt::format(
      "{{name: t, type: trojan, listen: 127.0.0.1, port: {}, users: [{{username: u, password: p}}], "
      "allow-insecure: true, allow-private-destinations: true}}",
      port));
  ASSERT_FALSE(l->Listen(tunnel));
  EXPECT_EQ(l->Address(), fmt::format("127.0.0.1:{}", port));
  EXPECT_FALSE(l->Close());
}

// A vless entry: users (each with a uuid) required; it listens with its
// keys copied into the server.
TEST_F(Inbound, VlessEntryListens) {
  // The first entry has no users at all, the second a user without a uuid; both are refused while
  // parsing, before any port is involved.
  for (const char* bad : {"{name: t, type: vless}", "{name: t, type: vless, users: [{username: u}]}"}) {
    auto entry = structure::ReadYAML(bad);
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(ParseListener(*entry->IfMap()).ok()) << bad;
  }
  auto l = MustParse(
      "{name: t, type: vless, listen: 127.0.0.1, port: 0, users: [{username: u, uuid: b831381d-6324-4d53-ad4f-"
      "8cda48b30811, flow: xtls-rprx-vision}], allow-insecure: true, mux-option: {padding: true}}");
  ASSERT_FALSE(l->Listen(tunnel));
  // Port 0 lets the system choose, so only the start of the address can be known. rfind with
  // position 0 matches at the very beginning or not at all.
  EXPECT_EQ(l->Address().rfind("127.0.0.1:", 0), 0u) << l->Address();
  EXPECT_FALSE(l->Close());
}

TEST_F(Inbound, RedirAcceptsAndTunnelKindReportsItsForwards) {
  testsupport::TcpEcho echo;
  auto redir = MustParse("{name: r, type: redir, listen: 127.0.0.1}");
  ASSERT_FALSE(redir->Listen(tunnel));
  // The entry gives no port, so the one the system chose has to be taken from the address the open
  // listener reports.
  auto hp = SplitHostPort(redir->Address());
  ASSERT_TRUE(hp.ok()) << redir->Address();
  EXPECT_TRUE(Connects(static_cast<uint16_t>(std::stoi(hp->second))));
  uint16_t p = FreePair();
  // Two ports on two networks make four forwards. The address lists both TCP ports first and then
  // both UDP ports, each with its network in front.
  auto t = MustParse(fmt::format("{{name: fw, type: tunnel, listen: 127.0.0.1, port: {}-{}, network: [tcp, udp], "
                                 "target: '127.0.0.1:{}', proxy: DIRECT}}",
                                 p, p + 1, echo.port));
  ASSERT_FALSE(t->Listen(tunnel));
  EXPECT_EQ(t->Address(), fmt::format("tcp://127.0.0.1:{},tcp://127.0.0.1:{},udp://127.0.0.1:{},udp://127.0.0.1:{}",
                                      p, p + 1, p, p + 1));
  // The second port of the range is used, to show that it too leads to the one target.
  auto c = Await(net::socket::TcpConn::Connect(Loop(p + 1)));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Await(RoundTrip(*c, "over the forward")), "over the forward");
  (*c)->Close();
  // The newest connection recorded by the tunnel. Its inbound name and special proxy must be those
  // of the entry, which is how the core can tell which listener a connection came from.
  auto md = tunnel->WaitTCP(1).back();
  EXPECT_EQ(md.InName, "fw");
  EXPECT_EQ(md.SpecialProxy, "DIRECT");
  EXPECT_EQ(md.Type, Type::TUNNEL);
}

TEST_F(Inbound, PatchKeepsUnchangedAndRestartsChangedOnesAlone) {
  LogCapture logs;
  uint16_t a = FreePort(), b = FreePort();
  // Builds a new listener object on each call, so the patches below can recognise an unchanged
  // entry only by comparing settings, not by the object.
  auto entry = [](const std::string& name, uint16_t port) {
    return MustParse(fmt::format("{{name: {}, type: mixed, listen: 127.0.0.1, port: {}}}", name, port));
  };
  PatchInboundListeners({{"a", entry("a", a)}, {"b", entry("b", b)}}, tunnel, true);
  ASSERT_TRUE(Connects(a));
  ASSERT_TRUE(Connects(b));
  auto before = InboundListenerAddresses();
  // An open connection through a survives an unchanged re-apply.
  testsupport::TcpEcho echo;
  auto kept = Await(net::socket::TcpConn::Connect(Loop(a)));
  ASSERT_TRUE(kept.ok());
  PatchInboundListeners({{"a", entry("a", a)}, {"b", entry("b", b)}}, tunnel, true);
  EXPECT_EQ(InboundListenerAddresses(), before);
  uint16_t c = FreePort();
  // Only b gets a new port. Its old port must close and the new one open, while a goes on as it
  // was.
  PatchInboundListeners({{"a", entry("a", a)}, {"b", entry("b", c)}}, tunnel, true);
  EXPECT_TRUE(Connects(a));
  EXPECT_FALSE(Connects(b));
  EXPECT_TRUE(Connects(c));
  (*kept)->Close();

  // A busy port is logged and leaves no listener; a later apply starts it.
  auto busy = testsupport::ListenLoopback();
  uint16_t taken = busy->Addr()->GetAddrPort()->port;
  // b is changed, so its old listener is closed first and the new one then fails on the busy port.
  // The name must disappear from the addresses instead of staying with a listener that is not
  // open.
  PatchInboundListeners({{"a", entry("a", a)}, {"b", entry("b", taken)}}, tunnel, true);
  EXPECT_TRUE(logs.Has("Listener b listen err: "));
  EXPECT_EQ(InboundListenerAddresses().count("b"), 0u);
  busy->Close();
  // The same settings as in the failed apply. If the failed listener had been remembered as
  // unchanged, this call would skip it and the port would stay closed.
  PatchInboundListeners({{"a", entry("a", a)}, {"b", entry("b", taken)}}, tunnel, true);
  EXPECT_TRUE(Connects(taken));
  // An entry missing from the new list is closed.
  PatchInboundListeners({{"a", entry("a", a)}}, tunnel, true);
  EXPECT_FALSE(Connects(taken));
}

TEST_F(Inbound, ForwardsPatchAndCarryBothNetworks) {
  LogCapture logs;
  testsupport::TcpEcho tcpEcho;
  testsupport::UdpEcho udpEcho;
  // One number serves both forwards, because TCP and UDP ports are counted separately.
  uint16_t p = FreePort();
  // One port for both networks, each forward to its own echo.
  std::vector<ForwardEntry> conf{
      {{"tcp"}, fmt::format("127.0.0.1:{}", p), fmt::format("127.0.0.1:{}", tcpEcho.port), ""},
      {{"udp"}, fmt::format("127.0.0.1:{}", p), fmt::format("127.0.0.1:{}", udpEcho.port), "A/B"},
  };
  PatchTunnel(conf, tunnel);
  // The TCP entry names no proxy, which leaves two spaces in the log line.
  EXPECT_TRUE(logs.Has(fmt::format("Tunnel(tcp/127.0.0.1:{}) proxy  listening at: 127.0.0.1:{}", tcpEcho.port, p)));
  EXPECT_TRUE(logs.Has(fmt::format("Tunnel(udp/127.0.0.1:{}) proxy A/B listening at: 127.0.0.1:{}", udpEcho.port, p)));
  // Stays open across the next two patches; closing and reopening the forward would break it.
  auto conn = Await(net::socket::TcpConn::Connect(Loop(p)));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(Await(RoundTrip(*conn, "tcp through")), "tcp through");
  EXPECT_EQ(Await(UdpRoundTrip(p, "udp through")), "udp through");
  EXPECT_EQ(tunnel->WaitUDP(1).back().SpecialProxy, "A/B");

  // Unchanged: nothing restarts, the open connection goes on.
  logs.Clear();
  PatchTunnel(conf, tunnel);
  EXPECT_FALSE(logs.Has("Tunnel("));
  EXPECT_EQ(Await(RoundTrip(*conn, "still")), "still");
  // Dropping the UDP entry closes only the UDP forward.
  conf.pop_back();
  // The UDP entry was the last one and is gone from the list. TCP is checked with a connection and
  // UDP by binding the port again, since UDP has no handshake to probe.
  PatchTunnel(conf, tunnel);
  EXPECT_TRUE(Connects(p));
  auto rebind = net::socket::UdpConn::Listen(Loop(p));
  EXPECT_TRUE(rebind.ok()) << "the UDP forward stayed open";
  if (rebind.ok()) (*rebind)->Close();
  (*conn)->Close();

  // The target has no port. The failure is visible in the log alone, because the patch hands back
  // nothing that is checked here.
  PatchTunnel({{{"tcp"}, "127.0.0.1:0", "no-port", ""}}, tunnel);
  EXPECT_TRUE(logs.Has("Start tunnel no-port error: invalid target address no-port"));
}

TEST_F(Inbound, LanGateOfConfiguredListenersAndForwards) {
  struct Case {
    bool allowLan;
    std::string disallowed;
    std::string ip;
    bool admitted;
  } cases[] = {
      {false, "", "127.0.0.1", true},       {false, "", "::1", true},
      {false, "", "::ffff:127.0.0.1", true}, {false, "", "192.168.1.5", false},
      {true, "", "192.168.1.5", true},      {true, "192.168.1.0/24", "192.168.1.5", false},
      {true, "192.168.1.0/24", "10.0.0.1", true},
  };
  for (const auto& c : cases) {
    SetAllowLan(c.allowLan);
    // A row without a prefix sets an empty list, which also clears the one left by the row before.
    adapter::inbound::SetDisAllowedIPs(c.disallowed.empty() ? adapter::inbound::Prefixes{}
                                                            : adapter::inbound::Prefixes{*IpPrefix::Parse(c.disallowed)});
    EXPECT_EQ(LanAdmitsIP(*IpAddr::Parse(c.ip)), c.admitted) << c.ip << " allow-lan " << c.allowLan;
  }
  SetAllowLan(false);
}

// A non-loopback IPv4 address of this host, if it has one.
std::optional<IpAddr> LanAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<IpAddr> out;
  // The loop ends through its condition once an address is found, rather than by returning, so the
  // list is freed on both outcomes.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    // An interface without an address has a null pointer here, so that is checked before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127) continue;
    out = IpAddr::V4(a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  }
  ::freeifaddrs(list);
  return out;
}

// A listener or forward on every address, reached from this host's LAN
// address: refused while allow-lan is off, carried once it is on.
TEST_F(Inbound, LanClientsAreRefusedWhileAllowLanIsOff) {
  auto lan = LanAddress();
  if (!lan) GTEST_SKIP() << "no non-loopback address";
  testsupport::TcpEcho echo;
  uint16_t fwPort = FreePort(), httpPort = FreePort();
  auto fw = MustParse(fmt::format("{{name: fw, type: tunnel, port: {}, network: [tcp], target: '127.0.0.1:{}'}}",
                                  fwPort, echo.port));
  auto http = MustParse(fmt::format("{{name: h, type: http, port: {}, users: []}}", httpPort));
  ASSERT_FALSE(fw->Listen(tunnel));
  ASSERT_FALSE(http->Listen(tunnel));
  // Both listeners stay open over the two rounds, so the switch has to take effect for new
  // connections without a restart.
  for (bool allowLan : {false, true}) {
    SetAllowLan(allowLan);
    size_t before = tunnel->CountTCP();
    auto c = Await(net::socket::TcpConn::Connect(AddrPort{*lan, fwPort}));
    // The connection succeeds even when the client is refused, since the system completes the
    // handshake before the listener decides. The refusal shows in the empty round trip below.
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(Await(RoundTrip(*c, "lan")), allowLan ? "lan" : "") << allowLan;
    (*c)->Close();
    // The -p option makes curl ask the proxy for a tunnel with CONNECT even for an http URL. The
    // target is the echo server, which does not speak HTTP, so the allowed round relies on the
    // tunnel's count rather than on the status code.
    auto r = testsupport::RunCommand(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 -p -x "
                                                 "http://{}:{} http://127.0.0.1:{}/",
                                                 lan->String(), httpPort, echo.port),
                                     20);
    if (allowLan) {
      // One connection came through the forward and one through the HTTP listener; in the refused
      // round neither may reach the tunnel.
      EXPECT_EQ(tunnel->CountTCP(), before + 2);
    } else {
      EXPECT_NE(r.out, "200") << r.out;
      EXPECT_EQ(tunnel->CountTCP(), before);
    }
  }
  SetAllowLan(false);
  (void)fw->Close();
  (void)http->Close();
}

}  // namespace
}  // namespace krav::listener
