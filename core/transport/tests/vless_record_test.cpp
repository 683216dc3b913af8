// The VLESS encryption record layer over loopback TCP: record sizes and
// headers, reads into small buffers, the key renewal at the nonce wrap
// (the counter set just below it), the 0-RTT hello in front of the first
// record, a 0-RTT answer that is no record, the peer random, and XorConn
// hiding the headers in mode random while the bodies stay the same.
#include "transport/vless/encryption/common_conn.hpp"

#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::vless::encryption {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

// Reader and writer build their AEADs from these same fixed inputs, so a record sealed by one
// CommonConn opens in another without any handshake between them.
const std::vector<uint8_t> kUnited(96, 0x5a);
const std::vector<uint8_t> kContext = {1, 2, 3, 4};

std::unique_ptr<AEAD> Aead() { return AEAD::New(kContext, kUnited, true); }

// The two AEADs are separate objects with equal keys, so each direction keeps its own counter
// while a client's aead still matches a server's peerAead. Tests change preWrite, client or
// peerAead before the Setup is moved into a CommonConn.
CommonConn::Setup Plain(StreamConnPtr c) {
  CommonConn::Setup s;
  s.conn = std::move(c);
  s.unitedKey = kUnited;
  s.aead = Aead();
  s.peerAead = Aead();
  return s;
}

// The stream pointer is taken by value, so the coroutine frame keeps the stream alive while it is
// suspended. The caller gets exactly n bytes or the error.
awaitable<Result<std::vector<uint8_t>>> ReadN(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  auto st = co_await net::ReadFull(*c, b);
  if (!st.ok()) co_return st.error();
  co_return b;
}

TEST(VlessRecord, HeaderLimits) {
  // The accepted lengths run from 17, which is one payload byte plus a 16-byte tag, to 17000
  // (0x4268). A length out of range is still reported beside the error, while a wrong first byte
  // gives length 0.
  struct Case {
    std::vector<uint8_t> h;
    size_t length;
    const char* error;
  } cases[] = {
      {{0x17, 3, 3, 0x00, 0x10}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x00, 0x11}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0x00, 0x20}, 0, "invalid header: [22 3 3 0 32]"},
  };
  for (const auto& c : cases) {
    auto d = DecodeHeader(std::span<const uint8_t, 5>(c.h.data(), 5));
    EXPECT_EQ(d.length, c.length);
    if (*c.error) {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err.Message(), c.error);
      EXPECT_TRUE(d.err.Is(ErrInvalidHeader()));
    } else {
      EXPECT_FALSE(d.err);
    }
  }
}

TEST(VlessRecord, WritesRecordsOf8192) {
  auto p = MakeTcpPair();
  CommonConn w(Plain(p.client));
  // 20000 bytes split into 8192 + 8192 + 3616. The 16-byte tag makes the lengths in the headers
  // 8208, 8208 and 3632.
  std::vector<uint8_t> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_TRUE(Await(w.Write(data)).ok());
  std::vector<size_t> lengths;
  std::vector<uint8_t> raw;
  for (int i = 0; i < 3; ++i) {
    auto h = Await(ReadN(p.server, 5));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ((*h)[0], 0x17);
    // The length is big-endian and leaves out the 5 header bytes: 0x20, 0x10 gives 8208.
    size_t len = size_t((*h)[3]) << 8 | (*h)[4];
    lengths.push_back(len);
    auto body = Await(ReadN(p.server, len));
    ASSERT_TRUE(body.ok());
    raw.insert(raw.end(), h->begin(), h->end());
    raw.insert(raw.end(), body->begin(), body->end());
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{8208, 8208, 3632}));
  // A peer reads them back, through a 1-byte buffer at first.
  auto q = MakeTcpPair();
  // A fresh reader starts its counter where the writer's began, so the captured records open here
  // as long as they are replayed complete and in order.
  CommonConn r(Plain(q.server));
  // The lambda captures nothing: a coroutine lambda's captures would die with the lambda object,
  // whereas its parameters are copied into the frame.
  auto write = [](StreamConnPtr c, std::vector<uint8_t> b) -> awaitable<Status> {
    auto w = co_await c->Write(b);
    if (!w.ok()) co_return w.error();
    co_return Status();
  };
  ASSERT_TRUE(Await(write(q.client, raw)).ok());
  (void)q.client->CloseWrite();
  std::vector<uint8_t> got, one(1), big(20000);
  auto r1 = Await(r.Read(one));
  ASSERT_TRUE(r1.ok());
  got.push_back(one[0]);
  // The first record is opened whole, so taking one of its 8192 bytes leaves 8191 waiting in
  // input.
  EXPECT_EQ(r.input().size(), 8191u);
  // A read may return less than the buffer holds, so the loop counts bytes rather than records.
  while (got.size() < data.size()) {
    auto n = Await(r.Read(big));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.insert(got.end(), big.begin(), big.begin() + long(*n));
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(Await(w.Write({})).ok());
}

