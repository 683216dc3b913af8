// The Mux.Cool server: TCP sub-connections side by side with their
// destinations and ends, UDP sub-connections in the v2ray form and as
// XUDP (session 0, addresses per frame), the frame reader's refusals, and
// the bridge's "v1.mux.cool" name served by it.
#include "listener/muxcool/muxcool.hpp"
#include "listener/sing/handler.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "testing/async.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace krav::listener::muxcool {
namespace {

using testsupport::Await;
using testsupport::Eventually;

// Echoes every stream and every datagram (from its destination); records
// what it saw.
class EchoTunnel final : public Tunnel {
 public:
  // Echoes until a read or write fails, then closes its side. That close is what makes the server
  // answer a client's end frame with one of its own.
  awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) override {
    {
      std::lock_guard l(mu);
      streams.push_back(metadata);
    }
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n.ok()) break;
      auto w = co_await conn->Write(std::span<const uint8_t>(b.data(), *n));
      if (!w.ok()) break;
    }
    (void)conn->Close();
  }
  void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) override {
    // The reply must seem to come from where the packet was sent. A destination given by name has
    // no IP, so a fixed address is used for it.
    AddrPtr from = std::make_shared<UdpAddr>(metadata.DstIP.IsValid() ? metadata.DstIP : IpAddr::V4(192, 0, 2, 7),
                                             metadata.DstPort);
    {
      std::lock_guard l(mu);
      packets.push_back(metadata);
    }
    // The bytes are copied out before the packet is moved into the coroutine that answers.
    std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
    // Packet, data and address are passed as parameters and not captured: parameters live in the
    // coroutine frame, whereas captures would die with the temporary lambda at the first
    // suspension.
    Spawn([](UDPPacketPtr p, std::vector<uint8_t> d, AddrPtr from) -> awaitable<void> {
      (void)co_await p->WriteBack(d, from);
    }(std::move(packet), std::move(data), std::move(from)),
          "echo udp");
  }
  ::krav::NatTable& NatTable() override { throw std::logic_error("no NAT table"); }
  // Returns a copy made under the lock, as handlers may still be adding entries while a test looks
  // at it.
  std::vector<Metadata> Streams() {
    std::lock_guard l(mu);
    return streams;
  }
  std::vector<Metadata> Packets() {
    std::lock_guard l(mu);
    return packets;
  }
  std::mutex mu;
  std::vector<Metadata> streams;
  std::vector<Metadata> packets;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Targets are given to the codec, and come back from it, as type, address, port. In the raw frames
