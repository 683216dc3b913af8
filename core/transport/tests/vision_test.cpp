// XTLS Vision: the frame rules without I/O (padding lengths, the cut of a
// large write, the watch over ServerHellos), then the connection between
// both halves over a real TLS pair on loopback: the first frame's bytes,
// commands 0, 1 and 2, bytes the outer TLS already held handed over
// before the stream below, a foreign UUID refused without showing it, and
// the refusals of an outer TLS 1.2 and of a stream without TLS.
#include "transport/vless/vision/vision.hpp"

#include "component/tls/client.hpp"
#include "component/utls/uconfig.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krav::transport::vless::vision {
namespace {

using testsupport::Await;
using testsupport::Bytes;

// Gives sixteen consecutive byte values starting at base, so a test can predict the bytes on the
// wire: the default runs a0 to af, and base 0x10 runs 10 to 1f, whose hex text
// ForeignUUIDIsRefusedWithItsHashOnly searches for.
std::array<uint8_t, 16> TestUUID(uint8_t base = 0xa0) {
  std::array<uint8_t, 16> u{};
  for (int i = 0; i < 16; ++i) u[size_t(i)] = uint8_t(base + i);
  return u;
}

// Takes the place of the random source of PaddingLength and returns the largest value a draw below
// n can give. Together with Bottom it turns a random length into the two ends of its range.
uint32_t Top(uint32_t n) { return n - 1; }
uint32_t Bottom(uint32_t) { return 0; }

// A ServerHello record with cipher suite and, for TLS 1.3, the
// supported_versions extension.
std::vector<uint8_t> ServerHello(uint16_t suite, bool tls13) {
  // Up to the session id the body takes 2 + 32 + 1 + 32 = 67 bytes, so with 5 bytes of record
  // header and 4 of handshake header the suite stands at offset 76 of the finished record. The
  // lengths are filled in from the inside out: extensions, handshake, record. With TLS 1.3 the
  // extensions are 46 bytes and the record 127, otherwise 5 and 86.
  std::vector<uint8_t> body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x11);
  body.push_back(32);
  body.resize(body.size() + 32, 0x22);
  body.push_back(uint8_t(suite >> 8));
  body.push_back(uint8_t(suite));
  body.push_back(0);
  std::vector<uint8_t> ext;
  if (tls13) {
    ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
    ext.resize(ext.size() + 32, 0x33);
  } else {
    ext = {0xff, 0x01, 0x00, 0x01, 0x00};
  }
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs = {0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Only the first 11 bytes of a ClientHello: the record announces 0x0200 = 512 bytes and the
// handshake message 0x01fc = 508, which is 512 less its 4-byte header. Tests that need a longer
// write resize it with filler and leave these lengths alone.
std::vector<uint8_t> ClientHelloStart() { return {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03}; }

// The parameter each counts the whole record with its 5-byte header, so 4000 gives a length field
// of 3995. It must be at least 5, as the subtraction is unsigned. The payload is filled with the
// record's index, which makes neighbouring records differ.
std::vector<uint8_t> AppRecords(size_t count, size_t each) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    size_t len = each - 5;
    std::vector<uint8_t> r = {0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
    r.resize(each, uint8_t(i));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// With long padding, 100 bytes of content are filled up to a total between 900 and 1399; short
// padding for the same content reaches 255 at most. Content of 1000 bytes already exceeds 900 and
// gets none in either mode, even with the highest draw.
TEST(VisionFrames, PaddingLengths) {
  EXPECT_EQ(100 + PaddingLength(100, true, Bottom), 900u);
  EXPECT_EQ(100 + PaddingLength(100, true, Top), 1399u);
  EXPECT_EQ(PaddingLength(100, false, Top), 255u);
  EXPECT_EQ(PaddingLength(1000, true, Top), 0u);
  EXPECT_EQ(PaddingLength(1000, false, Top), 0u);
  // Without a UUID a frame starts with the command, then content length and padding length as two
  // big-endian bytes each, then the content and zero bytes of padding: 5 + 2 + 3 = 10 bytes here.
  auto f = EncodeFrame(nullptr, kCommandContinue, Bytes("ab"), 3);
  EXPECT_EQ(f, (std::vector<uint8_t>{0, 0, 2, 0, 3, 'a', 'b', 0, 0, 0}));
}

// Five records of 4000 bytes make 20000. Two of them fit in a piece and a third would bring it to
// 12000, over the limit, so the cuts fall at 8000 and 16000. The running offset checks that each
// piece opens with a record header and that the lengths add up to the whole input.
TEST(VisionFrames, LargeWritesAreCutBeforeRecordStarts) {
  auto data = AppRecords(5, 4000);
  auto lengths = ReshapeLengths(data);
  size_t at = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_LT(lengths[i], kPieceLimit);
    EXPECT_TRUE(IsApplicationData(std::span(data).subspan(at))) << i;
    at += lengths[i];
  }
  EXPECT_EQ(at, data.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{8000, 8000, 4000}));
  // No record start where one may be cut: 4096 bytes at a time.
  std::vector<uint8_t> flat(9000, 0);
  // After the first 4096 bytes the remaining 4904 are below the limit and stay in one piece. The
  // 8170 bytes that follow show that a write which fits is not cut at all, even though it exceeds
  // 4096.
  EXPECT_EQ(ReshapeLengths(flat), (std::vector<size_t>{4096, 4904}));
  EXPECT_EQ(ReshapeLengths(std::vector<uint8_t>(8170, 0)), (std::vector<size_t>{8170}));
}

// Direct mode needs two things from the ServerHello: TLS 1.3 in supported_versions and an accepted
// suite. Suite 0x1305 fails on the second and 0xc02f comes without the first, yet both still count
// as TLS 1.2 or above. Every case starts from a fresh FilterState, since the state carries over
// from packet to packet.
TEST(VisionFrames, ServerHellosDecideDirectMode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> hello;
    bool tls12orAbove, direct;
  } cases[] = {
      {"TLS 1.3 AES-128-GCM", ServerHello(0x1301, true), true, true},
      {"TLS 1.3 ChaCha20", ServerHello(0x1303, true), true, true},
      {"TLS 1.3 CCM_8", ServerHello(0x1305, true), true, false},
      {"TLS 1.2", ServerHello(0xc02f, false), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterState s;
    FilterTLS(s, ClientHelloStart());
    EXPECT_TRUE(s.isTLS);
    // The ClientHello uses up one packet of the budget, while a complete ServerHello sets it to 0
    // and so ends the watch early.
    EXPECT_EQ(s.packetsToFilter, kPacketsToFilter - 1);
    FilterTLS(s, c.hello);
    EXPECT_EQ(s.isTLS12orAbove, c.tls12orAbove);
    EXPECT_EQ(s.enableXTLS, c.direct);
    EXPECT_EQ(s.packetsToFilter, 0);
  }
  // A ServerHello cut in two is judged on its second part.
  auto hello = ServerHello(0x1301, true);
  FilterState s;
  // The first 80 bytes include the suite at offsets 76 and 77 but stop inside the extension
  // length, before supported_versions at offset 81. No verdict is possible yet, so the budget must
  // stay above 0 for the second part to be looked at.
  FilterTLS(s, std::span(hello).first(80));
  EXPECT_FALSE(s.enableXTLS);
  EXPECT_GT(s.packetsToFilter, 0);
  FilterTLS(s, std::span(hello).subspan(80));
  EXPECT_TRUE(s.enableXTLS);
  // Plain bytes are not TLS.
  FilterState plain;
  FilterTLS(plain, Bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(plain.isTLS);
}

// Passes writes on, or holds them (hold set) to be sent later in one go.
class HoldingConn final : public StreamConn {
 public:
  explicit HoldingConn(StreamConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  // This is a plain function and not a coroutine, so with hold set the bytes are copied during the
  // call itself, before the caller awaits the result.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!hold) return c_->Write(b);
    held.insert(held.end(), b.begin(), b.end());
    // Reports the full size as written, so the TLS layer above goes on as if the record had left.
    // The lambda captures nothing and takes n as a parameter, which lives in the coroutine frame;
    // a capture would be gone with the temporary closure before the awaitable runs.
    return [](size_t n) -> awaitable<Result<size_t>> { co_return n; }(b.size());
  }
  Error Close() override { return c_->Close(); }
  // Gives tests a way to write to TCP beneath the server's TLS, past the hold as well.
  StreamConnPtr Upstream() const override { return c_; }
  // Starts out false so that the handshake gets through; a test sets it once MakeTLSPair has
  // returned.
  bool hold = false;
  std::vector<uint8_t> held;

 private:
  StreamConnPtr c_;
};

// Both ends at two levels: the TLS connections and the streams they run on. The raw client end is
// what Upstream() of a Vision connection must return after a direct command, and the raw server
// end lets a test catch ciphertext or add bytes outside any TLS record.
struct TLSPair {
  StreamConnPtr client;  // the standard client, or the fingerprinting one
  std::shared_ptr<component::tls::TLSConn> server;
  StreamConnPtr clientRaw;
  std::shared_ptr<HoldingConn> serverRaw;
};

// The two client types are told apart at run time. Anything that is not a UConn is cast to TLSConn
// without a check, so no third type may be passed. The connection is taken by value, which keeps
// it alive in the coroutine frame until the handshake ends.
awaitable<Status> HandshakeOf(StreamConnPtr c) {
  if (auto u = std::dynamic_pointer_cast<component::utls::UConn>(c)) {
    auto st = co_await u->Handshake(Context::Background());
    co_return st;
  }
  auto st = co_await std::static_pointer_cast<component::tls::TLSConn>(c)->Handshake(Context::Background());
  co_return st;
}

// Builds a loopback TLS pair with the handshake already done on both ends, which the Vision tests
// rely on. The default serverMax of 0 gives a connection that NewConn accepts; VersionTLS12 gives
// one that it refuses. The certificate is made once and shared by later calls.
TLSPair MakeTLSPair(uint16_t serverMax = 0, bool fingerprinted = false) {
  static const auto leaf = testsupport::MakeCert("localhost", "DNS:localhost", false, nullptr);
  auto p = testsupport::MakeTcpPair();
  auto holding = std::make_shared<HoldingConn>(p.server);
  auto ccfg = std::make_shared<component::tls::Config>();
  // The client config is given no root for the test certificate, so verification would fail the
  // handshake.
  ccfg->InsecureSkipVerify = true;
  auto scfg = std::make_shared<component::tls::Config>();
  scfg->Certificates.push_back(*component::tls::X509KeyPair(leaf.certPem, leaf.keyPem));
  scfg->MaxVersion = serverMax;
  StreamConnPtr c;
  if (fingerprinted) {
    component::utls::HelloFingerprint fp;
    EXPECT_TRUE(component::utls::GetFingerprint("chrome", fp));
    auto u = component::utls::UClient(p.client, component::utls::UConfig(*ccfg), fp);
    EXPECT_TRUE(u.ok());
    c = *u;
  } else {
    auto t = component::tls::Client(p.client, ccfg);
    EXPECT_TRUE(t.ok());
    c = *t;
  }
  auto s = component::tls::Server(holding, scfg);
  EXPECT_TRUE(s.ok());
  // The server side has to be running before the client is awaited: each handshake waits for
  // messages of the other, and Await does not return until its own side is done. The server's
  // result is collected afterwards.
  auto sh = testsupport::Start((*s)->Handshake(Context::Background()));
  auto ch = Await(HandshakeOf(c));
  EXPECT_TRUE(ch.ok()) << ch.error().Message();
  auto sr = testsupport::Get(sh);
  EXPECT_TRUE(sr.ok()) << sr.error().Message();
  return {c, *s, p.client, holding};
}

// Returns exactly n bytes or an error, so a test can take a frame apart field by field whatever
// the sizes of the TLS records that carried it.
awaitable<Result<std::vector<uint8_t>>> ReadN(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  if (auto st = co_await net::ReadFull(*c, b); !st.ok()) co_return st.error();
  co_return b;
}

// Owns the buffer in its coroutine frame until the write has finished. Write itself takes only a
// span, so callers can pass temporaries such as ServerHello(...) here.
awaitable<Result<size_t>> WriteTo(StreamConnPtr c, std::vector<uint8_t> b) {
  auto w = co_await c->Write(b);
  co_return w;
}

// Looks at the frames from below: only the client end speaks Vision, and the server end reads the
// plain TLS stream, where UUID, header and padding are all visible.
TEST(VisionConn, FirstFrameCarriesTheUUIDAndLongPadding) {
  auto p = MakeTLSPair();
  auto v = NewConn(p.client, p.client, TestUUID());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(*(*v)->NeedHandshake());
  std::vector<uint8_t> hello = ClientHelloStart();
  hello.resize(100, 0x44);
  ASSERT_TRUE(Await(WriteTo(*v, hello)).ok());
  EXPECT_FALSE(*(*v)->NeedHandshake());
  // 16 bytes of UUID and the 5-byte frame header.
  auto head = Await(ReadN(p.server, 21));
  ASSERT_TRUE(head.ok());
  auto u = TestUUID();
  EXPECT_TRUE(std::equal(u.begin(), u.end(), head->begin()));
  EXPECT_EQ((*head)[16], kCommandContinue);
  size_t content = size_t((*head)[17]) << 8 | (*head)[18];
  size_t padding = size_t((*head)[19]) << 8 | (*head)[20];
  EXPECT_EQ(content, 100u);
  // The padding is drawn at random here, so only the range is checked; with 100 bytes of content
  // it must lie between 800 and 1299.
  EXPECT_GE(content + padding, 900u);
  EXPECT_LE(content + padding, 1399u);
  // The padding is read along with the content, as otherwise the next read would not start at the
  // second frame's header.
  auto body = Await(ReadN(p.server, content + padding));
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), body->begin()));
  // A 1000-byte write: no padding, no UUID any more.
  std::vector<uint8_t> big(1000, 0x55);
  ASSERT_TRUE(Await(WriteTo(*v, big)).ok());
  // Just 5 bytes: command 0, content length 0x03e8 = 1000 and padding 0. A repeated UUID would
  // show up in these positions.
  auto head2 = Await(ReadN(p.server, 5));
  ASSERT_TRUE(head2.ok());
  EXPECT_EQ(*head2, (std::vector<uint8_t>{0, 0x03, 0xe8, 0, 0}));
}