TEST(VlessRecord, KeyRenewedAtTheNonceWrap) {
  auto p = MakeTcpPair();
  CommonConn w(Plain(p.client));
  CommonConn r(Plain(p.server));
  // The nonce is set one step below all ones, so three records cover the wrap: the counter steps
  // to ff..ff for the first, to 00..00 for the second, and the third needs the new key.
  Nonce nearEnd = kAllOnesNonce;
  nearEnd[11] = 0xfe;
  // Records carry no nonce on the wire, so both ends have to be moved to the same value before the
  // first one is sent.
  w.WriteAEAD().Counter = nearEnd;
  r.ReadAEAD()->Counter = nearEnd;
  for (const char* text : {"under ff..ff", "under 00..00, the last", "under the renewed key"}) {
    ASSERT_TRUE(Await(w.Write(Bytes(text))).ok());
    std::vector<uint8_t> b(100);
    auto n = Await(r.Read(b));
    ASSERT_TRUE(n.ok()) << text << ": " << n.error().Message();
    EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(*n)), text);
  }
  // The new key starts again at nonce 1.
  Nonce one{};
  one[11] = 1;
  EXPECT_EQ(w.WriteAEAD().Counter, one);
}

TEST(VlessRecord, ZeroRttHelloGoesWithTheFirstRecord) {
  auto p = MakeTcpPair();
  auto s = Plain(p.client);
  s.preWrite = {9, 9, 9};
  CommonConn w(std::move(s));
  // An empty write succeeds without a record, and the hello stays pending until there is data to
  // go with it.
  ASSERT_TRUE(Await(w.Write({})).ok());  // nothing at all
  ASSERT_TRUE(Await(w.Write(Bytes("x"))).ok());
  // 3 bytes of hello, a 5-byte header, then 17 bytes of body: "x" and its tag. The record's first
  // byte is therefore at index 3.
  auto got = Await(ReadN(p.server, 3 + 5 + 17));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], 9);
  EXPECT_EQ((*got)[3], 0x17);
}