// below the port stands before the address type, so these bytes cannot be pasted into a hand-built
// frame.
std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {1, a, b, c, d, uint8_t(port >> 8), uint8_t(port)};
}
// The length is a single byte, so a host may have at most 255 characters. The type is 3 in this
// form, while a name in a raw frame has type 2.
std::vector<uint8_t> Name(std::string_view host, uint16_t port) {
  std::vector<uint8_t> out = {3, uint8_t(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

struct Frame {
  FrameMeta meta;
  std::vector<uint8_t> data;
};

// Reads exactly one frame: a two-byte length, the metadata, and a second length with data only if
// the option bit says so. Both lengths are high byte first. Frames must be taken one after
// another, since a byte too many or too few would shift all that follow.
Frame ReadFrame(const StreamConnPtr& c) {
  uint8_t two[2];
  EXPECT_TRUE(Await(net::ReadFull(*c, two)).ok());
  std::vector<uint8_t> meta(size_t(two[0]) << 8 | two[1]);
  EXPECT_TRUE(Await(net::ReadFull(*c, meta)).ok());
  Frame f;
  auto m = ParseFrameMeta(meta);
  EXPECT_TRUE(m.ok());
  if (m.ok()) f.meta = *m;
  if (f.meta.option & kOptionData) {
    EXPECT_TRUE(Await(net::ReadFull(*c, two)).ok());
    f.data.resize(size_t(two[0]) << 8 | two[1]);
    if (!f.data.empty()) EXPECT_TRUE(Await(net::ReadFull(*c, f.data)).ok());
  }
  return f;
}

// The ASSERT leaves only this helper, so after a failed write the test itself goes on.
void Write(const StreamConnPtr& c, const std::vector<uint8_t>& b) { ASSERT_TRUE(Await(c->Write(b)).ok()); }

struct Served {
  std::shared_ptr<EchoTunnel> tunnel = std::make_shared<EchoTunnel>();
  StreamConnPtr client;
  std::future<Error> done;
};

// Runs the server on one end of an in-memory pipe and gives the test the other. The source and
// user set here belong to the carrying connection, and the tests expect them again on its
// sub-connections. The future yields the error with which serving ended, so a test closes the
// client before it waits for it.
Served Start(std::string user = "alice") {
  Served s;
  sing::ListenerConfig lc;
  lc.Tunnel = s.tunnel;
  lc.Type = Type::VMESS;
  auto h = *sing::NewListenerHandler(lc);
  auto [client, server] = net::deadline::Pipe();
  s.client = client;
  sing::ConnMetadata cm;
  cm.Source = {*IpAddr::Parse("198.51.100.4"), 40000};
  cm.User = std::move(user);
  s.done = testsupport::Start(Serve(h, Context::Background(), server, cm));
  return s;
}

TEST(MuxCool, TcpSubConnectionsSideBySide) {
  auto s = Start();
  // Session 1 brings its first data in the new frame; session 2 opens without any and sends it in
  // a keep frame. Both ways must reach the tunnel.
  Write(s.client, EncodeFrame(1, kStatusNew, kOptionData, kNetworkTCP, Name("example.test", 80), Bytes("one")));
  Write(s.client, EncodeFrame(2, kStatusNew, 0, kNetworkTCP, V4(203, 0, 113, 9, 443), {}));
  Write(s.client, EncodeFrame(2, kStatusKeep, kOptionData, 0, {}, Bytes("two")));
  // The two echoes run independently and may answer in either order, so they are collected by
  // session id.
  std::map<uint16_t, std::string> got;
  for (int i = 0; i < 2; ++i) {
    Frame f = ReadFrame(s.client);
    EXPECT_EQ(f.meta.status, kStatusKeep);
    EXPECT_TRUE(f.meta.target.empty());
    got[f.meta.session] = std::string(f.data.begin(), f.data.end());
  }
  EXPECT_EQ(got, (std::map<uint16_t, std::string>{{1, "one"}, {2, "two"}}));
  // Both streams are recorded by now, because the tunnel notes the metadata before it echoes
  // anything.
  auto streams = s.tunnel->Streams();
  ASSERT_EQ(streams.size(), 2u);
  std::set<std::string> dsts;
  for (auto& m : streams) {
    dsts.insert(m.RemoteAddress());
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.SrcIP.String(), "198.51.100.4");
  }
  EXPECT_EQ(dsts, (std::set<std::string>{"example.test:80", "203.0.113.9:443"}));
  // The client's end of 1 ends the echo there, which answers with its own.
  Write(s.client, EncodeFrame(1, kStatusEnd, 0, 0, {}, {}));
  Frame end = ReadFrame(s.client);
  EXPECT_EQ(end.meta.session, 1);
  EXPECT_EQ(end.meta.status, kStatusEnd);
  // 2 still works; keep-alive frames are passed over.
  Write(s.client, EncodeFrame(0, kStatusKeepAlive, kOptionData, 0, {}, Bytes("zz")));
  // The keep-alive frame carried two bytes of data. Had the server not consumed them, it would
  // take them for the start of this frame.
  Write(s.client, EncodeFrame(2, kStatusKeep, kOptionData, 0, {}, Bytes("again")));
  Frame f = ReadFrame(s.client);
  EXPECT_EQ(f.meta.session, 2);
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "again");
  // Data for a sub-connection that does not exist gets an end frame.
  Write(s.client, EncodeFrame(9, kStatusKeep, kOptionData, 0, {}, Bytes("x")));
  Frame gone = ReadFrame(s.client);
  EXPECT_EQ(gone.meta.session, 9);
  EXPECT_EQ(gone.meta.status, kStatusEnd);
  (void)s.client->Close();
  // A client that closes between frames is a normal end, so no error is reported.
  EXPECT_FALSE(testsupport::Get(s.done));
}

TEST(MuxCool, UdpAndXudp) {
  auto s = Start();
  // v2ray's form: a UDP sub-connection whose keep frames name no address.
  Write(s.client, EncodeFrame(3, kStatusNew, kOptionData, kNetworkUDP, V4(192, 0, 2, 1, 53), Bytes("q1")));
  Frame r1 = ReadFrame(s.client);
  EXPECT_EQ(r1.meta.session, 3);
  EXPECT_EQ(r1.meta.network, kNetworkUDP);
  // The reply names its sender, which is the address the echo answered from.
  EXPECT_EQ(r1.meta.target, V4(192, 0, 2, 1, 53));
  EXPECT_EQ(r1.data, Bytes("q1"));
  // With no address in the frame, the server has to use the one from the new frame of session 3.
  Write(s.client, EncodeFrame(3, kStatusKeep, kOptionData, 0, {}, Bytes("q2")));
  Frame r2 = ReadFrame(s.client);
  EXPECT_EQ(r2.meta.target, V4(192, 0, 2, 1, 53));
  EXPECT_EQ(r2.data, Bytes("q2"));

  // XUDP: session 0, a global id after the new frame's address, each keep
  // frame with its own address.
  std::vector<uint8_t> meta = {0, 0, kStatusNew, kOptionData, kNetworkUDP, 0x14, 0xE9, 1, 192, 0, 2, 2};
  // The eight bytes of the id bring the metadata from 12 to 20 bytes, which the length in front
  // must count. The port bytes 0x14, 0xE9 are 5353.
  meta.insert(meta.end(), 8, 0xAB);
  std::vector<uint8_t> xnew = {0, uint8_t(meta.size())};
  xnew.insert(xnew.end(), meta.begin(), meta.end());
  xnew.insert(xnew.end(), {0, 2, 'x', '1'});
  Write(s.client, xnew);
  Frame x1 = ReadFrame(s.client);
  EXPECT_EQ(x1.meta.session, 0);
  EXPECT_EQ(x1.meta.target, V4(192, 0, 2, 2, 5353));
  EXPECT_EQ(x1.data, Bytes("x1"));
  // The target differs from the one in the new frame, and the reply must come from it: in this
  // form each frame chooses its own destination.
  Write(s.client, EncodeFrame(0, kStatusKeep, kOptionData, kNetworkUDP, V4(192, 0, 2, 3, 123), Bytes("x2")));
  Frame x2 = ReadFrame(s.client);
  EXPECT_EQ(x2.meta.target, V4(192, 0, 2, 3, 123));
  EXPECT_EQ(x2.data, Bytes("x2"));

  auto packets = s.tunnel->Packets();
  ASSERT_EQ(packets.size(), 4u);
  // Each datagram was sent only after the reply to the one before, so the order is fixed and index
  // 3 is the last XUDP packet.
  EXPECT_EQ(packets[3].RemoteAddress(), "192.0.2.3:123");
  EXPECT_EQ(packets[3].InUser, "alice");
  // Two sub-connections are two NAT sessions.
  Write(s.client, EncodeFrame(3, kStatusEnd, 0, 0, {}, {}));
  Frame end = ReadFrame(s.client);
  EXPECT_EQ(end.meta.session, 3);
  EXPECT_EQ(end.meta.status, kStatusEnd);
  (void)s.client->Close();
  EXPECT_FALSE(testsupport::Get(s.done));
}

TEST(MuxCool, FrameReaderRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> meta;
    bool ok;
  };
  std::vector<Case> cases = {
      {"short", {0, 1, 1}, false},
      {"new without network", {0, 1, 1, 0}, false},
      {"unknown network", {0, 1, 1, 0, 7, 0, 80, 1, 1, 2, 3, 4}, false},
      {"unknown address type", {0, 1, 1, 0, 1, 0, 80, 9, 1, 2, 3, 4}, false},
      {"cut address", {0, 1, 1, 0, 1, 0, 80, 2, 9, 'a'}, false},
      {"new tcp", {0, 1, 1, 0, 1, 0, 80, 1, 1, 2, 3, 4}, true},
      {"keep without address", {0, 1, 2, 1}, true},
      {"end", {0, 1, 3, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFrameMeta(c.meta).ok(), c.ok) << c.name;
  // A bad frame ends the session with the error and closes the stream.
  auto s = Start();
  // The length 5 matches the bytes that follow, so the frame arrives whole and is refused for its
  // content, not for a stream cut short.
  Write(s.client, {0, 5, 0, 1, 1, 0, 7});
  Error err = testsupport::Get(s.done);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid mux frame");
}

TEST(MuxCool, BridgeNameServed) {
  auto t = std::make_shared<EchoTunnel>();
  sing::ListenerConfig lc;
  lc.Tunnel = t;
  lc.Type = Type::VMESS;
  auto h = *sing::NewListenerHandler(lc);
  auto [client, server] = net::deadline::Pipe();
  sing::ConnMetadata cm;
  // Here the stream enters through the handler's NewConnection, and this destination name is what
  // marks it as carrying mux frames.
  cm.DestinationHost = std::string(sing::kVmessMuxName);
  auto done = testsupport::Start(h->NewConnection(Context::Background(), server, cm));
  Write(client, EncodeFrame(1, kStatusNew, kOptionData, kNetworkTCP, V4(203, 0, 113, 1, 80), Bytes("hi")));
  Frame f = ReadFrame(client);
  EXPECT_EQ(f.data, Bytes("hi"));
  (void)client->Close();
  EXPECT_FALSE(testsupport::Get(done));
}

}  // namespace
}  // namespace krav::listener::muxcool
