// The protocol-server bridge: reserved names (UDP over TCP in both
// versions, the multiplexer's marker, the packet-address form), the order
// of additions with the user last, HandleSocket, the keys of UDP sessions,
// replies after a session ended, ConvertMetadata and the bridge's Dialer.
#include "adapter/inbound/addition.hpp"
#include "listener/sing/handler.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"
#include "transport/smux/carrier.hpp"
#include "transport/vmess/packetaddr_codec.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace krav::listener::sing {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Eventually;
using testsupport::Start;

AddrPort AP(std::string_view ip, uint16_t port) { return {*IpAddr::Parse(ip), port}; }

// Stands in for routing and only records. Streams are closed at once, so the handler's call for a
// stream can return; packets are kept, because the tests send replies through them, even after
// their session ended. NatTable throws, as nothing here should need it.
class RecordingTunnel final : public Tunnel {
 public:
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    {
      std::lock_guard l(mu);
      streams.push_back(metadata);
    }
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    std::lock_guard l(mu);
    packets.emplace_back(std::move(packet), std::move(metadata));
  }
  ::krav::NatTable& NatTable() override { throw std::logic_error("no NAT table"); }
  // Counts are taken under the lock because sessions may still be delivering. The tests wait for a
  // count before they index packets or streams.
  size_t UDP() {
    std::lock_guard l(mu);
    return packets.size();
  }
  size_t TCP() {
    std::lock_guard l(mu);
    return streams.size();
  }
  std::mutex mu;
  std::vector<Metadata> streams;
  std::vector<std::pair<UDPPacketPtr, Metadata>> packets;
};

// Takes ints so that the byte lists need no casts; values must lie in 0 to 255, since higher bits
// are dropped.
std::vector<uint8_t> V(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(uint8_t(x));
  return out;
}
// The text's length comes from the view, so zero bytes inside it are kept.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, std::string_view s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// Connection and bytes are taken by value so that the coroutine owns them. By reference they would
// dangle as soon as Send returned.
awaitable<void> WriteAll(StreamConnPtr c, std::vector<uint8_t> b) { (void)co_await c->Write(b); }
// Returns without waiting for the write, so the test can go on to poll the tunnel. The write's
// result is dropped; its effect is checked at the tunnel instead.
void Send(const StreamConnPtr& c, std::vector<uint8_t> b) { Spawn(WriteAll(c, std::move(b)), "test write"); }

// Reads exactly n bytes, so a reply that is too short shows as an error or a stall and not as a
// shorter vector.
std::vector<uint8_t> ReadN(const StreamConnPtr& c, size_t n) {
  std::vector<uint8_t> b(n);
  auto st = Await(net::ReadFull(*c, b));
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return b;
}

// The result is dereferenced unchecked, so the configuration built here has to be one that
// NewListenerHandler accepts.
ListenerHandlerPtr Handler(std::shared_ptr<RecordingTunnel> t, Type type, Additions adds = {}) {
  ListenerConfig c;
  c.Tunnel = std::move(t);
  c.Type = type;
  c.Additions = std::move(adds);
  return *NewListenerHandler(std::move(c));
}

// Only the host name is set; the destination's address and port stay at their defaults. The
// default source is the one that several tests expect to see again in the tunnel's metadata.
ConnMetadata To(std::string_view host, AddrPort src = AP("198.51.100.7", 4000)) {
  ConnMetadata cm;
  cm.Source = src;
  cm.DestinationHost = std::string(host);
  return cm;
}

