// simple-obfs in both modes: the message shapes byte by byte, client and
// server sides against each other over a socket pair, the split header
// and the server-name checks.
#include "transport/simpleobfs/simpleobfs.hpp"

#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/files.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::simpleobfs {
namespace {

using namespace krav::testsupport;
using Buf = std::vector<uint8_t>;

// Gives n bytes or an empty buffer, never a part. Callers must assert the size before they index
// into the result.
Buf Read(StreamConn& c, size_t n) {
  Buf b(n);
  auto st = Await(net::ReadFull(c, b));
  if (!st.ok()) return {};
  return b;
}

TEST(SimpleObfsTls, ClientHelloShape) {
  Buf payload(100, 'p');
  auto hello = MakeClientHelloMsg(payload, "example.cc");
  // 327 is the 5-byte record header and the 322 bytes that its length field announces: 212 fixed,
  // 100 of payload and 10 of host name.
  ASSERT_EQ(hello.size(), 327u);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ(size_t(hello[3] << 8 | hello[4]), 212u + 100 + 10);
  // The payload travels as the body of a session ticket extension: type 0x0023, then the length
  // 0x0064, which is 100. The payload itself starts at 142 and ends at 242.
  EXPECT_EQ(Buf(hello.begin() + 138, hello.begin() + 142), (Buf{0x00, 0x23, 0x00, 0x64}));
  EXPECT_EQ(Buf(hello.begin() + 142, hello.begin() + 242), payload);
  // The server name extension follows the payload. Nine bytes come before the name (type, two
  // outer lengths, name type, name length), so it starts at 242 + 9 = 251.
  EXPECT_EQ(std::string(hello.begin() + 251, hello.begin() + 261), "example.cc");
}

// The 112 bytes are a 96-byte hello record (5 of header and 0x5B = 91 of body), a 6-byte change
// cipher spec record, a 5-byte record header and the 5 bytes of "hello".
TEST(SimpleObfsTls, ServerFirstWriteIs112Bytes) {
  auto p = MakeTcpPair();
  auto server = NewTLSObfsServer(p.server);
  ASSERT_TRUE(Await(server->Write(Bytes("hello"))));
  auto got = Read(*p.client, 112);
  ASSERT_EQ(got.size(), 112u);
  EXPECT_EQ(Buf(got.begin(), got.begin() + 5), (Buf{0x16, 0x03, 0x01, 0x00, 0x5B}));
  EXPECT_EQ(Buf(got.begin() + 96, got.begin() + 107), (Buf{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0, 5}));
  EXPECT_EQ(Text(std::span<const uint8_t>(got.data() + 107, 5)), "hello");
}

// Both modes, client against server: a large first write splits into the
// hello and records; small reads drain a record before the next header.
TEST(SimpleObfs, ClientAndServerBothModes) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "http");
    auto p = MakeTcpPair();
    auto client = tls ? NewTLSObfs(p.client, "example.cc") : NewHTTPObfs(p.client, "example.cc", "8388");
    auto server = tls ? NewTLSObfsServer(p.server) : NewHTTPObfsServer(p.server);
    std::string up = RandomBytes(20000, 1), up2 = RandomBytes(3000, 2), down = RandomBytes(50000, 3);
    // The test writes everything before it reads anything, 23000 bytes up and later 50000 down.
    // The sockets have to buffer that, so much larger sizes could leave a Write waiting for good.
    ASSERT_TRUE(Await(client->Write(Bytes(up))));
    ASSERT_TRUE(Await(client->Write(Bytes(up2))));
    std::string got;
    Buf b(300);
    // Reads of at most 300 bytes don't line up with the two writes, so the stream is compared as
    // one joined string of 23000 bytes.
    while (got.size() < up.size() + up2.size()) {
      auto n = Await(server->Read(b));
      ASSERT_TRUE(n) << n.error().Message();
      got.append(b.begin(), b.begin() + long(*n));
    }
    EXPECT_EQ(got, up + up2);
    ASSERT_TRUE(Await(server->Write(Bytes(down))));
    got.clear();
    while (got.size() < down.size()) {
      auto n = Await(client->Read(b));
      ASSERT_TRUE(n) << n.error().Message();
      got.append(b.begin(), b.begin() + long(*n));
    }
    EXPECT_EQ(got, down);
  }
}

