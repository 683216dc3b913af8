// The Snell server with the test tunnel and a scripted client that speaks
// the version-4 stream layer: the request header's parse, ping, connect
// with and without reuse, the "Remote EOF" reply, UDP on and off, the
// client id kept out of the flow's user, and the settings New refuses.
#include "listener/inbound/inbound.hpp"
#include "listener/snell/snell.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "testing/async.hpp"
#include "testing/direct_tunnel.hpp"
#include "testing/echo.hpp"
#include "testing/log.hpp"
#include "testing/peer.hpp"
#include "transport/shadowsocks/shadowaead.hpp"
#include "transport/snell/snell.hpp"

#include <gtest/gtest.h>

namespace krav::listener::snell {
namespace {

using testsupport::Await;
using testsupport::Bytes;
namespace ts = transport::snell;

const std::string kPsk = "snell-psk";

std::vector<uint8_t> Connect(uint8_t cmd, std::string_view host, uint16_t port, std::string_view id = "") {
  std::vector<uint8_t> b = {1, cmd, uint8_t(id.size())};
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}

TEST(SnellHeader, ParseTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string err;  // empty: parses or asks for more
    size_t used, need;
    uint8_t command;
    std::string id, host;
    uint16_t port;
  };
  const Case cases[] = {
      {"empty", {}, "", 0, 1, 0, "", "", 0},
      {"ping", {1, 0}, "", 2, 0, 0, "", "", 0},
      {"ping and more", {1, 0, 9, 9}, "", 2, 0, 0, "", "", 0},
      {"version 2", {2, 0}, "snell invalid protocol version: 2", 0, 0, 0, "", "", 0},
      {"version only", {1}, "", 0, 2, 0, "", "", 0},
      {"id length only", {1, 1, 5}, "", 0, 8, 0, "", "", 0},
      {"connect", Connect(1, "a.b", 443), "", 9, 0, 1, "", "a.b", 443},
      {"connect with reuse and id", Connect(5, "h", 80, "alice"), "", 12, 0, 5, "alice", "h", 80},
      {"host length missing", {1, 1, 0}, "", 0, 4, 0, "", "", 0},
      {"host empty", {1, 1, 0, 0, 0, 80}, "snell connect host is empty", 0, 0, 0, "", "", 0},
      {"port cut", {1, 1, 0, 1, 'h', 0}, "", 0, 7, 0, "", "", 0},
      {"udp", {1, 6, 0}, "", 3, 0, 6, "", "", 0},
      {"udp with id", {1, 6, 2, 'i', 'd'}, "", 5, 0, 6, "id", "", 0},
      {"command 7", {1, 7, 0}, "snell unknown command: 7", 0, 0, 0, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequestHeader(c.bytes);
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->need, c.need);
    if (c.need) {
      EXPECT_FALSE(p->header);
      continue;
    }
    ASSERT_TRUE(p->header);
    EXPECT_EQ(p->used, c.used);
    EXPECT_EQ(p->header->command, c.command);
    EXPECT_EQ(p->header->clientID, c.id);
    EXPECT_EQ(p->header->host, c.host);
    EXPECT_EQ(p->header->port, c.port);
  }
}

config::SnellConfig Settings(bool udp = true, int version = 4) {
  config::SnellConfig c;
  c.Listen = "127.0.0.1:0";
  c.Psk = kPsk;
  c.Version = version;
  c.UDP = udp;
  return c;
}

struct Server {
  std::shared_ptr<testsupport::DirectTunnel> tunnel = std::make_shared<testsupport::DirectTunnel>();
  ListenerPtr l;
  explicit Server(config::SnellConfig s) {
    auto made = Listener::New(tunnel, {adapter::inbound::WithInName("snell-in")}, std::move(s), {true, "s"});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) l = *made;
  }
  // The client's layer over a new connection; Inner() reads and writes
  // raw frames.
  StreamConnPtr Dial() const {
    auto c = Await(net::socket::TcpConn::Connect(*l->AddrList().at(0)->GetAddrPort()));
    EXPECT_TRUE(c.ok());
    auto s = ts::StreamConn(*c, Bytes(kPsk), 4);
    return s->Inner();
  }
};

// Reads exactly n bytes (across frames).
std::vector<uint8_t> ReadN(const StreamConnPtr& c, size_t n) {
  std::vector<uint8_t> b(n);
  auto st = Await(net::ReadFull(*c, b));
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return b;
}

bool Ends(const StreamConnPtr& c) {
  std::vector<uint8_t> b(64);
  auto r = Await(c->Read(b));
  return !r.ok();
}