// Version 2 with the connect flag: no addresses in the datagrams, every one
// goes to the header's destination; the tunnel sees the server's type.
TEST(Bridge, UoTV2ConnectedFlow) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::VMESS);
  auto [client, server] = net::deadline::Pipe();
  auto done = Start(h->NewConnection(Context::Background(), server, To(kUoTV2Name)));
  Send(client, Cat(V({1, 1, 192, 0, 2, 1, 0, 53, 0, 3}), "abc"));
  ASSERT_TRUE(Eventually([&] { return t->UDP() == 1; }));
  // The references into the vector hold because no second datagram follows to make it grow.
  auto& [p, m] = t->packets[0];
  EXPECT_EQ(m.NetWork, NetWork::UDP);
  EXPECT_EQ(m.Type, Type::VMESS);
  EXPECT_EQ(m.RemoteAddress(), "192.0.2.1:53");
  EXPECT_EQ(m.SourceAddress(), "198.51.100.7:4000");
  EXPECT_EQ(testsupport::Text(p->Data()), "abc");
  // Started and not awaited, because the client reads the reply only on the next line; the result
  // is collected after that.
  auto reply = Start(p->WriteBack(Bytes("xy"), std::make_shared<UdpAddr>(*IpAddr::Parse("192.0.2.1"), 53)));
  // The reply has the connected form too: two bytes of length and two of text, without a source
  // address.
  EXPECT_EQ(ReadN(client, 4), Cat(V({0, 2}), "xy"));
  EXPECT_TRUE(testsupport::Get(reply).ok());
  (void)client->Close();
  // The client closing its end is the normal end of a session and gives no error.
  EXPECT_FALSE(testsupport::Get(done));
}

// Version 1 reads no header: each datagram carries its own destination, an
// address or a name; replies carry their source.
TEST(Bridge, UoTV1DatagramsCarryTheirAddresses) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::SHADOWSOCKS);
  auto [client, server] = net::deadline::Pipe();
  auto done = Start(h->NewConnection(Context::Background(), server, To(kUoTName)));
  Send(client, Cat(V({0, 10, 0, 0, 1, 0, 53, 0, 1}), "a"));
  ASSERT_TRUE(Eventually([&] { return t->UDP() == 1; }));
  // Type 2 is a name with its length, 11, in front. The bytes 01 bb are port 443 (1 * 256 + 187)
  // and 00 01 the data length. The explicit 4 is needed: without it the string would end at the
  // zero byte, after two.
  Send(client, Cat(Cat(V({2, 11}), "example.com"), std::string("\x01\xbb\x00\x01", 4) + "b"));
  ASSERT_TRUE(Eventually([&] { return t->UDP() == 2; }));
  EXPECT_EQ(t->packets[0].second.RemoteAddress(), "10.0.0.1:53");
  EXPECT_EQ(t->packets[1].second.Host, "example.com");
  EXPECT_EQ(t->packets[1].second.DstPort, 443);
  auto reply = Start(t->packets[0].first->WriteBack(Bytes("r"), std::make_shared<UdpAddr>(*IpAddr::Parse("10.0.0.1"), 53)));
  EXPECT_EQ(ReadN(client, 10), Cat(V({0, 10, 0, 0, 1, 0, 53, 0, 1}), "r"));
  (void)testsupport::Get(reply);
  // A version 1 reply has to name its source, so a null address is refused. The session is still
  // open at this point, which keeps this error apart from the one below.
  auto noAddr = Await(t->packets[0].first->WriteBack(Bytes("r"), nullptr));
  ASSERT_FALSE(noAddr.ok());
  EXPECT_EQ(noAddr.error().Message(), "address is invalid");
  (void)client->Close();
  EXPECT_FALSE(testsupport::Get(done));
  // The tunnel may hold a packet longer than its session lives; a reply then fails with a message
  // of its own.
  auto late = Await(t->packets[0].first->WriteBack(Bytes("r"), std::make_shared<UdpAddr>(*IpAddr::Parse("10.0.0.1"), 53)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "writeBack to closed connection");
}

// A truncated v2 header fails with "read UoT request" and its cause;
// through HandleSocket the stream is closed.
TEST(Bridge, TruncatedUoTV2Header) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::TROJAN);
  {
    auto [client, server] = net::deadline::Pipe();
    // Called directly because its error can be seen here, while HandleSocket below gives back
    // none.
    auto done = Start(h->ParseSpecialFqdn(Context::Background(), server, To(kUoTV2Name)));
    // No connect flag, IPv4, then only one of the four address bytes before the close.
    auto sent = V({0, 1, 10});
    ASSERT_TRUE(Await(client->Write(sent)).ok());
    (void)client->Close();
    Error err = testsupport::Get(done);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("read UoT request: ")) << err.Message();
  }
  {
    auto [client, server] = net::deadline::Pipe();
    // The target in SOCKS form: type 3 for a name, its length, the name and a port of 0. The 23
    // must equal the length of kUoTV2Name, or the name would be cut or run into the port.
    std::vector<uint8_t> target = Cat(V({3, 23}), kUoTV2Name);
    target.insert(target.end(), {0, 0});
    auto done = Start(h->HandleSocket(target, server, {}));
    // Ends right after address type 4, IPv6, so no address byte arrives at all.
    auto sent = V({0, 4});
    ASSERT_TRUE(Await(client->Write(sent)).ok());
    (void)client->Close();
    testsupport::Get(done);
    EXPECT_EQ(t->UDP(), 0u);
  }
  // The null connection shows that an ordinary name is turned down before the connection is
  // touched.
  EXPECT_EQ(Await(h->ParseSpecialFqdn(Context::Background(), nullptr, To("example.com"))).Message(),
            "not special fqdn");
}

