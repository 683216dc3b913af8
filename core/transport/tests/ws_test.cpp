// WebSocket over loopback TCP: our client against our server and against a
// scripted peer that checks the wire: frame headers, pings, continuation
// frames, oversized control frames, the accept check, early data, the
// HTTP-upgrade variant with and without fast open.
#include "transport/ws/ws.hpp"

#include "common/structure/text.hpp"
#include "net/conn/buffered_conn.hpp"
#include "net/conn/io.hpp"
#include "net/conn/layers.hpp"
#include "testing/files.hpp"
#include "net/conn/websocket.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::ws {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Get;
using testsupport::MakeTcpPair;
using testsupport::Start;
using testsupport::Text;

// Both arguments are taken by value and so live in the coroutine frame: a temporary such as
// Frame(...) passed by a caller stays alive while the write is suspended. The number of bytes
// written is dropped, and only an error is passed on.
awaitable<Status> WriteAll(StreamConnPtr c, std::string data) {
  auto w = co_await c->Write(Bytes(data));
  if (!w.ok()) co_return w.error();
  co_return Status();
}

// Fills exactly n bytes through net::ReadFull, so the caller need not care how reads fall on frame
// borders. On an error the partly filled string is thrown away.
awaitable<Result<std::string>> ReadN(StreamConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto st = co_await net::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!st.ok()) co_return st.error();
  co_return out;
}

// The scripted peer: reads the upgrade request and answers it.
struct Peer {
  // Later reads must go through this wrapper and not the bare socket, because it may already hold
  // bytes that came right behind the request head.
  net::BufferedConnPtr conn;
  UpgradeRequest req;
};
// Without a scripted answer the peer sends a correct 101, with the accept value worked out from
// the request's key. A scripted answer goes out as given, which lets tests send a wrong accept, a
// refusal, or payload glued to the head.
awaitable<Result<Peer>> Accept(StreamConnPtr server, std::string answer = "") {
  auto bc = net::NewBufferedConn(server);
  auto req = co_await ReadUpgradeRequest(*bc);
  if (!req.ok()) co_return req.error();
  if (answer.empty())
    answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             net::GetWebSocketSecAccept(req->Get("Sec-WebSocket-Key")) + "\r\n\r\n";
  auto w = co_await WriteAll(bc, answer);
  if (!w.ok()) co_return w.error();
  co_return Peer{bc, *req};
}

// The first byte is given as it stands on the wire: FIN in the top bit, the opcode in the low
// four. 0x89 becomes opcode 9 (ping) with FIN set, 0x02 a binary frame without FIN.
std::string Frame(uint8_t first, std::string_view payload) {
  auto f = EncodeFrame(first & 0x0f, first & 0x80, false, 0, Bytes(payload));
  return std::string(f.begin(), f.end());
}

WebsocketConfig Config(std::string path = "/ws") {
  WebsocketConfig c;
  c.Host = "example.test";
  c.Port = "80";
  c.Path = std::move(path);
  return c;
}

struct Dialled {
  StreamConnPtr client;
  Peer peer;
};
// The peer has to be started before the client is awaited, because the dial waits for the 101.
// This does not suit a dial with early data: that sends no request until the first write, so
// Get(peer) would wait for it in vain. Failures are thrown because gtest's ASSERT macros need a
// function returning void.
Dialled Dial(WebsocketConfig cfg, std::string answer = "") {
  auto p = MakeTcpPair();
  auto peer = Start(Accept(p.server, answer));
  auto c = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
  auto got = Get(peer);
  if (!c.ok()) throw std::runtime_error(c.error().Message());
  if (!got.ok()) throw std::runtime_error(got.error().Message());
  return {*c, *got};
}