TEST(SnellServer, PingIsAnsweredByOneAndTheStreamCloses) {
  Server s(Settings());
  auto c = s.Dial();
  ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>{1, 0})).ok());
  EXPECT_EQ(ReadN(c, 1), std::vector<uint8_t>{1});
  EXPECT_TRUE(Ends(c));
}

// Connect with reuse: the reply byte before the data, the server's zero
// chunk after the client's, then a second request on the same stream.
TEST(SnellServer, ConnectWithReuseThenTheNextRequest) {
  testsupport::TcpEcho echo;
  Server s(Settings());
  auto c = s.Dial();
  auto req = Connect(5, "127.0.0.1", echo.port, "alice");
  ASSERT_TRUE(Await(c->Write(req)).ok());
  ASSERT_TRUE(Await(c->Write(Bytes("hello snell"))).ok());
  auto got = ReadN(c, 12);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(testsupport::Text(std::span(got).subspan(1)), "hello snell");
  ASSERT_TRUE(Await(c->Write(std::span<const uint8_t>())).ok());  // our end mark
  std::vector<uint8_t> b(64);
  auto end = Await(c->Read(b));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), transport::shadowsocks::shadowaead::ErrZeroChunk());
  // The same stream takes the next request.
  ASSERT_TRUE(Await(c->Write(Connect(1, "127.0.0.1", echo.port))).ok());
  ASSERT_TRUE(Await(c->Write(Bytes("again"))).ok());
  auto second = ReadN(c, 6);
  EXPECT_EQ(testsupport::Text(std::span(second).subspan(1)), "again");
  auto m = s.tunnel->WaitTCP(2);
  EXPECT_EQ(m[0].Type, Type::SNELL);
  EXPECT_EQ(m[0].InName, "snell-in");
  EXPECT_EQ(m[0].DstIP, IpAddr::V4(127, 0, 0, 1));
  EXPECT_TRUE(m[0].Host.empty());
  // The client id does not name the user.
  EXPECT_EQ(m[0].InUser, "");
  EXPECT_EQ(m[0].DstPort, echo.port);
}

// An unreachable destination: 2, 101, 10, "Remote EOF"; without reuse the
// stream then closes, with reuse it takes a ping next.
TEST(SnellServer, UnreachableDestinationGetsRemoteEof) {
  Server s(Settings());
  uint16_t closed = testsupport::FreeLoopbackPort();
  for (uint8_t cmd : {uint8_t(1), uint8_t(5)}) {
    SCOPED_TRACE(int(cmd));
    auto c = s.Dial();
    ASSERT_TRUE(Await(c->Write(Connect(cmd, "127.0.0.1", closed))).ok());
    auto got = ReadN(c, 13);
    std::vector<uint8_t> want = {2, 101, 10};
    want.insert(want.end(), {'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'});
    EXPECT_EQ(got, want);
    if (cmd == 1) {
      EXPECT_TRUE(Ends(c));
    } else {
      ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>{1, 0})).ok());
      EXPECT_EQ(ReadN(c, 1), std::vector<uint8_t>{1});
    }
  }
}

// UDP: the ready byte, then a datagram to the echo server answered with
// its source; with udp off the connection closes without a reply.
TEST(SnellServer, UdpOnAndOff) {
  testsupport::UdpEcho echo;
  {
    Server s(Settings(true));
    auto c = s.Dial();
    ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>{1, 6, 0})).ok());
    EXPECT_EQ(ReadN(c, 1), std::vector<uint8_t>{0});
    std::vector<uint8_t> frame = {1, 0, 4, 127, 0, 0, 1, uint8_t(echo.port >> 8), uint8_t(echo.port), 'p', 'i'};
    ASSERT_TRUE(Await(c->Write(frame)).ok());
    std::vector<uint8_t> b(64);
    auto r = Await(c->Read(b));
    ASSERT_TRUE(r.ok());
    b.resize(*r);
    std::vector<uint8_t> want = {4, 127, 0, 0, 1, uint8_t(echo.port >> 8), uint8_t(echo.port), 'p', 'i'};
    EXPECT_EQ(b, want);
    auto m = s.tunnel->WaitUDP(1);
    EXPECT_EQ(m[0].NetWork, NetWork::UDP);
    EXPECT_EQ(m[0].Type, Type::SNELL);
  }
  Server off(Settings(false));
  auto c = off.Dial();
  ASSERT_TRUE(Await(c->Write(std::vector<uint8_t>{1, 6, 0})).ok());
  EXPECT_TRUE(Ends(c));
}