// Two UoT streams from one client address are two sessions: two NAT keys.
TEST(Bridge, TwoSessionsTwoNatKeys) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::SHADOWSOCKS);
  auto [c1, s1] = net::deadline::Pipe();
  auto [c2, s2] = net::deadline::Pipe();
  auto d1 = Start(h->NewConnection(Context::Background(), s1, To(kUoTName)));
  auto d2 = Start(h->NewConnection(Context::Background(), s2, To(kUoTName)));
  Send(c1, Cat(V({0, 10, 0, 0, 1, 0, 53, 0, 1}), "a"));
  Send(c2, Cat(V({0, 10, 0, 0, 1, 0, 53, 0, 1}), "b"));
  ASSERT_TRUE(Eventually([&] { return t->UDP() == 2; }));
  // The packet's local address serves as the NAT key. With equal keys the two sessions would share
  // one entry, and replies for one stream could go out on the other, although the source shown to
  // the rules is the same.
  EXPECT_NE(t->packets[0].first->LocalAddr()->String(), t->packets[1].first->LocalAddr()->String());
  EXPECT_EQ(t->packets[0].second.SourceAddress(), t->packets[1].second.SourceAddress());
  (void)c1->Close();
  (void)c2->Close();
  testsupport::Get(d1);
  testsupport::Get(d2);
}

// Single datagrams: TUN keys by the source alone, other servers by their
// handler and the source.
TEST(Bridge, SinglePacketKeys) {
  for (Type type : {Type::TUN, Type::TUIC}) {
    auto t = std::make_shared<RecordingTunnel>();
    auto h = Handler(t, type);
    ConnMetadata cm;
    cm.Source = AP("10.1.1.1", 5000);
    cm.Destination = AP("8.8.8.8", 53);
    h->NewPacket(Context::Background(), cm.Source, {1, 2}, nullptr, cm);
    // The packet is in the tunnel as soon as NewPacket returns, so nothing has to be polled.
    ASSERT_EQ(t->UDP(), 1u);
    std::string key = t->packets[0].first->LocalAddr()->String();
    if (type == Type::TUN)
      EXPECT_EQ(key, "10.1.1.1:5000");
    else
      EXPECT_EQ(key, h->HandlerId() + ":10.1.1.1:5000");
  }
}

// The engine's user wins over every addition; the connection's additions
// come after the handler's.
TEST(Bridge, AdditionsInOrderUserLast) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::VMESS,
                   {adapter::inbound::WithInName("base"), adapter::inbound::WithInUser("server"),
                    adapter::inbound::WithSpecialRules("rules")});
  auto [client, server] = net::deadline::Pipe();
  ConnMetadata cm;
  cm.Source = AP("198.51.100.7", 4000);
  cm.Destination = AP("203.0.113.5", 80);
  // Both names are also set by the handler, so the test sees which comes last: InName goes from
  // base to conn, InUser from server to context and then to engine. The special rules are set only
  // by the handler and must survive.
  cm.Additions = {adapter::inbound::WithInName("conn"), adapter::inbound::WithInUser("context")};
  cm.User = "engine";
  // Returns without a peer reading or closing, because the recording tunnel closes the stream at
  // once.
  EXPECT_FALSE(Await(h->NewConnection(Context::Background(), server, cm)));
  ASSERT_EQ(t->TCP(), 1u);
  const Metadata& m = t->streams[0];
  EXPECT_EQ(m.InUser, "engine");
  EXPECT_EQ(m.InName, "conn");
  EXPECT_EQ(m.SpecialRules, "rules");
  EXPECT_EQ(m.RemoteAddress(), "203.0.113.5:80");
  EXPECT_EQ(m.Type, Type::VMESS);
}