TEST(WebsocketTest, FrameHeadersBySize) {
  auto d = Dial(Config());
  EXPECT_EQ(d.peer.req.Target, "/ws");
  EXPECT_EQ(d.peer.req.Get("Host"), "example.test");
  EXPECT_EQ(d.peer.req.Get("Sec-WebSocket-Version"), "13");
  struct Case {
    // The header counts 2 fixed bytes, 0, 2 or 8 bytes of extended length, and the 4-byte mask
    // key: 6 for 125, 8 for 126 and 65535, 14 for 65536. The marker is the 7-bit length field: the
    // length itself up to 125, then 126 for a 16-bit length and 127 for a 64-bit one.
    size_t n, header;
    uint8_t marker;
  } cases[] = {{125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}};
  for (auto c : cases) {
    SCOPED_TRACE(c.n);
    std::string payload(c.n, 'p');
    ASSERT_TRUE(Await(WriteAll(d.client, payload)));
    // All cases share one connection, so exactly one frame must be taken here; a byte more or less
    // would shift the next case's header.
    auto wire = Await(ReadN(d.peer.conn, c.header + c.n));
    ASSERT_TRUE(wire);
    EXPECT_EQ(uint8_t((*wire)[0]), 0x82);
    EXPECT_EQ(uint8_t((*wire)[1]), 0x80 | c.marker);  // masked
    std::vector<uint8_t> body(wire->begin() + c.header, wire->end());
    uint32_t key = 0;
    // The key is the last four header bytes, put together with the first wire byte lowest, as
    // MaskWebSocket takes it. Masking is an XOR, so the same call also removes the mask.
    for (int i = 0; i < 4; ++i) key |= uint32_t(uint8_t((*wire)[c.header - 4 + i])) << (8 * i);
    net::MaskWebSocket(key, body);
    EXPECT_EQ(Text(body), payload);
  }
}

TEST(WebsocketTest, PingsAnsweredContinuationDropped) {
  auto d = Dial(Config());
  // A ping, a binary frame with FIN clear, the continuation that finishes it, and a whole binary
  // frame. The reader is expected to give AAA and then CCC, with BBB skipped.
  std::string script = Frame(0x89, "hi") + Frame(0x02, "AAA") + Frame(0x80, "BBB") + Frame(0x82, "CCC");
  ASSERT_TRUE(Await(WriteAll(d.peer.conn, script)));
  auto first = Await(ReadN(d.client, 3));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "AAA");
  auto second = Await(ReadN(d.client, 3));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "CCC");
  // The pong went out masked with the ping's payload.
  auto pong = Await(ReadN(d.peer.conn, 8));
  ASSERT_TRUE(pong);
  // The 8 bytes read are 2 of header, 4 of mask key and 2 of payload. 0x8A is FIN with opcode 10,
  // and 0x82 in the next byte is the mask bit with length 2.
  EXPECT_EQ(uint8_t((*pong)[0]), 0x8A);
  EXPECT_EQ(uint8_t((*pong)[1]), 0x82);
}

// Small frames already received come in one read, up to the first control
// frame (answered by the next read); a large frame goes straight through.
TEST(WebsocketTest, BufferedSmallFramesComeInOneRead) {
  auto d = Dial(Config());
  std::string large(40000, 'L');
  std::string script = Frame(0x82, "aa") + Frame(0x82, "") + Frame(0x81, "bb") + Frame(0x82, "cc") + Frame(0x89, "p") +
                       Frame(0x82, "dd") + Frame(0x82, large);
  ASSERT_TRUE(Await(WriteAll(d.peer.conn, script)));
  // Larger than all payloads of the script together, so it is the ping and not a full buffer that
  // ends the first read.
  std::vector<uint8_t> buf(65536);
  auto first = Await(d.client->Read(buf));
  ASSERT_TRUE(first) << first.error().Message();
  // The empty frame adds nothing and does not end the read, and the text frame (0x81) is joined
  // with the binary ones.
  EXPECT_EQ(Text(std::span<uint8_t>(buf).first(*first)), "aabbcc");
  auto rest = Await(ReadN(d.client, 2 + large.size()));
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_TRUE(*rest == "dd" + large);
  // 2 bytes of header, 4 of mask key and the single byte of the ping's payload.
  auto pong = Await(ReadN(d.peer.conn, 7));
  ASSERT_TRUE(pong);
  EXPECT_EQ(uint8_t((*pong)[0]), 0x8A);
  // A small reader gets the bytes in order all the same.
  ASSERT_TRUE(Await(WriteAll(d.peer.conn, Frame(0x82, "12345") + Frame(0x82, "678"))));
  std::string got;
  std::vector<uint8_t> small(3);
  // One read may return less than the 3 bytes asked for, for example at the end of a frame, so
  // pieces are gathered until all 8 bytes are there.
  while (got.size() < 8) {
    auto r = Await(d.client->Read(small));
    ASSERT_TRUE(r) << r.error().Message();
    got += Text(std::span<uint8_t>(small).first(*r));
  }
  EXPECT_EQ(got, "12345678");
}

TEST(WebsocketTest, LongControlFrameFailsTheRead) {
  auto d = Dial(Config());
  // RFC 6455 limits a control frame's payload to 125 bytes; 126 is the first size over it.
  ASSERT_TRUE(Await(WriteAll(d.peer.conn, Frame(0x89, std::string(126, 'x')))));
  std::vector<uint8_t> buf(10);
  auto r = Await(d.client->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "websocket error: control frame too long");
}

