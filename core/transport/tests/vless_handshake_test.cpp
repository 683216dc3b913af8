// VLESS encryption handshakes, our client against our server over loopback
// TCP: every XOR mode with X25519, ML-KEM-768 and both as layers, 1-RTT
// then 0-RTT with the ticket, a replayed 0-RTT hello, a ticket the server
// dropped ("new handshake needed", then 1-RTT again), both AEADs (a client
// without hardware AES), and no record header in the clear in mode random.
#include "transport/vless/encryption/common_conn.hpp"
#include "transport/vless/encryption/settings.hpp"

#include "component/tls/hybrid.hpp"
#include "component/tls/mlkem768.hpp"
#include "net/conn/io.hpp"
#include "testing/async.hpp"
#include "testing/tcp.hpp"

#include "testing/base64.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace krav::transport::vless::encryption {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::MakeTcpPair;

// Records every byte written through it.
class Tap final : public StreamConn {
 public:
  explicit Tap(StreamConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { co_return co_await c_->Read(b); }
  // The bytes are recorded before they are sent, so they are kept even if the write fails. Reads
  // are not recorded, which makes the record purely client to server.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    {
      // The inner block releases the lock before the co_await: a mutex held across a suspension
      // could be unlocked on another thread and would keep others waiting for as long as the write
      // takes.
      std::lock_guard lock(mu);
      written.insert(written.end(), b.begin(), b.end());
    }
    co_return co_await c_->Write(b);
  }
  Error Close() override { return c_->Close(); }
  std::shared_ptr<StreamConn> Upstream() const override { return c_; }
  std::mutex mu;
  std::vector<uint8_t> written;

 private:
  StreamConnPtr c_;
};

struct Pair {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};

// Builds a matching client and server from the same fixed keys on every call, so instances of two
// calls can be mixed to test a single difference. Each 'x' in layers adds an X25519 key and any
// other letter an ML-KEM-768 key, in that order. A refused setting gives a null pointer.
Pair Make(const std::string& mode, const std::string& layers, const std::string& rtt = "0rtt",
          const std::string& life = "600s") {
  std::vector<uint8_t> xPriv(32, 0);
  for (int i = 0; i < 32; ++i) xPriv[i] = uint8_t(i * 3 + 1);
  auto xPub = *component::tls::X25519PublicKey(xPriv);
  std::vector<uint8_t> seed(64, 9);
  auto kp = component::tls::mlkem768::KeyGen(std::span<const uint8_t, 64>(seed.data(), 64));
  std::string c = "mlkem768x25519plus." + mode + "." + rtt, s = "mlkem768x25519plus." + mode + "." + life;
  for (char l : layers) {
    if (l == 'x') {
      c += "." + testsupport::RawURLBase64(xPub);
      s += "." + testsupport::RawURLBase64(xPriv);
    } else {
      c += "." + testsupport::RawURLBase64(kp.ek);
      s += "." + testsupport::RawURLBase64(seed);
    }
  }
  auto ci = NewClient(c);
  auto si = NewServer(s);
  return {ci.ok() ? *ci : nullptr, si.ok() ? *si : nullptr};
}

// Each side fills either its text or its error, and an error left at its default tests as false.
struct Outcome {
  std::string clientGot, serverGot;
  Error clientErr, serverErr;
  std::vector<uint8_t> wire;  // client to server
};

// Answers with the message it received behind "pong:", so one exchange proves both directions of
// the encrypted stream.
awaitable<Result<std::string>> ServerSide(std::shared_ptr<ServerInstance> s, StreamConnPtr c) {
  auto conn = co_await s->Handshake(c);
  if (!conn.ok()) {
    (void)c->Close();
    // The stream is closed before the error is returned, as a client still waiting for an answer
    // would otherwise hang.
    co_return conn.error();
  }
  std::vector<uint8_t> b(64);
  auto n = co_await (*conn)->Read(b);
  if (!n.ok()) co_return n.error();
  std::string got(b.begin(), b.begin() + long(*n));
  auto w = co_await (*conn)->Write(Bytes("pong:" + got));
  if (!w.ok()) co_return w.error();
  co_return got;
}