TEST(VlessRecord, AnswerThatIsNoRecordNeedsANewHandshake) {
  auto p = MakeTcpPair();
  auto client = std::make_shared<ClientInstance>();
  std::fill(client->PfsKey.begin(), client->PfsKey.end(), 0x5a);  // the start of kUnited
  // Expire starts an hour ahead, so the last check can tell that the failed read itself brought it
  // back to the present.
  client->Expire = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto s = Plain(p.client);
  s.client = client;
  CommonConn c(std::move(s));
  auto write = [](StreamConnPtr c) -> awaitable<Status> {
    // 0x42 is not the record type 0x17, so the first five bytes already fail as a header.
    std::vector<uint8_t> junk(64, 0x42);
    auto w = co_await c->Write(junk);
    if (!w.ok()) co_return w.error();
    co_return Status();
  };
  ASSERT_TRUE(Await(write(p.server)).ok());
  std::vector<uint8_t> b(64);
  auto r = Await(c.Read(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "new handshake needed");
  EXPECT_LE(client->Expire, std::chrono::system_clock::now());
}

TEST(VlessRecord, PeerRandomThenRecords) {
  auto p = MakeTcpPair();
  auto s = Plain(p.client);
  // Without a peerAead the reader cannot open records yet: it first has to take the peer's 16
  // random bytes from the stream and derive the AEAD from them.
  s.peerAead.reset();
  CommonConn c(std::move(s));
  // The server: its random, then a record under AEAD(random, united key).
  std::vector<uint8_t> random(16, 0x33);
  CommonConn::Setup srv;
  srv.conn = p.server;
  srv.unitedKey = kUnited;
  // The random serves twice, as the context of the sealing AEAD and as the preWrite in front of
  // the first record. Both uses need the same bytes or the client derives another key.
  srv.aead = AEAD::New(random, kUnited, true);
  srv.peerAead = Aead();
  srv.preWrite = random;
  CommonConn server(std::move(srv));
  ASSERT_TRUE(Await(server.Write(Bytes("hello"))).ok());
  std::vector<uint8_t> b(64);
  auto n = Await(c.Read(b));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(*n)), "hello");
}

// The bytes a CommonConn puts on the wire for text, below an optional
// XorConn.
std::vector<uint8_t> Wire(bool xorMode, const std::string& text) {
  // Two calls with the same text give the same sealed bytes, because the AEAD inputs are fixed and
  // the counters start afresh. That is what lets the caller compare a run with XorConn to one
  // without it.
  auto p = MakeTcpPair();
  std::array<uint8_t, 16> iv{};
  StreamConnPtr below = p.client;
  // This end writes, so it has a CTR for the outgoing side and null for the incoming one. The
  // reading end further down has them the other way round.
  if (xorMode) below = std::make_shared<XorConn>(p.client, std::make_unique<CTR>(kUnited, iv), nullptr);
  auto s = Plain(below);
  CommonConn w(std::move(s));
  (void)Await(w.Write(Bytes(text)));
  (void)Await(w.Write(Bytes(text)));
  auto got = Await(ReadN(p.server, 2 * (5 + text.size() + 16)));
  return got.ok() ? *got : std::vector<uint8_t>{};
}

TEST(VlessRecord, XorConnHidesOnlyTheHeaders) {
  std::string text = "some application data";
  auto native = Wire(false, text), hidden = Wire(true, text);
  ASSERT_EQ(native.size(), hidden.size());
  // 5 + 21 + 16 = 42 bytes a record, so the second header starts at 42 and the bodies compared are
  // bytes 5 to 41 of each record.
  size_t rec = 5 + text.size() + 16;
  for (size_t at : {size_t(0), rec}) {
    EXPECT_NE(std::vector<uint8_t>(hidden.begin() + long(at), hidden.begin() + long(at + 3)),
              (std::vector<uint8_t>{0x17, 3, 3}));
    EXPECT_TRUE(std::equal(native.begin() + long(at + 5), native.begin() + long(at + rec),
                           hidden.begin() + long(at + 5)));
  }
  // And the peer restores them.
  auto p = MakeTcpPair();
  std::array<uint8_t, 16> iv{};
  auto write = [](StreamConnPtr c, std::vector<uint8_t> b) -> awaitable<Status> {
    auto w = co_await c->Write(b);
    if (!w.ok()) co_return w.error();
    co_return Status();
  };
  ASSERT_TRUE(Await(write(p.client, hidden)).ok());
  // A new CTR with the same key and iv has to run over the same header bytes in the same order.
  // Reading two records shows that it is still in step at the second header.
  auto below = std::make_shared<XorConn>(p.server, nullptr, std::make_unique<CTR>(kUnited, iv));
  CommonConn r(Plain(below));
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> b(100);
    auto n = Await(r.Read(b));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(testsupport::Text(std::span<const uint8_t>(b).first(*n)), text);
  }
}

}  // namespace
}  // namespace krav::transport::vless::encryption