// A plain target through HandleSocket: the server's type and additions,
// then this connection's.
TEST(Bridge, HandleSocketPlainTarget) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::TROJAN, {adapter::inbound::WithInName("base"), adapter::inbound::WithSpecialRules("r")});
  auto [client, server] = net::deadline::Pipe();
  // Type 3, the name's length 11, the name, then port 80 high byte first.
  std::vector<uint8_t> target = Cat(V({3, 11}), "example.org");
  target.insert(target.end(), {0, 80});
  Await(h->HandleSocket(target, server, {adapter::inbound::WithInName("extra"), adapter::inbound::WithInUser("u")}));
  ASSERT_EQ(t->TCP(), 1u);
  const Metadata& m = t->streams[0];
  EXPECT_EQ(m.Host, "example.org");
  EXPECT_EQ(m.DstPort, 80);
  EXPECT_EQ(m.InName, "extra");
  EXPECT_EQ(m.InUser, "u");
  EXPECT_EQ(m.SpecialRules, "r");
  EXPECT_EQ(m.Type, Type::TROJAN);
}

// The multiplexer's marker: the carrier is served and every inner stream
// reaches the tunnel with its own destination and the carrier's additions.
TEST(Bridge, MuxCarrierStreamsReachTheTunnel) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::TROJAN, {adapter::inbound::WithInName("mux-in")});
  auto [client, server] = net::deadline::Pipe();
  // The source and user belong to the carrier. The inner streams bring only their destinations, so
  // the values checked below must have been passed down from here.
  ConnMetadata cm = To(transport::smux::kMarkerHost);
  cm.User = "alice";
  auto served = Start(h->NewConnection(Context::Background(), server, cm));
  StreamConnPtr carrier = client;
  transport::smux::ClientSettings cs;
  cs.Proto = transport::smux::Protocol::Smux;
  // The dial function hands out the one pipe end that the handler serves, so both streams have to
  // share it as their carrier.
  auto mux = *transport::smux::NewClient(cs, [carrier](ContextPtr) -> awaitable<Result<StreamConnPtr>> {
    co_return carrier;
  });
  for (uint16_t port : {80, 443}) {
    auto s = Await(mux->DialTCP(Context::Background(), "203.0.113.9", port));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // One byte of room is enough: the read is there to wait for the stream's outcome, and its
    // result does not matter.
    std::vector<uint8_t> b(1);
    (void)Await((*s)->Read(b));  // the status, then the tunnel's close
  }
  ASSERT_TRUE(Eventually([&] { return t->TCP() == 2; }));
  std::vector<std::string> dsts;
  for (const auto& m : t->streams) {
    dsts.push_back(m.RemoteAddress());
    EXPECT_EQ(m.InName, "mux-in");
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.SourceAddress(), "198.51.100.7:4000");
  }
  // The streams may reach the tunnel in either order. Sorted as text, port 443 comes before 80.
  std::sort(dsts.begin(), dsts.end());
  EXPECT_EQ(dsts, (std::vector<std::string>{"203.0.113.9:443", "203.0.113.9:80"}));
  // Ends the carrier, so that the serving call can finish and be collected.
  mux->Reset();
  testsupport::Get(served);
}

// The VMess multiplexing name goes to the slot's server when one is
// installed (the Mux.Cool server otherwise: muxcool_test).
TEST(Bridge, VmessMuxSlot) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::VMESS);
  // A server installed in the slot gets the session with this handler.
  SetVmessMuxServer([](std::shared_ptr<ListenerHandler> inner, ContextPtr, StreamConnPtr c,
                       ConnMetadata cm) -> awaitable<Error> {
    (void)c->Close();
    // The error's text carries the handler's type and the requested host, so one comparison shows
    // that both reached the slot's server.
    co_return Error::New(std::string(String(inner->Config().Type)) + " " + cm.DestinationHost);
  });
  auto [c2, s2] = net::deadline::Pipe();
  Error served = Await(h->NewConnection(Context::Background(), s2, To(kVmessMuxName)));
  // The slot is shared by all handlers, so it is emptied before the check; otherwise later tests
  // would run into this server.
  SetVmessMuxServer(nullptr);
  EXPECT_EQ(served.Message(), "Vmess v1.mux.cool");
}