awaitable<Result<std::string>> ClientSide(std::shared_ptr<ClientInstance> c, StreamConnPtr conn, std::string msg) {
  auto s = co_await c->Handshake(conn);
  if (!s.ok()) co_return s.error();
  auto w = co_await (*s)->Write(Bytes(msg));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(64);
  auto n = co_await (*s)->Read(b);
  if (!n.ok()) co_return n.error();
  co_return std::string(b.begin(), b.begin() + long(*n));
}

// Runs one connection over fresh TCP, while the instances in the pair live on; tickets and the
// record of used hellos therefore carry over from one call to the next.
Outcome Connect(const Pair& p, const std::string& msg) {
  auto tcp = MakeTcpPair();
  auto tap = std::make_shared<Tap>(tcp.client);
  auto server = testsupport::Start(ServerSide(p.server, tcp.server));
  auto client = Await(ClientSide(p.client, tap, msg));
  Outcome o;
  if (client.ok()) o.clientGot = *client; else o.clientErr = client.error();
  (void)tcp.client->Close();
  // Waits only after the client's TCP end is closed, so a server still reading gets an end of
  // stream and its result always arrives.
  auto s = testsupport::Get(server);
  if (s.ok()) o.serverGot = *s; else o.serverErr = s.error();
  std::lock_guard lock(tap->mu);
  o.wire = tap->written;
  return o;
}

// The second round reuses the instances of the first and must take the short path.
TEST(VlessHandshake, EveryModeAndLayering) {
  for (const char* mode : {"native", "xorpub", "random"}) {
    for (const char* layers : {"x", "m", "xm", "mx"}) {
      SCOPED_TRACE(std::string(mode) + " " + layers);
      auto p = Make(mode, layers);
      ASSERT_TRUE(p.client && p.server);
      EXPECT_EQ(p.client->RelaysLength, p.server->RelaysLength);
      // 1-RTT, which leaves a ticket; then 0-RTT with it.
      for (int round = 0; round < 2; ++round) {
        auto o = Connect(p, "ping" + std::to_string(round));
        ASSERT_FALSE(o.clientErr) << round << ": " << o.clientErr.Message();
        ASSERT_FALSE(o.serverErr) << round << ": " << o.serverErr.Message();
        EXPECT_EQ(o.serverGot, "ping" + std::to_string(round));
        EXPECT_EQ(o.clientGot, "pong:ping" + std::to_string(round));
        // The size shows that the ticket was used: 16 bytes and the relays in front, 50 more of
        // hello, then one record with 5 bytes of header, 5 of "ping1" and a 16-byte tag. With
        // layer "x" that allows 124 bytes, far below a full hello.
        if (round == 1) EXPECT_LT(o.wire.size(), 16 + p.client->RelaysLength + 50 + 5 + 5 + 16 + 1);
        if (std::string(mode) == "random") {
          const std::vector<uint8_t> rec = {0x17, 3, 3};
          // These three bytes open a record header in the clear.
          EXPECT_EQ(std::search(o.wire.begin(), o.wire.end(), rec.begin(), rec.end()), o.wire.end());
        }
      }
    }
  }
}

// Both rounds must exceed 1266 bytes, which only the full hello does, although the first round
// could have left a ticket.
TEST(VlessHandshake, OneRttSettingNeverUsesTickets) {
  auto p = Make("native", "x", "1rtt");
  for (int round = 0; round < 2; ++round) {
    auto o = Connect(p, "hi");
    ASSERT_FALSE(o.clientErr) << o.clientErr.Message();
    EXPECT_GT(o.wire.size(), 1266u);
  }
}