// Checked at every log level, not only at debug.
TEST(WebsocketTest, WrongAcceptFailsTheDial) {
  auto p = MakeTcpPair();
  // This value has a length the client takes, so the comparison with the expected digest is what
  // refuses it. The second dial below sends one of 5 characters and fails on the length instead.
  auto peer = Start(Accept(p.server,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"));
  auto cfg = Config();
  auto c = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "unexpected Sec-Websocket-Accept");
  auto p2 = MakeTcpPair();
  auto peer2 = Start(Accept(p2.server, "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Accept: short\r\n\r\n"));
  auto c2 = Await(StreamWebsocketConn(Context::Background(), p2.client, cfg));
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().Message(), "unexpected Sec-Websocket-Accept length: 5");
}

TEST(WebsocketTest, EarlyDataInProtocolHeader) {
  auto p = MakeTcpPair();
  auto cfg = Config("/ws?ed=2048");
  // The dial returns although no peer is answering yet: with early data the request waits for the
  // first write. The call also changes cfg in place, moving ed=2048 out of the path and into
  // MaxEarlyData.
  auto c = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
  ASSERT_TRUE(c);  // nothing sent yet
  EXPECT_EQ(cfg.Path, "/ws");
  EXPECT_EQ(cfg.MaxEarlyData, 2048);
  EXPECT_TRUE(net::NeedHandshake(**c));
  // More than the early data limit, so the write has to be split: 2048 bytes travel in the request
  // header and the other 952 in a frame.
  std::string data = testsupport::RandomBytes(3000, 1);
  // Started before the write is awaited, since that write is what sends the request.
  auto peer = Start(Accept(p.server));
  auto w = Await((*c)->Write(Bytes(data)));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, 3000u);
  auto got = Get(peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->req.Target, "/ws");
  std::string proto = got->req.Get("Sec-WebSocket-Protocol");
  EXPECT_EQ(proto.find_first_of("+/="), std::string::npos);
  std::string std = proto;
  // The header carries URL-safe base64 without padding, so the two differing characters are mapped
  // back and '=' is added up to a multiple of four. 2048 bytes give 2731 characters, hence one
  // '='.
  for (char& ch : std) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (std.size() % 4) std += '=';
  auto early = structure::text::DecodeBase64(std);
  ASSERT_TRUE(early);
  EXPECT_EQ(Text(*early), data.substr(0, 2048));
  auto rest = Await(ReadN(got->conn, 8 + 952));  // one frame: 16-bit length, mask
  ASSERT_TRUE(rest);
  EXPECT_EQ(uint8_t((*rest)[1]), 0x80 | 126);
  // The 16-bit length is big-endian: 952 arrives as the bytes 3 and 184, and 3 * 256 + 184 = 952.
  EXPECT_EQ((uint8_t((*rest)[2]) << 8) | uint8_t((*rest)[3]), 952);
  EXPECT_FALSE(net::NeedHandshake(**c));
}

TEST(WebsocketTest, EdThatIsNoNumberStaysInThePath) {
  auto cfg = Config("/ws?ed=abc");
  // Dial can be used here because a value that does not parse leaves early data off, so the
  // request goes out during the dial.
  auto d = Dial(cfg);
  EXPECT_EQ(d.peer.req.Target, "/ws?ed=abc");
  EXPECT_FALSE(d.peer.req.Has("Sec-WebSocket-Protocol"));
}

TEST(WebsocketTest, EarlyDataInPathWithoutHeaderName) {
  auto p = MakeTcpPair();
  auto cfg = Config("/p");
  // With a limit set but no header name, the early data is appended to the path in base64: "abc"
  // becomes YWJj, so /p turns into /pYWJj.
  cfg.MaxEarlyData = 100;
  auto c = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
  ASSERT_TRUE(c);
  auto peer = Start(Accept(p.server));
  ASSERT_TRUE(Await((*c)->Write(Bytes("abc"))));
  auto got = Get(peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->req.Target, "/pYWJj");
}