TEST(VisionConn, ForeignUUIDIsRefusedWithItsHashOnly) {
  auto p = MakeTLSPair();
  auto v = NewConn(p.client, p.client, TestUUID());
  ASSERT_TRUE(v.ok());
  auto other = TestUUID(0x10);
  // Written by hand through the server's TLS, so the frame is well formed in everything but its
  // UUID.
  auto frame = EncodeFrame(&other, kCommandContinue, Bytes("x"), 0);
  ASSERT_TRUE(Await(WriteTo(p.server, frame)).ok());
  std::vector<uint8_t> b(64);
  auto r = Await((*v)->Read(b));
  ASSERT_FALSE(r.ok());
  std::string want = "XTLS Vision server responded unknown UUID: " + ShortUUIDHash(other);
  EXPECT_EQ(r.error().Message(), want);
  EXPECT_EQ(ShortUUIDHash(other).size(), 8u);
  // These are the first four bytes of the foreign UUID in hex. The message may name the peer by
  // its 8-character hash, but must not show the UUID itself.
  EXPECT_EQ(r.error().Message().find("10111213"), std::string::npos);
}

// Runs with both client types, because the bytes past the last record are held inside the TLS
// connection and have to be recovered from either one. The reader must return them after the
// content of the frames and before anything newly read from TCP.
TEST(VisionConn, DirectCommandHandsOverWhatTheOuterTLSHeld) {
  for (bool fingerprinted : {false, true}) {
    SCOPED_TRACE(fingerprinted ? "fingerprinting client" : "standard client");
    auto p = MakeTLSPair(0, fingerprinted);
    auto u = TestUUID();
    auto v = NewConn(p.client, p.client, u);
    ASSERT_TRUE(v.ok());
    // One TCP write: a TLS record with a command-0 frame and a command-2
    // frame, then raw bytes past the record, so all of it reaches the
    // client's TLS layer at once.
    p.serverRaw->hold = true;
    // Only the first frame carries the UUID. The paddings of 4 and 2 bytes must not turn up in the
    // text read below.
    auto frames = EncodeFrame(&u, kCommandContinue, Bytes("one"), 4);
    auto two = EncodeFrame(nullptr, kCommandDirect, Bytes("two"), 2);
    frames.insert(frames.end(), two.begin(), two.end());
    ASSERT_TRUE(Await(WriteTo(p.server, frames)).ok());
    std::vector<uint8_t> wire = std::move(p.serverRaw->held);
    for (char ch : std::string("raw-after")) wire.push_back(uint8_t(ch));
    // Goes to the stream under HoldingConn, since hold is still set and a write through it would
    // be kept back.
    ASSERT_TRUE(Await(WriteTo(p.serverRaw->Upstream(), wire)).ok());

    std::string got;
    std::vector<uint8_t> b(64);
    // How the bytes are spread over reads is left open, an empty read included, so they are
    // collected up to the expected 3 + 3 + 9 = 15 and compared as a whole.
    while (got.size() < std::string("onetworaw-after").size()) {
      auto n = Await((*v)->Read(b));
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(b.begin(), b.begin() + long(*n));
    }
    EXPECT_EQ(got, "onetworaw-after");
    EXPECT_EQ((*v)->ReadEndCommand(), kCommandDirect);
    EXPECT_TRUE((*v)->ReaderReplaceable());
    EXPECT_EQ((*v)->Upstream(), p.clientRaw);
    // Later bytes come from the stream below.
    ASSERT_TRUE(Await(WriteTo(p.serverRaw->Upstream(), std::vector<uint8_t>{'z'})).ok());
    auto n = Await((*v)->Read(b));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(b[0], 'z');
  }
}