TEST(VlessHandshake, DroppedTicketThenOneRtt) {
  auto p = Make("native", "xm");
  // The ticket is issued at an injected time: 600 s lifetimes end in the
  // clean-up of minute (t + 600) / 60 + 2, and not one minute before.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Only the server's clock is replaced, and it stands still, so the minute in which the ticket is
  // dropped can be worked out.
  p.server->Now = [t] { return t; };
  ASSERT_FALSE(Connect(p, "a").clientErr);
  // 1700000600 / 60 is 28333343 after rounding down, plus 2 gives 28333345. The clean-up for
  // 28333343 leaves the ticket in place, the one for 28333345 drops it.
  int64_t minute = (1700000000 + 600) / 60 + 2;
  p.server->Cleanup(std::chrono::system_clock::time_point(std::chrono::minutes(minute - 2)));
  ASSERT_FALSE(Connect(p, "still known").clientErr);
  p.server->Cleanup(std::chrono::system_clock::time_point(std::chrono::minutes(minute)));
  auto o = Connect(p, "b");
  // The client still holds its ticket and tries 0-RTT with it. The failure makes it forget the
  // ticket, which is why the next call sends a full hello and succeeds without any reset.
  ASSERT_TRUE(o.clientErr);
  EXPECT_EQ(o.clientErr.Message(), "new handshake needed");
  ASSERT_TRUE(o.serverErr);
  EXPECT_EQ(o.serverErr.Message(), "expired ticket");
  auto again = Connect(p, "c");
  ASSERT_FALSE(again.clientErr) << again.clientErr.Message();
  EXPECT_GT(again.wire.size(), 1266u);  // a full hello
}

// Sends recorded bytes unchanged over a new connection. The server instance must be the one that
// saw them first, since it is the one that remembers.
awaitable<Result<std::string>> Replay(std::shared_ptr<ServerInstance> s, std::vector<uint8_t> wire) {
  auto tcp = MakeTcpPair();
  auto w = co_await tcp.client->Write(wire);
  if (!w.ok()) co_return w.error();
  co_return co_await ServerSide(s, tcp.server);
}

// The first connection only fetches the ticket. The second is the 0-RTT one, accepted once and
// recorded; its exact copy is then refused.
TEST(VlessHandshake, ReplayedZeroRttHelloIsRefused) {
  auto p = Make("native", "x");
  ASSERT_FALSE(Connect(p, "first").clientErr);
  auto o = Connect(p, "0rtt");
  ASSERT_FALSE(o.clientErr) << o.clientErr.Message();
  auto r = Await(Replay(p.server, o.wire));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "replay detected");
}

TEST(VlessHandshake, ZeroRttRefusedWhenTicketsAreOff) {
  auto p = Make("native", "x", "0rtt", "600s");
  ASSERT_FALSE(Connect(p, "first").clientErr);
  // Same keys as the first server but a ticket lifetime of 0, so the refusal comes from the
  // setting and not from a hello that cannot be opened.
  auto off = Make("native", "x", "0rtt", "0");
  // The client keeps its ticket; a server without tickets refuses it.
  Pair mixed{p.client, off.server};
  auto o = Connect(mixed, "x");
  ASSERT_TRUE(o.serverErr);
  EXPECT_EQ(o.serverErr.Message(), "0-RTT is not allowed");
}

TEST(VlessHandshake, BothAeads) {
  for (bool aes : {true, false}) {
    SCOPED_TRACE(aes);
    auto p = Make("native", "x", "1rtt");
    // Replaced on the client alone and before the handshake. The server is not told separately and
    // has to follow the client's choice of cipher.
    p.client->HasAESGCM = [aes] { return aes; };
    auto o = Connect(p, "cipher");
    ASSERT_FALSE(o.clientErr) << o.clientErr.Message();
    ASSERT_FALSE(o.serverErr) << o.serverErr.Message();
    EXPECT_EQ(o.clientGot, "pong:cipher");
  }
}

// Both sides hold the same two keys in opposite order. The relay parts have the same total length,
// 1152 bytes, so the size cannot give the mismatch away. Only the server's failure is required,
// not its text.
TEST(VlessHandshake, WrongLayerHashIsRefused) {
  auto p = Make("native", "xm");
  auto other = Make("native", "mx");
  Pair mixed{p.client, other.server};
  auto o = Connect(mixed, "x");
  ASSERT_TRUE(o.serverErr);
}