// Records each packet's association address and drops it.
class AssociationTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata) override {
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata) override {
    std::lock_guard g(mu);
    locals.push_back(packet->LocalAddr()->String());
    network = packet->LocalAddr()->Network();
    packet->Drop();
  }
  ::krav::NatTable& NatTable() override { throw std::logic_error("no NAT table"); }
  std::mutex mu;
  std::vector<std::string> locals;
  std::string network;
};

// Two associations of one client keep their flows apart: each has its own
// local address, the same for all of its packets.
TEST(SnellServer, AssociationsHaveTheirOwnAddresses) {
  auto tunnel = std::make_shared<AssociationTunnel>();
  auto l = Listener::New(tunnel, {}, Settings(), {true, "s"});
  ASSERT_TRUE(l.ok());
  std::vector<uint8_t> frame = {1, 0, 4, 127, 0, 0, 1, 0, 53, 'q'};
  std::vector<StreamConnPtr> conns;
  for (int i = 0; i < 2; ++i) {
    auto c = Await(net::socket::TcpConn::Connect(*(*l)->AddrList().at(0)->GetAddrPort()));
    ASSERT_TRUE(c.ok());
    auto s = ts::StreamConn(*c, Bytes(kPsk), 4)->Inner();
    ASSERT_TRUE(Await(s->Write(std::vector<uint8_t>{1, 6, 0})).ok());
    EXPECT_EQ(ReadN(s, 1), std::vector<uint8_t>{0});
    for (int j = 0; j < 2; ++j) ASSERT_TRUE(Await(s->Write(frame)).ok());
    conns.push_back(s);
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard g(tunnel->mu);
    return tunnel->locals.size() == 4;
  }));
  std::lock_guard g(tunnel->mu);
  EXPECT_EQ(tunnel->locals[0], tunnel->locals[1]);
  EXPECT_EQ(tunnel->locals[2], tunnel->locals[3]);
  EXPECT_NE(tunnel->locals[0], tunnel->locals[2]);
  EXPECT_EQ(tunnel->network, "Snell");
}

TEST(SnellServer, SettingsNewRefuses) {
  struct Case {
    const char* name;
    std::function<void(config::SnellConfig&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {"version 3", [](auto& c) { c.Version = 3; }, "snell inbound version 3 is not supported"},
      {"no psk", [](auto& c) { c.Psk.clear(); }, "snell inbound requires psk"},
      {"obfs mode", [](auto& c) { c.ObfsMode = "ws"; }, "snell inbound obfs mode error: ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Settings();
    c.edit(s);
    auto l = Listener::New(std::make_shared<testsupport::DirectTunnel>(), {}, s);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().Message(), c.err);
  }
  // Version 0 serves as 4; a blank part of listen is skipped.
  auto s = Settings(true, 0);
  s.Listen = "127.0.0.1:0, ,127.0.0.1:0";
  auto l = Listener::New(std::make_shared<testsupport::DirectTunnel>(), {}, s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_NE((*l)->Config().find("\"Version\":4"), std::string::npos) << (*l)->Config();
}

// The listeners entry: version 0 written back as 4 (equal on reload),
// version 3 refused at construction, obfs-opts needing both keys.
TEST(SnellServer, ListenersEntry) {
  auto parse = [](const std::string& json) {
    auto m = structure::ParseJSON(json);
    return inbound::Parse("snell", *m->IfMap());
  };
  auto a = parse(R"({"name": "s", "port": "0", "listen": "127.0.0.1", "psk": "k"})");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = parse(R"({"name": "s", "port": "0", "listen": "127.0.0.1", "psk": "k", "version": 4})");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE((*a)->Config()->Equal(*(*b)->Config()));
  auto v3 = parse(R"({"name": "s", "psk": "k", "version": 3})");
  ASSERT_FALSE(v3.ok());
  EXPECT_EQ(v3.error().Message(), "snell inbound version 3 is not supported");
  auto half = parse(R"({"name": "s", "psk": "k", "obfs-opts": {"mode": "http"}})");
  ASSERT_FALSE(half.ok());
  EXPECT_NE(half.error().Message().find("host"), std::string::npos) << half.error().Message();
  auto l = parse(
      R"({"name": "s", "port": "0", "listen": "127.0.0.1", "psk": "k", "obfs-opts": {"mode": "tls", "host": "h"}})");
  ASSERT_TRUE(l.ok());
  testsupport::LogCapture logs;
  ASSERT_FALSE((*l)->Listen(std::make_shared<testsupport::DirectTunnel>()));
  EXPECT_TRUE(logs.Has("Snell[s] inbound listening at: 127.0.0.1:"));
  (void)(*l)->Close();
}

}  // namespace
}  // namespace krav::listener::snell