TEST(WebsocketTest, HostHeaderReplacesRequestHost) {
  auto cfg = Config();
  // Lower-case keys on purpose: they must still replace the Host taken from the config and be
  // found as X-Extra.
  cfg.Headers["host"] = {"cdn.example"};
  cfg.Headers["x-extra"] = {"1"};
  auto d = Dial(cfg);
  EXPECT_EQ(d.peer.req.Get("Host"), "cdn.example");
  EXPECT_EQ(d.peer.req.Get("X-Extra"), "1");
  // Get returns a single value and could not show a second Host, so the fields themselves are
  // counted.
  int hosts = 0;
  for (const auto& f : d.peer.req.Fields) hosts += f.first == "Host";
  EXPECT_EQ(hosts, 1);
}

TEST(WebsocketTest, HttpUpgradeAcceptsMixedCaseAndCarriesRawBytes) {
  auto cfg = Config();
  cfg.V2rayHttpUpgrade = true;
  // The answer has no accept header, and "raw" follows the head in the same write. The client must
  // hand over those bytes, unframed, even if they were read together with the head.
  auto d = Dial(cfg, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\nraw");
  EXPECT_FALSE(d.peer.req.Has("Sec-WebSocket-Key"));
  EXPECT_FALSE(d.peer.req.Has("Sec-WebSocket-Version"));
  auto r = Await(ReadN(d.client, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "raw");
}

TEST(WebsocketTest, HttpUpgradeStatusFails) {
  for (bool fastOpen : {false, true}) {
    SCOPED_TRACE(fastOpen);
    auto p = MakeTcpPair();
    auto peer = Start(Accept(p.server, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    auto cfg = Config();
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = fastOpen;
    auto c = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
    // Without fast open the dial itself reads the answer and fails. With it the dial and the write
    // succeed first, and the refusal comes out of the read.
    if (!fastOpen) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Message(), "unexpected status: 200 OK");
      continue;
    }
    ASSERT_TRUE(c) << "fast open reports at the first read";
    ASSERT_TRUE(Await(WriteAll(*c, "early")));
    std::vector<uint8_t> buf(16);
    auto r = Await((*c)->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected status: 200 OK");
  }
}

// Our client and our server, in WebSocket and raw mode, with early data.
TEST(WebsocketTest, ServerUpgrade) {
  struct Case {
    const char* name;
    bool raw;
    // The limit on early data. The 500-byte hello fits whole into 2048, while with 64 it is split
    // into 64 bytes in the request and 436 after it.
    int early;
  } cases[] = {{"websocket", false, 0}, {"websocket early", false, 2048}, {"raw", true, 0}, {"raw early", true, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeTcpPair();
    // The lambda captures nothing and takes the connection as a parameter: parameters are kept in
    // the coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement.
    auto serve = Start([](StreamConnPtr s) -> awaitable<Result<StreamConnPtr>> {
      auto bc = net::NewBufferedConn(s);
      auto req = co_await ReadUpgradeRequest(*bc);
      if (!req.ok()) co_return req.error();
      co_return co_await StreamUpgradedWebsocketConn(bc, *req);
    }(p.server));
    auto cfg = Config();
    cfg.V2rayHttpUpgrade = c.raw;
    cfg.MaxEarlyData = c.early;
    cfg.EarlyDataHeaderName = c.early ? "Sec-WebSocket-Protocol" : "";
    auto client = Await(StreamWebsocketConn(Context::Background(), p.client, cfg));
    ASSERT_TRUE(client) << client.error().Message();
    std::string hello = testsupport::RandomBytes(500, 3);
    ASSERT_TRUE(Await(WriteAll(*client, hello)));
    // Collected after the client's write, because in the early data cases the request does not
    // leave before that write and the server side would still be waiting.
    auto server = Get(serve);
    ASSERT_TRUE(server) << server.error().Message();
    auto got = Await(ReadN(*server, hello.size()));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, hello);
    ASSERT_TRUE(Await(WriteAll(*server, "answer")));
    auto back = Await(ReadN(*client, 6));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, "answer");
  }
}

TEST(WebsocketTest, RawModeNeedsExactUpgradeAndNoKey) {
  UpgradeRequest r;
  r.Fields = {{"Upgrade", "websocket"}};
  EXPECT_TRUE(IsV2rayHttpUpdate(r));
  // The server compares the Upgrade value exactly, although the client accepts mixed case in an
  // answer.
  r.Fields = {{"Upgrade", "WebSocket"}};
  EXPECT_FALSE(IsV2rayHttpUpdate(r));
  // A key marks a real WebSocket handshake, so raw mode is refused even with the exact Upgrade
  // value.
  r.Fields = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "x"}};
  EXPECT_FALSE(IsV2rayHttpUpdate(r));
}

}  // namespace
}  // namespace krav::transport::ws
