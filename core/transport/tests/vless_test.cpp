// VLESS framing over a loopback TCP pair: the request header's bytes, the
// response header skipped at the first read, UDP datagrams with their
// length, a datagram longer than the reader's buffer consumed and dropped,
// one over 65535 bytes refused; and XUDP and packet addresses over VLESS
// against the server halves written here.
#include "transport/vless/vless.hpp"

#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"
#include "transport/vmess/packetaddr.hpp"
#include "transport/vmess/xudp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::vless {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

Client TestClient(std::optional<Addons> addons = std::nullopt) {
  Client c;
  // Sixteen distinct values, 0xa0 to 0xaf, so a shifted or reordered UUID would show in the header
  // comparison.
  for (int i = 0; i < 16; ++i) c.uuid[i] = uint8_t(0xa0 + i);
  c.addons = std::move(addons);
  return c;
}

std::vector<uint8_t> Uuid() {
  auto u = TestClient().uuid;
  return {u.begin(), u.end()};
}

awaitable<Result<std::vector<uint8_t>>> ReadN(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  auto st = co_await net::ReadFull(*c, b);
  if (!st.ok()) co_return st.error();
  co_return b;
}

awaitable<Status> WriteAll(StreamConnPtr c, std::vector<uint8_t> b) {
  auto w = co_await c->Write(b);
  if (!w.ok()) co_return w.error();
  co_return Status();
}

TEST(VlessTest, RequestHeaderLayout) {
  // The address is kept in wire form: a domain starts with its own length byte, here 1 for "h".
  DstAddr h{false, kAtypDomainName, {1, 'h'}, 443, false};
  std::vector<uint8_t> want = {0};
  auto u = Uuid();
  want.insert(want.end(), u.begin(), u.end());
  // After the version and the UUID come the addons length 0, command 1, port 443 as 0x01 0xbb,
  // address type 2, the domain with its length, and at once the payload "pl".
  want.insert(want.end(), {0, 1, 0x01, 0xbb, 2, 1, 'h', 'p', 'l'});
  EXPECT_EQ(EncodeRequest(TestClient(), h, Bytes("pl")), want);

  auto vision = EncodeRequest(TestClient(Addons{std::string(kXRV), {}}), h, {});
  ASSERT_GT(vision.size(), 19u + 18);
  // The addons take 18 bytes: a protobuf tag for field 1 (0x0a), the length 16 (0x10) and the 16
  // characters of the flow name. Their own length stands at index 17, right after the UUID.
  EXPECT_EQ(vision[17], 18);
  EXPECT_EQ(vision[18], 0x0a);
  EXPECT_EQ(vision[19], 0x10);
  EXPECT_EQ(std::string(vision.begin() + 20, vision.begin() + 36), kXRV);
  EXPECT_TRUE(EncodeAddons(Addons{}).empty());

  // A mux request ends at its command byte, 1 + 16 + 1 + 1 = 19 bytes, without port or address.
  // That is why the parse below expects port 0 for it and does not compare the address.
  DstAddr mux{true, kAtypIPv4, {1, 2, 3, 4}, 53, true};
  auto m = EncodeRequest(TestClient(), mux, {});
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(m.back(), kCommandMux);
  DstAddr udp{true, kAtypIPv6, std::vector<uint8_t>(16, 0), 53, false};
  auto p = EncodeRequest(TestClient(), udp, {});
  // Version, UUID, addons length, command, port and address type make 22 bytes, and the IPv6
  // address adds 16.
  ASSERT_EQ(p.size(), 22u + 16);
  EXPECT_EQ(p[18], kCommandUDP);
  EXPECT_EQ(p[21], kAtypIPv6);

  // The server half reads each back, asking for more while it is cut short.
  for (const auto& [dst, bytes] : std::vector<std::pair<DstAddr, std::vector<uint8_t>>>{{h, want}, {mux, m}, {udp, p}}) {
    auto full = ParseRequest(bytes);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->need, 0u);
    // A header cut at n bytes is no error: need must be greater than n, so that a caller who reads
    // up to need makes progress. The loop stops at the header's size because the payload is not
    // part of it.
    for (size_t n = 0; n < full->request.size; ++n) {
      auto part = ParseRequest(std::span<const uint8_t>(bytes).first(n));
      ASSERT_TRUE(part.ok());
      EXPECT_GT(part->need, n);
    }
    if (!dst.Mux) {
      EXPECT_EQ(full->request.dst.Addr, dst.Addr);
    }
    EXPECT_EQ(full->request.dst.Port, dst.Mux ? 0 : dst.Port);
    EXPECT_EQ(full->request.dst.Mux, dst.Mux);
  }
  // A wrong version byte is refused outright, instead of asking for more input.
  EXPECT_FALSE(ParseRequest(std::vector<uint8_t>(20, 1)).ok());
}