TEST(VisionConn, BothHalvesOverTLS) {
  // Inner TLS 1.3 with AES-128-GCM: frames until the first application
  // data record, which goes with command 2 on the stream below.
  auto p = MakeTLSPair();
  auto u = TestUUID();
  // Both halves need the same UUID, as the receiver checks the one in the first frame.
  auto client = NewConn(p.client, p.client, u);
  auto server = NewConn(p.server, p.server, u);
  ASSERT_TRUE(client.ok() && server.ok());
  auto hello = ClientHelloStart();
  hello.resize(300, 1);
  ASSERT_TRUE(Await(WriteTo(*client, hello)).ok());
  std::vector<uint8_t> b(4096);
  auto n = Await((*server)->Read(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 300u);
  // Each half now knows both hellos, one from its writes and one from its reads, so the client's
  // writer can decide on what its reader has seen.
  ASSERT_TRUE(Await(WriteTo(*server, ServerHello(0x1301, true))).ok());
  n = Await((*client)->Read(b));
  ASSERT_TRUE(n.ok());
  auto app = AppRecords(1, 200);
  ASSERT_TRUE(Await(WriteTo(*client, app)).ok());
  EXPECT_EQ((*client)->WriteEndCommand(), kCommandDirect);
  EXPECT_TRUE((*client)->WriterReplaceable());
  n = Await((*server)->Read(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(*n)), app);
  // The command is acted on at the next read: it returns nothing (the
  // outer TLS held nothing more), and later reads read below TLS.
  n = Await((*server)->Read(b));
  ASSERT_TRUE(n.ok());
  // A successful read of 0 bytes marks the switch and is not the end of the stream; a caller has
  // to read again.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE((*server)->ReaderReplaceable());
  auto more = AppRecords(1, 50);
  ASSERT_TRUE(Await(WriteTo(*client, more)).ok());
  n = Await((*server)->Read(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(*n)), more);
  EXPECT_EQ((*server)->ReadEndCommand(), kCommandDirect);
  auto written = (*client)->WrittenFrames();
  // The write made after command 2 went out without a frame, so only the hello and the first
  // application record are counted.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].command, kCommandContinue);
  EXPECT_GE(written[0].content + written[0].padding, 900u);
  EXPECT_EQ(written[1].command, kCommandDirect);
}

// Two ways to command 1, after which data goes on unframed but still inside the outer TLS. In the
// first block an inner TLS 1.2 rules out direct mode, so the writer stays on the TLS connection.
// In the second no TLS shows up and the packet budget decides.
TEST(VisionConn, InnerTLS12AndPlainBytesEndWithCommandOne) {
  {
    auto p = MakeTLSPair();
    auto u = TestUUID();
    auto client = NewConn(p.client, p.client, u);
    auto server = NewConn(p.server, p.server, u);
    ASSERT_TRUE(client.ok() && server.ok());
    ASSERT_TRUE(Await(WriteTo(*client, ClientHelloStart())).ok());
    std::vector<uint8_t> b(4096);
    ASSERT_TRUE(Await((*server)->Read(b)).ok());
    ASSERT_TRUE(Await(WriteTo(*server, ServerHello(0xc02f, false))).ok());
    ASSERT_TRUE(Await((*client)->Read(b)).ok());
    ASSERT_TRUE(Await(WriteTo(*client, AppRecords(1, 100))).ok());
    EXPECT_EQ((*client)->WriteEndCommand(), kCommandEnd);
    EXPECT_FALSE((*client)->WriterReplaceable());
    EXPECT_EQ((*client)->Upstream(), p.client);
  }
  {
    auto p = MakeTLSPair();
    auto u = TestUUID();
    auto client = NewConn(p.client, p.client, u);
    auto server = NewConn(p.server, p.server, u);
    ASSERT_TRUE(client.ok() && server.ok());
    std::vector<uint8_t> b(4096);
    std::vector<int> commands;
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(Await(WriteTo(*client, std::vector<uint8_t>(10, uint8_t('a' + i)))).ok());
      auto n = Await((*server)->Read(b));
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 10u);
      EXPECT_EQ(b[0], uint8_t('a' + i));
    }
    for (const auto& f : (*client)->WrittenFrames()) commands.push_back(f.command);
    // The budget of 8 chunks: command 1 once it is down to one.
    EXPECT_EQ(commands, (std::vector<int>{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ((*server)->ReadEndCommand(), kCommandEnd);
  }
}

// Chunk sizes grow from 1 byte and would start again after 700. The returned total lets the test
// compare it with its own sum.
awaitable<Result<size_t>> WriteChunks(StreamConnPtr c, int count, uint8_t tag) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> chunk(size_t(1 + i % 700), tag);
    auto w = co_await c->Write(chunk);
    if (!w.ok()) co_return w.error();
    total += chunk.size();
  }
  co_return total;
}