// A packet connection to the packet-address name: the payload names each
// datagram's destination, replies get their source put in front.
class QueueConn final : public PacketConn {
 public:
  // What the session will read, in order. An empty queue reads as closed, which is how a test ends
  // the session.
  std::deque<Datagram> in;
  std::vector<std::pair<std::vector<uint8_t>, AddrPort>> out;
  awaitable<Result<Datagram>> ReadPacket() override {
    if (in.empty()) co_return Result<Datagram>(ErrClosed());
    Datagram d = std::move(in.front());
    in.pop_front();
    co_return d;
  }
  awaitable<Result<size_t>> WritePacket(std::span<const uint8_t> b, AddrPort from) override {
    // The bytes are copied, since the caller's buffer need not outlive the call.
    out.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), from);
    co_return b.size();
  }
  void SetReadDeadline(TimePoint) override {}
  Error Close() override { return {}; }
};

TEST(Bridge, PacketAddrForm) {
  auto t = std::make_shared<RecordingTunnel>();
  auto h = Handler(t, Type::VMESS);
  auto conn = std::make_shared<QueueConn>();
  // The datagram's own address is left empty, so the destination can only come from the payload.
  // That prefix must be removed again: the tunnel has to see just q.
  conn->in.push_back({*transport::vmess::EncodePacketAddr(*IpAddr::Parse("192.0.2.8"), 5353, Bytes("q")), {}, ""});
  ConnMetadata cm = To(kPacketAddrName);
  // A port that differs from the payload's, to show that 5353 wins.
  cm.Destination.port = 443;
  cm.InAddr = std::make_shared<UdpAddr>(*IpAddr::Parse("127.0.0.9"), 7000);
  // The packets outlive the session here: the reply is tried before the end.
  auto tunnel = t;
  // After the one datagram the queue reports closed, and the session takes that as its normal end.
  EXPECT_FALSE(Await(h->NewPacketConnection(Context::Background(), conn, cm)));
  ASSERT_EQ(t->UDP(), 1u);
  EXPECT_EQ(t->packets[0].second.RemoteAddress(), "192.0.2.8:5353");
  EXPECT_EQ(testsupport::Text(t->packets[0].first->Data()), "q");
  EXPECT_EQ(t->packets[0].second.InIP.String(), "127.0.0.9");
  EXPECT_EQ(t->packets[0].second.InPort, 7000);
}

TEST(Bridge, ConvertMetadata) {
  struct Case {
    std::string host;
    std::string ip;
    std::string wantHost;
    std::string wantIP;
  };
  const Case cases[] = {
      {"example.com", "", "example.com", "invalid IP"},
      {"10.1.2.3", "", "", "10.1.2.3"},
      {"", "2001:db8::1", "", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = *IpAddr::Parse(c.ip);
    m.DstPort = 8080;
    m.SrcIP = *IpAddr::Parse("127.0.0.1");
    m.SrcPort = 1000;
    ConnMetadata cm = ConvertMetadata(m);
    EXPECT_EQ(cm.DestinationHost, c.wantHost);
    EXPECT_EQ(cm.Destination.addr.String(), c.wantIP);
    EXPECT_EQ(cm.Destination.port, 8080);
    EXPECT_EQ(cm.Source.String(), "127.0.0.1:1000");
  }
}

// Only the refusals are tested. Both results are there without Await, so the calls refuse by
// themselves and no stream or packet has to reach the tunnel.
TEST(Bridge, DialerRefusesUdp) {
  Dialer d(std::make_shared<RecordingTunnel>(), "");
  auto r = d.DialContext(Context::Background(), "udp", "192.0.2.1:53");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unsupported network udp");
  auto p = d.ListenPacket(Context::Background(), "udp", "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "unsupported ListenPacket");
}

}  // namespace
}  // namespace krav::listener::sing