TEST(VlessTest, HeaderWithTheFirstWriteAndResponseSkipped) {
  auto p = MakeTcpPair();
  DstAddr dst{false, kAtypIPv4, {127, 0, 0, 1}, 80, false};
  auto c = NewConn(p.client, TestClient(), dst);
  ASSERT_TRUE(c.ok());
  // The header waits for the first write. Until it is out the writer is not replaceable, since
  // writing past this layer to the stream below would leave the header unsent.
  EXPECT_TRUE(*(*c)->NeedHandshake());
  EXPECT_FALSE((*c)->WriterReplaceable());
  ASSERT_TRUE(Await((*c)->Write(Bytes("hi"))).ok());
  EXPECT_FALSE(*(*c)->NeedHandshake());
  EXPECT_TRUE((*c)->WriterReplaceable());
  // The header for an IPv4 target is 22 + 4 = 26 bytes, and "hi" follows it directly.
  auto got = Await(ReadN(p.server, 26 + 2));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(*got).subspan(26)), "hi");
  // A response with three addon bytes, then data.
  ASSERT_TRUE(Await(WriteAll(p.server, {0, 3, 'x', 'y', 'z', 'd', 'a', 't', 'a'})).ok());
  // The reader has to skip version 0, the addon length 3 and those three bytes, and may return
  // "data" from the same segment. With the response header gone the reader becomes replaceable.
  std::vector<uint8_t> b(16);
  auto r = Await((*c)->Read(b));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(*r)), "data");
  EXPECT_TRUE((*c)->ReaderReplaceable());

  auto q = MakeTcpPair();
  auto bad = NewConn(q.client, TestClient(), dst);
  // Version 1 in the response fails the read, although this connection has never written its own
  // request.
  ASSERT_TRUE(Await(WriteAll(q.server, {1, 0, 'x'})).ok());
  auto e = Await((*bad)->Read(b));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "unexpected response version");
}

TEST(VlessTest, UdpDatagrams) {
  auto p = MakeTcpPair();
  DstAddr dst{true, kAtypIPv4, {127, 0, 0, 1}, 53, false};
  auto c = NewConn(p.client, TestClient(), dst);
  auto remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 53);
  PacketConn pc(*c, remote);
  ASSERT_TRUE(Await(pc.WriteTo(Bytes("hello"), remote)).ok());
  // 26 header bytes, then a two-byte length and five bytes of payload: the length stands at 26 and
  // 27, the text starts at 28.
  auto got = Await(ReadN(p.server, 26 + 7));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[26], 0);
  EXPECT_EQ((*got)[27], 5);
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(*got).subspan(28)), "hello");

  // A datagram longer than the buffer: "short buffer", dropped whole, and
  // the next one reads cleanly.
  ASSERT_TRUE(Await(WriteAll(p.server, {0, 0, 0, 10, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 2, 'o', 'k'})).ok());
  // The server has sent the response header 0, 0, then lengths 10 and 2 with their data. Four
  // bytes are too few for the first datagram and enough for "ok". If the ten bytes were not
  // consumed, the next length would be read from the middle of them.
  std::vector<uint8_t> small(4);
  auto r = Await(pc.ReadFrom(small));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "short buffer");
  r = Await(pc.ReadFrom(small));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(small).first(r->first)), "ok");
  // These datagrams carry no address, so the source reported is the remote given to the
  // PacketConn.
  EXPECT_EQ(r->second->String(), "127.0.0.1:53");

  // The length field has 16 bits, so 65535 is the largest datagram that can be framed and 65536
  // must fail before it is sent with a wrapped length.
  std::vector<uint8_t> huge(65536);
  auto w = Await(pc.WriteTo(huge, remote));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "packet too large");
  std::vector<uint8_t> max(65535, 7);
  ASSERT_TRUE(Await(pc.WriteTo(max, remote)).ok());
}