TEST(SimpleObfsHttp, RequestHostAndSplitResponseHeader) {
  // The Host line leaves out port 80 and carries other ports, so both forms are checked:
  // "obfs.test" and "obfs.test:8388".
  for (const char* port : {"80", "8388"}) {
    auto p = MakeTcpPair();
    auto client = NewHTTPObfs(p.client, "obfs.test", port);
    ASSERT_TRUE(Await(client->Write(Bytes("body"))));
    Buf head(512);
    // A single Read has to bring the whole request, so header and body must arrive together and
    // fit into the 512 bytes of head.
    auto n = Await(p.server->Read(head));
    ASSERT_TRUE(n);
    std::string text(head.begin(), head.begin() + long(*n));
    std::string want = std::string("Host: obfs.test") + (std::string(port) == "80" ? "\r\n" : ":8388\r\n");
    EXPECT_NE(text.find("GET / HTTP/1.1\r\n" + want), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Length: 4\r\nConnection: Upgrade\r\nSec-Websocket-Key: "), std::string::npos);
    EXPECT_TRUE(text.ends_with("Upgrade: websocket\r\n\r\nbody")) << text;

    // The response header in two pieces is gathered, not taken for an end.
    ASSERT_TRUE(Await(p.server->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\nUpg"))));
    // The cut falls inside the word "Upgrade", so the blank line that ends the header comes only
    // with the second piece, followed at once by ten bytes of payload.
    ASSERT_TRUE(Await(p.server->Write(Bytes("rade: websocket\r\n\r\n0123456789"))));
    // With room for 4 bytes a read, the ten bytes take at least three reads. What arrived behind
    // the header must therefore be kept from one Read to the next.
    Buf small(4);
    std::string got;
    while (got.size() < 10) {
      auto r = Await(client->Read(small));
      ASSERT_TRUE(r) << r.error().Message();
      got.append(small.begin(), small.begin() + long(*r));
    }
    EXPECT_EQ(got, "0123456789");
  }
}

TEST(SimpleObfsHttp, ServerRefusesOtherRequests) {
  // Each request breaks one condition only: the first has the wrong method with the right
  // Connection value, the second the right method with the wrong value. Both come back as a plain
  // end of stream.
  for (const char* req : {"POST / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
                          "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"}) {
    auto p = MakeTcpPair();
    auto server = NewHTTPObfsServer(p.server);
    ASSERT_TRUE(Await(p.client->Write(Bytes(req))));
    Buf b(100);
    auto n = Await(server->Read(b));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ErrEof());
  }
}

TEST(SimpleObfsTls, ServerChecksTheServerNameLength) {
  auto p = MakeTcpPair();
  auto server = NewTLSObfsServer(p.server);
  auto hello = MakeClientHelloMsg(Bytes("abc"), "name.test");
  // The 3-byte payload ends at 145, and the name's length field lies 7 bytes further, at 152 and
  // 153. The index works out to 153, the low byte, so a length of 9 becomes 0x49 = 73.
  hello[151 + 3 - 2 + 1] ^= 0x40;  // the name's own length no longer agrees
  ASSERT_TRUE(Await(p.client->Write(hello)));
  Buf b(100);
  auto n = Await(server->Read(b));
  ASSERT_TRUE(n);
  // The payload lies ahead of the name in the hello and is handed out before the name is checked,
  // so the first read still succeeds.
  EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *n)), "abc");
  // This record is well formed, with one byte of data. The error of the next read can therefore
  // only come from the hello's bad name length.
  uint8_t rec[] = {0x17, 0x03, 0x03, 0x00, 0x01, 'x'};
  ASSERT_TRUE(Await(p.client->Write(rec)));
  auto bad = Await(server->Read(b));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tls obfs: malformed server name extension");
}

}  // namespace
}  // namespace krav::transport::simpleobfs