// Closing just the write side gives the server an end of stream after the last byte instead of an
// endless wait, while it can still send. The full close follows once the server is done.
awaitable<Result<std::string>> Garbage(std::shared_ptr<ServerInstance> s, std::vector<uint8_t> bytes) {
  auto tcp = MakeTcpPair();
  auto w = co_await tcp.client->Write(bytes);
  if (!w.ok()) co_return w.error();
  (void)tcp.client->CloseWrite();
  auto r = co_await ServerSide(s, tcp.server);
  (void)tcp.client->Close();
  co_return r;
}

TEST(VlessHandshake, ServerRefusesRandomBytes) {
  // Random hellos of many lengths (the stream ends after them): every one
  // ends the handshake with an error, none with a stream.
  for (const char* layers : {"x", "m", "xm"}) {
    auto p = Make("xorpub", layers);
    // The lengths lie around the steps of the hello: nothing, less than the first 16 bytes,
    // exactly those, and for one X25519 layer the front of 16 + 32 = 48 and the sealed length up
    // to 66. The values from 1200 on reach past the front of the layerings with ML-KEM-768 too.
    for (size_t n : {0u, 15u, 16u, 48u, 66u, 1200u, 1300u, 3000u}) {
      SCOPED_TRACE(std::string(layers) + " " + std::to_string(n));
      std::vector<uint8_t> junk(n);
      // Computed from index and length, so a failing case can be repeated.
      for (size_t i = 0; i < n; ++i) junk[i] = uint8_t(i * 131 + n);
      auto r = Await(Garbage(p.server, junk));
      EXPECT_FALSE(r.ok());
    }
  }
}

}  // namespace
}  // namespace krav::transport::vless::encryption

namespace krav::transport::vless::encryption {
namespace {

// Hands the server a plain pointer to the list; the shared pointer in the coroutine's frame keeps
// the list alive until the handshake is over. The message is echoed as it came, without "pong:".
awaitable<Result<size_t>> HandshakeKeeping(std::shared_ptr<ServerInstance> s, StreamConnPtr c,
                                           std::shared_ptr<std::vector<uint8_t>> fallback) {
  auto conn = co_await s->Handshake(c, fallback.get());
  if (!conn.ok()) co_return conn.error();
  std::vector<uint8_t> b(64);
  auto n = co_await (*conn)->Read(b);
  if (!n.ok()) co_return n.error();
  auto w = co_await (*conn)->Write(std::span<const uint8_t>(b.data(), *n));
  if (!w.ok()) co_return w.error();
  co_return *n;
}

TEST(VlessHandshake, FallbackListKeepsWhatAnUnknownClientSent) {
  auto p = Make("xorpub", "x");
  // Junk: the list holds exactly the bytes read before the refusal (the
  // front of 48 bytes, and the sealed length when the front opened).
  std::vector<uint8_t> junk(200);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 5);
  auto tcp = MakeTcpPair();
  ASSERT_TRUE(Await(tcp.client->Write(junk)).ok());
  auto kept = std::make_shared<std::vector<uint8_t>>();
  auto r = Await(HandshakeKeeping(p.server, tcp.server, kept));
  EXPECT_FALSE(r.ok());
  // 48 bytes if the front did not open, 66 if it did and the 18 bytes of sealed length were read
  // and refused.
  EXPECT_TRUE(kept->size() == 48 || kept->size() == 66) << kept->size();
  // The bytes are kept as they came off the wire, with nothing decrypted or unmasked in place.
  EXPECT_TRUE(std::equal(kept->begin(), kept->end(), junk.begin()));
  // A real client: emptied once its length authenticated.
  auto tcp2 = MakeTcpPair();
  // Filled beforehand, so an empty list at the end proves that the handshake cleared it and did
  // not merely leave it alone.
  auto kept2 = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  auto server = testsupport::Start(HandshakeKeeping(p.server, tcp2.server, kept2));
  auto client = Await(ClientSide(p.client, tcp2.client, "hi"));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ(*client, "hi");
  auto s = testsupport::Get(server);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(kept2->empty());
}

}  // namespace
}  // namespace krav::transport::vless::encryption