TEST(VlessTest, VisionNeedsTLSOrEncryptionBelow) {
  auto p = MakeTcpPair();
  // The pair is plain TCP, without TLS or an encryption layer. The refusal comes from NewConn
  // itself, so the caller gets no connection rather than a failure at the first write.
  auto c = NewConn(p.client, TestClient(Addons{std::string(kXRV), {}}), DstAddr{});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

// The server half of XUDP: reads the VLESS request and the new frame,
// answers with a keep frame from another address.
awaitable<Result<std::string>> ServeXudp(StreamConnPtr s) {
  // A mux request is 19 bytes with the command last, so the XUDP frame begins right after it.
  auto head = co_await ReadN(s, 19);
  if (!head.ok()) co_return head.error();
  if ((*head)[18] != kCommandMux) co_return Error::New("not mux");
  auto len = co_await ReadN(s, 2);
  if (!len.ok()) co_return len.error();
  // A frame is a big-endian metadata length, the metadata, then a data length and the data.
  // Reading the parts one by one leaves nothing of the frame in the stream.
  auto meta = co_await ReadN(s, size_t((*len)[0]) << 8 | (*len)[1]);
  if (!meta.ok()) co_return meta.error();
  auto m = vmess::ParseXUDPMeta(*meta);
  if (!m.ok()) co_return m.error();
  auto dl = co_await ReadN(s, 2);
  if (!dl.ok()) co_return dl.error();
  auto data = co_await ReadN(s, size_t((*dl)[0]) << 8 | (*dl)[1]);
  if (!data.ok()) co_return data.error();
  // The VLESS response header (version 0, no addons) has to stand before the first frame, because
  // the client strips it at its first read.
  std::vector<uint8_t> reply = {0, 0};
  std::vector<uint8_t> from = {1, 9, 9, 9, 9, 0, 99};
  auto frame = vmess::EncodeXUDPFrame(vmess::kFrameKeep, from, std::nullopt, Bytes("pong"));
  reply.insert(reply.end(), frame.begin(), frame.end());
  if (auto st = co_await WriteAll(s, reply); !st.ok()) co_return st.error();
  std::string id;
  // ID bytes 1 to 8 become the digits "12345678"; a frame without an ID would give "00000000" and
  // fail the comparison.
  for (uint8_t b : m->globalID.value_or(std::array<uint8_t, 8>{})) id += char('0' + b);
  co_return testsupport::Text(*data) + " " + testsupport::Text(m->socksAddr) + " " + id;
}

TEST(VlessTest, XudpAgainstTheServerHalf) {
  auto p = MakeTcpPair();
  // The server half runs beside the client, as each waits for the other: it answers after it has
  // read the frame, and the client's read waits for that answer.
  auto server = testsupport::Start(ServeXudp(p.server));
  DstAddr dst{true, kAtypIPv4, {1, 2, 3, 4}, 53, true};
  auto c = NewConn(p.client, TestClient(), dst);
  auto to = std::make_shared<UdpAddr>(IpAddr::V4(1, 2, 3, 4), 53);
  vmess::XUDPConn pc(*c, to, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(Await(pc.WriteTo(Bytes("ping"), to)).ok());
  std::vector<uint8_t> b(64);
  auto r = Await(pc.ReadFrom(b));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(r->first)), "pong");
  EXPECT_EQ(r->second->String(), "9.9.9.9:99");
  auto served = testsupport::Get(server);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  std::string addr = testsupport::Text(std::vector<uint8_t>{1, 1, 2, 3, 4, 0, 53});
  EXPECT_EQ(*served, "ping " + addr + " 12345678");
}

// The server half of packet addresses: the request names the marker; each
// datagram carries its address.
awaitable<Result<std::string>> ServePacketAddr(StreamConnPtr s) {
  // 22 bytes up to the address type, then a length byte and the 25 characters of the marker
  // domain. The name itself starts at index 23.
  auto head = co_await ReadN(s, 22 + 26);
  if (!head.ok()) co_return head.error();
  std::string host = testsupport::Text(std::span<const uint8_t>(*head).subspan(23, 25));
  auto len = co_await ReadN(s, 2);
  if (!len.ok()) co_return len.error();
  auto packet = co_await ReadN(s, size_t((*len)[0]) << 8 | (*len)[1]);
  if (!packet.ok()) co_return packet.error();
  auto d = vmess::DecodePacketAddr(*packet);
  if (!d.ok()) co_return d.error();
  auto reply = vmess::EncodePacketAddr(std::make_shared<UdpAddr>(IpAddr::V4(8, 8, 4, 4), 53), Bytes("answer"));
  // Response header 0, 0, then the datagram's length. One low byte is enough here: 7 address bytes
  // plus "answer" are 13. A reply over 255 bytes would need the high byte as well.
  std::vector<uint8_t> out = {0, 0, 0, uint8_t(reply->size())};
  out.insert(out.end(), reply->begin(), reply->end());
  if (auto st = co_await WriteAll(s, out); !st.ok()) co_return st.error();
  co_return host + " " + d->from->String() + " " + testsupport::Text(d->payload);
}

TEST(VlessTest, PacketAddrAgainstTheServerHalf) {
  auto p = MakeTcpPair();
  auto server = testsupport::Start(ServePacketAddr(p.server));
  // A VLESS domain starts with its length, and the marker name has 25 characters.
  std::vector<uint8_t> marker = {25};
  marker.insert(marker.end(), vmess::kPacketAddrDomain.begin(), vmess::kPacketAddrDomain.end());
  DstAddr dst{true, kAtypDomainName, marker, vmess::kPacketAddrPort, false};
  auto c = NewConn(p.client, TestClient(), dst);
  auto remote = std::make_shared<UdpAddr>(IpAddr::V4(1, 1, 1, 1), 53);
  // Two layers share the framing: PacketAddrConn puts the address before the payload, and the
  // PacketConn below puts the length before both.
  vmess::PacketAddrConn pc(std::make_shared<PacketConn>(*c, remote));
  ASSERT_TRUE(Await(pc.WriteTo(Bytes("query"), remote)).ok());
  std::vector<uint8_t> b(64);
  auto r = Await(pc.ReadFrom(b));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(r->first)), "answer");
  // The source comes from the datagram's own address and not from remote, which is 1.1.1.1.
  EXPECT_EQ(r->second->String(), "8.8.4.4:53");
  auto served = testsupport::Get(server);
  ASSERT_TRUE(served.ok()) << served.error().Message();
  EXPECT_EQ(*served, "sp.packet-addr.v2fly.arpa 1.1.1.1:53 query");
}

}  // namespace
}  // namespace krav::transport::vless