// The 997-byte buffer does not line up with the chunks, so reads may split or join them. Checking
// each byte against the tag catches frame headers, padding or data of the other direction that
// slip into the content. Empty reads only make the loop go round again.
awaitable<Result<size_t>> ReadBytes(StreamConnPtr c, size_t want, uint8_t tag) {
  std::vector<uint8_t> b(997);
  size_t got = 0;
  while (got < want) {
    auto n = co_await c->Read(b);
    if (!n.ok()) co_return n.error();
    for (size_t i = 0; i < *n; ++i)
      if (b[i] != tag) co_return Error::New("foreign byte");
    got += *n;
  }
  co_return got;
}

TEST(VisionStress, BothDirectionsAtOnce) {
  // A writer and a reader on each end at the same time; both directions
  // watch the first chunks through the shared filter state.
  auto p = MakeTLSPair();
  auto u = TestUUID();
  auto client = NewConn(p.client, p.client, u);
  auto server = NewConn(p.server, p.server, u);
  ASSERT_TRUE(client.ok() && server.ok());
  constexpr int kChunks = 300;
  size_t want = 0;
  // With 300 chunks the sizes run from 1 to 300, which makes 45150 bytes in each direction.
  for (int i = 0; i < kChunks; ++i) want += size_t(1 + i % 700);
  // All four are started before any result is waited for, so that no writer has to wait for a
  // reader that does not exist yet.
  auto up = testsupport::Start(WriteChunks(*client, kChunks, 'u'));
  auto down = testsupport::Start(WriteChunks(*server, kChunks, 'd'));
  auto atServer = testsupport::Start(ReadBytes(*server, want, 'u'));
  auto atClient = testsupport::Start(ReadBytes(*client, want, 'd'));
  for (auto* f : {&up, &down, &atServer, &atClient}) {
    auto r = testsupport::Get(*f);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  // The tags 'u' and 'd' never look like a TLS record, so both writers must end framing with
  // command 1.
  EXPECT_EQ((*client)->WriteEndCommand(), kCommandEnd);
  EXPECT_EQ((*server)->WriteEndCommand(), kCommandEnd);
}

// NewConn itself refuses, before any byte is exchanged. Exact texts are compared so that the two
// causes stay distinguishable to the user.
TEST(VisionConn, RefusesOuterTLS12AndMissingTLS) {
  auto p = MakeTLSPair(component::tls::VersionTLS12);
  auto v = NewConn(p.client, p.client, TestUUID());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
  auto tcp = testsupport::MakeTcpPair();
  auto w = NewConn(tcp.client, tcp.client, TestUUID());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
}

}  // namespace
}  // namespace krav::transport::vless::vision
