// The Shadowsocks 2022 methods against our own server side: key texts,
// streams and datagrams of every method, identity headers, the injected
// clock's timestamp window, and salt and packet-id replays. No Debian peer
// speaks the edition, so interop with other implementations is unproven.
#include "transport/shadowsocks/cipher.hpp"
#include "transport/shadowsocks/shadowaead_2022.hpp"

#include "common/structure/text.hpp"
#include "component/tests/oracles/oracle.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "testing/async.hpp"
#include "testing/recording_conn.hpp"
#include "testing/tcp.hpp"
#include "transport/socks5/socks5.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace krav::transport::shadowsocks::shadowaead2022 {
namespace {

using namespace krav::testsupport;

// The spelling of these names matters to the tests: KeySizeOf picks the key length by "-128-", and
// the datagram test decides by "aes" whether to try users.
constexpr std::string_view kMethods[] = {
    "2022-blake3-aes-128-gcm",       "2022-blake3-aes-256-gcm",      "2022-blake3-aes-128-ccm",
    "2022-blake3-aes-256-ccm",       "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
};

// The view owns nothing, so the characters must outlive the call that uses it. Literals do, and so
// do the payload strings, which live until RunSync returns.
std::span<const uint8_t> S(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The ChaCha names carry no size and fall to 32 bytes, along with the 256-bit ones.
size_t KeySizeOf(std::string_view method) { return method.find("-128-") != std::string_view::npos ? 16 : 32; }

// Bytes wrap modulo 256. Seed 1 gives 1, 8, 15 and so on. Two different seeds differ at each
// position, so keys made for different roles in one test can't be equal.
Bytes KeyBytes(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = uint8_t(seed + 7 * i);
  return k;
}
// Base64 is the form in which Method::New, Service::New and AddUser take a key. Longer passwords
// join several such texts with colons.
std::string Key(size_t n, uint8_t seed) {
  auto k = KeyBytes(n, seed);
  return structure::text::EncodeBase64(k.data(), k.size());
}

// A clock that stands still on a whole second and moves only when the test
// says: stamps and checks are exact. A sibling stands on the same second
// with an offset of its own.
struct TestClock {
  // Floored, so a stamp kept in whole seconds loses no fraction and a skew of 30 stays exactly 30.
  TimePoint base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Shared, so a clock already handed out by Get follows later stores to the offset. Copying a
  // TestClock shares it too; Sibling is the way to get an independent one.
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);
  // Copies base instead of reading the system clock again. Otherwise a second passing between the
  // two constructions would add to the skew under test.
  TestClock Sibling() const { return TestClock{base, std::make_shared<std::atomic<int64_t>>(0)}; }
  Clock Get() const {
    // The lambda holds its own copy of base and a share of the offset, so the clock may outlive
    // the TestClock it came from.
    auto o = offset;
    return [b = base, o] { return b + std::chrono::seconds(o->load()); };
  }
};

// The SOCKS5 wire form: a type byte, a length byte, the 11 characters of the name and two port
// bytes, 15 bytes in all. The length checks of the identity header test build on this size.
std::vector<uint8_t> Target() {
  auto a = socks5::ParseAddr("example.com:443");
  return std::vector<uint8_t>(a->Bytes().begin(), a->Bytes().end());
}

// Messages are compared whole, so the rows also fix which check speaks first. In "not*base64" the
// star sits at index 3, hence input byte 3. A trailing colon is not ignored: it yields an empty
// second key, reported as length 0.
TEST(Shadowsocks2022, KeyTexts) {
  std::string k16 = Key(16, 1), k32 = Key(32, 2);
  struct Case {
    std::string method, password;
    std::string error;  // "" when it builds
  } cases[] = {
      {"2022-blake3-aes-128-gcm", k16, ""},
      {"2022-blake3-aes-256-gcm", k32, ""},
      {"2022-blake3-chacha20-poly1305", k32, ""},
      {"2022-blake3-aes-128-gcm", "", "missing password"},
      {"2022-blake3-aes-128-gcm", "not*base64", "decode key: illegal base64 data at input byte 3"},
      {"2022-blake3-aes-128-gcm", k32, "bad key length, required 16, got 32"},
      {"2022-blake3-aes-256-gcm", k16, "bad key length, required 32, got 16"},
      {"2022-blake3-aes-128-gcm", k16 + ":" + k16, ""},
      {"2022-blake3-aes-256-ccm", k32 + ":" + k32 + ":" + k32, ""},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32, "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-chacha8-poly1305", k32 + ":" + k32, "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-aes-128-gcm", k16 + ":", "bad key length, required 16, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.password);
    auto m = Method::New(c.method, c.password);
    if (c.error.empty()) {
      // The streamed part runs only when the expectation fails, so error() is not asked of a
      // result that holds a value.
      EXPECT_TRUE(m.ok()) << m.error().Message();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
}

// One server connection: accept, check the target, answer the first
// payload reversed, then echo until the end.
awaitable<void> ServeOne(std::shared_ptr<net::socket::TcpListener> l, std::shared_ptr<Service> svc,
                         std::shared_ptr<std::promise<std::string>> outcome) {
  auto raw = co_await l->Accept();
  // Each way out before the echo loop sets the outcome, because RunStream waits on it; a silent
  // return here would leave the client side without a verdict.
  if (!raw.ok()) co_return outcome->set_value("accept: " + raw.error().Message());
  (void)(*raw)->SetReadDeadline(krav::Clock::now() + kWait);
  auto a = co_await svc->Accept(*raw);
  if (!a.ok()) {
    (void)(*raw)->Close();
    co_return outcome->set_value(a.error().Message());
  }
  // Set before the echo loop. RunStream collects the verdict before it closes its end, and the
  // loop runs until a read or write fails, so setting it afterwards would make each side wait for
  // the other. Without a user name the text is "ok " with its trailing space.
  outcome->set_value(a->target == Target() ? "ok " + a->user : "wrong target");
  std::vector<uint8_t> b(70000);
  for (;;) {
    // Whatever one read yields goes back unchanged, so the client gets its bytes in order however
    // they were split. The client closing its end makes the read fail and ends the loop.
    auto n = co_await a->conn->Read(b);
    if (!n.ok()) break;
    if (!(co_await a->conn->Write(std::span<const uint8_t>(b.data(), *n))).ok()) break;
  }
  (void)a->conn->Close();
}

struct StreamRun {
  // Either "ok " and the user name, "wrong target", or the message of the error that stopped the
  // server.
  std::string server;  // the server's verdict on the request
  std::string echoed;
  std::string error;   // the client's
};

// Dials the server with the method and password, sends payload (early:
// with the request), reads as much back.
StreamRun RunStream(const std::string& method, const std::string& password, std::shared_ptr<Service> svc,
                    const std::string& payload, bool early, Clock clientClock = {}) {
  auto l = ListenLoopback();
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto verdict = outcome->get_future();
  // The listener already exists at this point, so the connect below succeeds whether or not the
  // server coroutine has reached its accept.
  Spawn(ServeOne(l, svc, outcome), "ss2022 server");
  StreamRun run;
  auto m = Method::New(method, password, std::move(clientClock));
  if (!m.ok()) {
    run.error = m.error().Message();
    return run;
  }
  auto raw = RunSync(net::socket::TcpConn::Connect(*l->Addr()->GetAddrPort()));
  if (!raw.ok()) throw std::runtime_error(raw.error().Message());
  (void)(*raw)->SetReadDeadline(krav::Clock::now() + kWait);
  StreamConnPtr c;
  // The early connection sends nothing here: the request goes out with the first write and carries
  // the payload. DialConn sends the request at once, before there is a payload.
  if (early) {
    c = (*m)->DialEarlyConn(*raw, Target());
  } else {
    auto d = RunSync((*m)->DialConn(*raw, Target()));
    if (!d.ok()) throw std::runtime_error(d.error().Message());
    c = *d;
  }
  auto w = RunSync(c->Write(S(payload)));
  if (!w.ok()) run.error = w.error().Message();
  std::vector<uint8_t> got(payload.size());
  // After a failed write there is no echo to wait for, so the first error is kept and the read is
  // skipped.
  if (run.error.empty()) {
    auto st = RunSync(net::ReadFull(*c, got));
    if (st.ok())
      run.echoed = Text(got);
    else
      run.error = st.error().Message();
  }
  // Collected even when the client failed: in the refusal cases the server's verdict holds the
  // reason, while the client just sees its connection end.
  run.server = Get(verdict);
  (void)c->Close();
  (void)l->Close();
  return run;
}

TEST(Shadowsocks2022, StreamsOfEveryMethodRoundTrip) {
  std::string big(200000, 'x');
  // A period of 23 does not divide the chunk size: 65535 leaves a remainder of 8, so a lost,
  // doubled or swapped full chunk shifts the letters and the comparison fails.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  for (auto method : kMethods) {
    for (bool early : {false, true}) {
      SCOPED_TRACE(std::string(method) + (early ? " early" : " at once"));
      std::string key = Key(KeySizeOf(method), 9);
      // A new service for each run, so no salt or other state carries over from the run before.
      auto svc = Service::New(method, key);
      ASSERT_TRUE(svc.ok()) << svc.error().Message();
      // A payload past one chunk (65535) and past the first header's room.
      auto run = RunStream(std::string(method), key, *svc, big, early);
      EXPECT_EQ(run.error, "");
      EXPECT_EQ(run.server, "ok ");
      // Compared inside EXPECT_TRUE so that a failure does not print two strings of 200000
      // characters.
      EXPECT_TRUE(run.echoed == big);
    }
  }
}

TEST(Shadowsocks2022, IdentityHeadersNameTheUser) {
  // One method of each key length, as the salt and the keys change size with it while the identity
  // header stays at 16 bytes.
  for (std::string_view method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-ccm"}) {
    SCOPED_TRACE(method);
    size_t ks = KeySizeOf(method);
    std::string server = Key(ks, 1), alice = Key(ks, 2), bob = Key(ks, 3), stranger = Key(ks, 4);
    auto svc = Service::New(method, server);
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE((*svc)->AddUser("alice", alice).ok());
    ASSERT_TRUE((*svc)->AddUser("bob", bob).ok());
    // The password lists the server's key first and the user's own key last. The request names bob
    // through the hash of his key, and the server reports the name given to AddUser.
    auto a = RunStream(std::string(method), server + ":" + bob, *svc, "hello bob", true);
    EXPECT_EQ(a.server, "ok bob");
    EXPECT_EQ(a.echoed, "hello bob");
    // The server key is right here, so the refusal comes from the user lookup alone.
    auto s = RunStream(std::string(method), server + ":" + stranger, *svc, "who", true);
    EXPECT_EQ(s.server, "invalid request: unknown user");
    // Without the identity header the user key alone is no way in.
    auto n = RunStream(std::string(method), alice, *svc, "plain", true);
    EXPECT_EQ(n.server, "invalid request: unknown user");
  }
  auto chacha = Service::New("2022-blake3-chacha20-poly1305", Key(32, 1));
  ASSERT_TRUE(chacha.ok());
  // The key has the right length for this method, so the error can only be about the cipher.
  EXPECT_EQ((*chacha)->AddUser("x", Key(32, 2)).error().Message(),
            "Shadowsocks 2022 EIH support only available in AES ciphers");
}

// Each identity header is the next key's BLAKE3 hash (16 bytes) under AES
// with the identity subkey of its own key and the salt.
TEST(Shadowsocks2022, IdentityHeaderChainLayout) {
  // Three keys make two identity headers: k1 covers the hash of k2, and k2 covers the hash of the
  // user key. The user key ends the chain and seals the request itself.
  Bytes k1 = KeyBytes(32, 1), k2 = KeyBytes(32, 2), user = KeyBytes(32, 3);
  auto text = [](const Bytes& k) { return structure::text::EncodeBase64(k.data(), k.size()); };
  auto m = Method::New("2022-blake3-aes-256-gcm", text(k1) + ":" + text(k2) + ":" + text(user));
  ASSERT_TRUE(m.ok());
  auto raw = std::make_shared<RecordingConn>();
  auto c = RunSync((*m)->DialConn(raw, Target()));
  ASSERT_TRUE(c.ok());
  // Salt, identity headers and both sealed headers must leave in one write; the offsets below
  // count from its start.
  ASSERT_EQ(raw->writes.size(), 1u);
  const Bytes& w = raw->writes[0];
  // The salt is as long as the key, 32 bytes for this method.
  std::span<const uint8_t> salt(w.data(), 32);
  struct Layer {
    const Bytes& key;
    const Bytes& next;
  } layers[] = {{k1, k2}, {k2, user}};
  // Header i starts at 32 + 16 * i, so the two take bytes 32 to 47 and 48 to 63, and the sealed
  // part begins at 64. Both use the same salt, but each its own key.
  for (size_t i = 0; i < 2; ++i) {
    auto block = NewAesBlock(IdentitySubkey(layers[i].key, salt));
    ASSERT_TRUE(block.ok());
    uint8_t plain[16];
    (*block)->Decrypt(w.data() + 32 + 16 * i, plain);
    auto want = KeyHash16(layers[i].next);
    EXPECT_EQ(Bytes(plain, plain + 16), Bytes(want.begin(), want.end())) << "layer " << i;
  }
  // Then the fixed header (11 bytes and a tag) opens with the user's key.
  auto aead = NewAEAD(AeadKind::AesGcm, SessionSubkey(user, salt));
  ASSERT_TRUE(aead.ok());
  // The first sealed piece of a stream uses nonce zero. This works for the fixed header because it
  // is the first piece under the session subkey.
  uint8_t nonce[12] = {};
  // 11 bytes of header and a 16-byte tag make 27. The copy is opened in place, the plaintext
  // overwriting its front.
  Bytes fixed(w.begin() + 64, w.begin() + 64 + 27);
  ASSERT_TRUE((*aead)->Open(nonce, fixed, fixed.data()));
  EXPECT_EQ(fixed[0], kClientType);
  // The length is big-endian in the last two of the 11 bytes, after the type byte and eight bytes
  // of timestamp. Bytes 1 and 44, for instance, give 256 + 44 = 300.
  size_t varLen = size_t(fixed[9]) << 8 | fixed[10];
  EXPECT_EQ(w.size(), 64 + 27 + varLen + 16);
  // No payload yet, so padding of 1 to 900 bytes follows the target.
  EXPECT_GE(varLen, Target().size() + 2 + 1);
  EXPECT_LE(varLen, Target().size() + 2 + kMaxPadding);
}

// The rows pin both edges of the window: 30 seconds passes and 31 fails, whether the client is
// ahead or behind.
TEST(Shadowsocks2022, TimestampWindowUsesTheInjectedClock) {
  std::string key = Key(16, 5);
  TestClock server;
  // One service serves all rows and reads its clock through the shared offset, so storing a new
  // skew is enough to move it.
  auto svc = Service::New("2022-blake3-aes-128-gcm", key, server.Get());
  ASSERT_TRUE(svc.ok());
  struct Case {
    int64_t clientSkew, serverSkew;
    std::string serverSays, clientError;
  } cases[] = {
      {0, 0, "ok ", ""},
      {30, 0, "ok ", ""},
      {-30, 0, "ok ", ""},
      {31, 0, "bad timestamp", "EOF"},
      {-31, 0, "bad timestamp", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientSkew);
    // Built on the server's base second, so the two clocks differ by exactly the offsets stored
    // below, however long the earlier rows took.
    TestClock client = server.Sibling();
    client.offset->store(c.clientSkew);
    server.offset->store(c.serverSkew);
    auto run = RunStream("2022-blake3-aes-128-gcm", key, *svc, "ping", true, client.Get());
    EXPECT_EQ(run.server, c.serverSays);
    // The expected text serves as a flag here, and a refused client need only fail: a connection
    // closed by the peer can surface as an end or as a reset.
    if (c.clientError.empty()) {
      EXPECT_EQ(run.echoed, "ping");
    } else {
      EXPECT_NE(run.error, "");
    }
  }
}

TEST(Shadowsocks2022, ReplyTimestampAndSaltAreChecked) {
  std::string key = Key(32, 6);
  // A reply stamped 40 s before the client's clock now reads fails.
  {
    TestClock client;
    auto m = Method::New("2022-blake3-chacha20-poly1305", key, client.Get());
    // No clock is passed, so the server stamps its reply with real time, while the client's clock
    // stands still at the second it was made.
    auto svc = Service::New("2022-blake3-chacha20-poly1305", key);
    ASSERT_TRUE(m.ok() && svc.ok());
    auto raw = std::make_shared<RecordingConn>();
    auto c = (*m)->DialEarlyConn(raw, Target());
    ASSERT_TRUE(RunSync(c->Write(S("ask"))).ok());
    auto in = std::make_shared<RecordingConn>();
    // Feeding one side's recorded writes to the other as input replaces the network; replies
    // travel back the same way through in->All().
    in->input = raw->All();
    auto a = RunSync((*svc)->Accept(in));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(RunSync(a->conn->Write(S("late"))).ok());
    raw->input = in->All();
    // Moved only now, since a request stamped 40 s off would already fail at Accept. The gap is 40
    // less the seconds spent so far, so it stays beyond the limit of 30 as long as the steps above
    // take under ten seconds.
    client.offset->store(40);
    std::vector<uint8_t> b(10);
    auto r = RunSync(c->Read(b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrBadTimestamp());
  }

  // Reply checks byte by byte: a recorded request, a reply naming another
  // salt.
  auto m = Method::New("2022-blake3-chacha20-poly1305", key);
  ASSERT_TRUE(m.ok());
  auto svc = Service::New("2022-blake3-chacha20-poly1305", key);
  ASSERT_TRUE(svc.ok());
  // Both clients come from the same method and key, so the reply decrypts for either of them. What
  // tells them apart is the salt of their request, which the reply repeats.
  auto first = std::make_shared<RecordingConn>();
  auto c1 = (*m)->DialEarlyConn(first, Target());
  ASSERT_TRUE(RunSync(c1->Write(S("one"))).ok());
  auto second = std::make_shared<RecordingConn>();
  auto c2 = (*m)->DialEarlyConn(second, Target());
  ASSERT_TRUE(RunSync(c2->Write(S("two"))).ok());
  // The server answers the second request; its reply goes to the first.
  auto in = std::make_shared<RecordingConn>();
  in->input = second->All();
  auto a = RunSync((*svc)->Accept(in));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(RunSync(a->conn->Write(S("reply"))).ok());
  first->input = in->All();
  std::vector<uint8_t> b(10);
  auto r = RunSync(c1->Read(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrBadRequestSalt());
  // The same reply to its own request reads, once: a second client that is
  // handed the same reply sees its salt again.
  second->input = in->All();
  auto r2 = RunSync(c2->Read(b));
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *r2)), "reply");
}

TEST(Shadowsocks2022, ReplayedRequestIsRefused) {
  std::string key = Key(16, 7);
  auto m = Method::New("2022-blake3-aes-128-gcm", key);
  auto svc = Service::New("2022-blake3-aes-128-gcm", key);
  ASSERT_TRUE(m.ok() && svc.ok());
  auto rec = std::make_shared<RecordingConn>();
  auto c = (*m)->DialEarlyConn(rec, Target());
  ASSERT_TRUE(RunSync(c->Write(S("GET / HTTP/1.1\r\n\r\n"))).ok());
  // The same recorded bytes go twice to one service, each time on a new connection. The second
  // failure can thus come only from what the service remembers of the first.
  for (int round = 0; round < 2; ++round) {
    auto in = std::make_shared<RecordingConn>();
    in->input = rec->All();
    auto a = RunSync((*svc)->Accept(in));
    if (round == 0) {
      ASSERT_TRUE(a.ok()) << a.error().Message();
      std::vector<uint8_t> b(100);
      // The payload was sent with the request, so it can be read although the input holds nothing
      // after it.
      auto n = RunSync(a->conn->Read(b));
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), *n)), "GET / HTTP/1.1\r\n\r\n");
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error(), ErrSaltNotUnique());
    }
  }
  // A flipped byte in the header fails authentication and leaves no salt.
  auto rec2 = std::make_shared<RecordingConn>();
  // A new connection brings a salt the service has not seen, so the refusal below can't be taken
  // for a replay.
  auto c2 = (*m)->DialEarlyConn(rec2, Target());
  ASSERT_TRUE(RunSync(c2->Write(S("x"))).ok());
  auto bad = std::make_shared<RecordingConn>();
  bad->input = rec2->All();
  // The salt takes bytes 0 to 15 and the sealed fixed header bytes 16 to 42. Byte 20 is therefore
  // ciphertext, and one flipped bit breaks the tag.
  bad->input[20] ^= 1;
  auto a = RunSync((*svc)->Accept(bad));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), shadowaead::ErrOpen());
}

TEST(Shadowsocks2022, ReplayWindow) {
  // One window runs through all steps, so their order counts: an accepted id is spent, and the
  // highest one sets the lower edge.
  ReplayWindow w;
  struct Step {
    uint64_t id;
    bool accepted;
  } steps[] = {
      {0, true},    {0, false},   {2, true},     {1, true},     {1, false},  {5000, true},
      {2953, true}, {2952, false}, {4999, true},  {5000, false}, {7000, true}, {4952, false},
  };
  // After 5000, id 2953 is 2047 behind and passes, while 2952 is 2048 behind and fails though it
  // was not seen before. After 7000 the edge has moved, and 4952 is again 2048 behind.
  for (const auto& s : steps) EXPECT_EQ(w.Check(s.id), s.accepted) << s.id;
}

// Datagrams: our server side on a loopback socket answers each datagram to
// its session with the payload reversed, from the address it was sent to.
awaitable<void> ServeDatagrams(std::shared_ptr<net::socket::UdpConn> sock, std::shared_ptr<Service> svc, int count,
                               std::shared_ptr<std::vector<std::string>> users) {
  std::vector<uint8_t> b(65536), out(65536);
  // The count lets the coroutine finish by itself. A datagram that fails to open uses up a turn as
  // well.
  for (int i = 0; i < count; ++i) {
    auto r = co_await sock->ReadFrom(b);
    if (!r.ok()) co_return;
    auto p = svc->OpenPacket(std::span<uint8_t>(b.data(), r->first));
    if (!p.ok()) {
      users->push_back("error: " + p.error().Message());
      continue;
    }
    // Noted before the answer goes out, so once the client holds its third answer all three
    // entries are in place for the comparison.
    users->push_back(p->user);
    // Reversed, so the client's own datagram coming back could not pass for an answer.
    std::vector<uint8_t> reversed(p->payload.rbegin(), p->payload.rend());
    // Sealed into the session the datagram came from, with its target as the source address, so
    // the client sees the answer as coming from the host it wrote to.
    auto sealed = svc->SealPacket(out, p->session, p->target, reversed);
    if (!sealed.ok()) co_return;
    (void)co_await sock->WriteTo(*sealed, r->second);
  }
}

TEST(Shadowsocks2022, DatagramsOfEveryMethodRoundTrip) {
  for (auto method : kMethods) {
    for (bool withUsers : {false, true}) {
      bool aes = std::string_view(method).find("aes") != std::string_view::npos;
      // AddUser refuses methods that are not AES, so ChaCha runs without users only.
      if (withUsers && !aes) continue;
      SCOPED_TRACE(std::string(method) + (withUsers ? " users" : ""));
      size_t ks = KeySizeOf(method);
      std::string server = Key(ks, 11), user = Key(ks, 12);
      auto svc = Service::New(method, server);
      ASSERT_TRUE(svc.ok());
      if (withUsers) ASSERT_TRUE((*svc)->AddUser("carol", user).ok());
      auto sock = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      ASSERT_TRUE(sock.ok());
      auto users = std::make_shared<std::vector<std::string>>();
      // Three turns for the three texts sent below; the two numbers must change together.
      Spawn(ServeDatagrams(*sock, *svc, 3, users), "ss2022 udp");
      auto m = Method::New(std::string(method), withUsers ? server + ":" + user : server);
      ASSERT_TRUE(m.ok()) << m.error().Message();
      auto local = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
      ASSERT_TRUE(local.ok());
      AddrPtr serverAddr = (*sock)->LocalAddr();
      auto pc = (*m)->DialPacketConn(*local, serverAddr);
      (void)pc->SetReadDeadline(krav::Clock::now() + kWait);
      // This address travels inside the datagram. The packets themselves go to serverAddr on the
      // loopback, and nothing is sent to 10.1.2.3.
      AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 1, 2, 3), 53);
      // Each text is a copy, which allows reversing it in place below to get the expected answer.
      // The long one reads the same both ways and checks size rather than order.
      for (std::string text : {std::string("abc"), std::string("hello"), std::string(1200, 'q')}) {
        ASSERT_TRUE(RunSync(pc->WriteTo(S(text), to)).ok());
        std::vector<uint8_t> b(2000);
        auto r = RunSync(pc->ReadFrom(b));
        ASSERT_TRUE(r.ok()) << r.error().Message();
        std::reverse(text.begin(), text.end());
        EXPECT_EQ(Text(std::span<const uint8_t>(b.data(), r->first)), text);
        EXPECT_EQ(r->second->String(), "10.1.2.3:53");
      }
      EXPECT_EQ(*users, std::vector<std::string>(3, withUsers ? "carol" : ""));
      (void)pc->Close();
      (void)(*sock)->Close();
    }
  }
}

// A datagram recorded on its way to the server, opened twice: the second
// time its packet id is spent. A datagram from a skewed clock is refused.
class RecordingPacketConn final : public DatagramConn {
 public:
  // One entry per datagram, because each must be opened as a unit and the tests pick them by
  // index.
  std::vector<Bytes> sent;
  // Nothing arrives through this connection: the tests hand the recorded datagrams to the service
  // directly.
  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t>) override { co_return ErrEof(); }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr) override {
    sent.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Error Close() override { return Error(); }
};

TEST(Shadowsocks2022, DatagramReplayAndTimestamp) {
  for (std::string_view method : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    std::string key = Key(32, 13);
    TestClock clock;
    auto m = Method::New(std::string(method), key, clock.Get());
    // The service runs on real time, so moving the client's clock below opens a gap between the
    // two.
    auto svc = Service::New(method, key);
    ASSERT_TRUE(m.ok() && svc.ok());
    auto rec = std::make_shared<RecordingPacketConn>();
    auto pc = (*m)->DialPacketConn(rec, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 1));
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 1, 2, 3), 53);
    ASSERT_TRUE(RunSync(pc->WriteTo(S("q1"), to)).ok());
    // 45 seconds ahead leaves a margin of 15 beyond the limit of 30, since real time on the
    // service's side narrows the gap as the test runs.
    clock.offset->store(45);
    ASSERT_TRUE(RunSync(pc->WriteTo(S("q2"), to)).ok());
    ASSERT_EQ(rec->sent.size(), 2u);
    // OpenPacket takes a writable buffer, so it gets a copy; the recorded datagram must stay
    // intact to be replayed below.
    Bytes p = rec->sent[0];
    auto first = (*svc)->OpenPacket(p);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(Text(first->payload), "q1");
    p = rec->sent[0];
    auto again = (*svc)->OpenPacket(p);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), ErrPacketReplayed());
    // The second datagram has an unused packet id, so its timestamp is the only thing to object
    // to.
    p = rec->sent[1];
    auto late = (*svc)->OpenPacket(p);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), ErrBadTimestamp());
  }
}

// What our client and our server side send, read by an independent reading
// of the edition's description over @noble's AES-GCM, ChaCha20-Poly1305,
// XChaCha20-Poly1305, AES and BLAKE3 (run by Node).
TEST(Shadowsocks2022, BytesMatchAnIndependentReading) {
  namespace oracle = testsupport::oracle;
  if (auto why = oracle::Missing("@noble/hashes"); !why.empty()) GTEST_SKIP() << why;
  if (auto why = oracle::Missing("@noble/ciphers"); !why.empty()) GTEST_SKIP() << why;
  auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Stamped by our clock between the test's start and the check.
  const auto start = seconds();
  auto fresh = [&](const std::string& stamp) {
    // A missing field becomes 0, which lies before the start and fails the check, where stoll
    // would throw on an empty string.
    long long t = std::stoll(stamp.empty() ? "0" : stamp);
    return t >= start && t <= seconds();
  };
  for (std::string_view method :
       {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    Bytes key = KeyBytes(KeySizeOf(method), 21);
    auto m = Method::New(std::string(method), structure::text::EncodeBase64(key.data(), key.size()));
    ASSERT_TRUE(m.ok());

    auto raw = std::make_shared<RecordingConn>();
    auto c = (*m)->DialEarlyConn(raw, Target());
    ASSERT_TRUE(RunSync(c->Write(S("hello"))).ok());
    auto tcp = oracle::Run("ss2022.mjs", {"tcp", std::string(method), oracle::Hex(key), oracle::Hex(raw->All())});
    ASSERT_TRUE(tcp) << "node failed";
    EXPECT_EQ(oracle::Field(*tcp, "target"), oracle::Hex(Target()));
    EXPECT_EQ(oracle::Field(*tcp, "payload"), oracle::Hex(S("hello")));
    EXPECT_NE(tcp->find("\"type\":0,"), std::string::npos) << *tcp;
    // A request that carries payload needs no padding, unlike the one DialConn sends without any.
    EXPECT_NE(tcp->find("\"padding\":0,"), std::string::npos) << *tcp;
    EXPECT_TRUE(fresh(oracle::Field(*tcp, "timestamp"))) << *tcp;

    auto rec = std::make_shared<RecordingPacketConn>();
    auto pc = (*m)->DialPacketConn(rec, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 1));
    AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 1, 2, 3), 53);
    // Two datagrams over one connection must share a session id and count their packets from 0,
    // which the next loop checks.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(RunSync(pc->WriteTo(S("query"), to)).ok());
    std::string session;
    for (int i = 0; i < 2; ++i) {
      auto udp =
          oracle::Run("ss2022.mjs", {"udp", std::string(method), oracle::Hex(key), oracle::Hex(rec->sent[i])});
      ASSERT_TRUE(udp) << "node failed";
      EXPECT_EQ(oracle::Field(*udp, "target"), "010a0102030035");
      EXPECT_EQ(oracle::Field(*udp, "payload"), oracle::Hex(S("query")));
      EXPECT_EQ(oracle::Field(*udp, "packet"), std::to_string(i));
      EXPECT_NE(udp->find("\"type\":0,"), std::string::npos) << *udp;
      EXPECT_TRUE(fresh(oracle::Field(*udp, "timestamp"))) << *udp;
      if (i == 0) session = oracle::Field(*udp, "session");
      EXPECT_EQ(oracle::Field(*udp, "session"), session);
    }

    // Our server side's replies, read the same way.
    auto svc = Service::New(method, structure::text::EncodeBase64(key.data(), key.size()));
    ASSERT_TRUE(svc.ok());
    auto in = std::make_shared<RecordingConn>();
    in->input = raw->All();
    auto a = RunSync((*svc)->Accept(in));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(RunSync(a->conn->Write(S("welcome"))).ok());
    auto reply =
        oracle::Run("ss2022.mjs", {"tcp-reply", std::string(method), oracle::Hex(key), oracle::Hex(in->All())});
    ASSERT_TRUE(reply) << "node failed";
    // The reply repeats the request's salt, which is the first key.size() bytes of the recording.
    // Hex takes two digits a byte, so a 16-byte key means 32 digits.
    EXPECT_EQ(oracle::Field(*reply, "requestSalt"), oracle::Hex(raw->All()).substr(0, 2 * key.size()));
    EXPECT_EQ(oracle::Field(*reply, "payload"), oracle::Hex(S("welcome")));
    EXPECT_NE(reply->find("\"type\":1,"), std::string::npos) << *reply;
    EXPECT_TRUE(fresh(oracle::Field(*reply, "timestamp"))) << *reply;

    Bytes p = rec->sent[0];
    // Opening a datagram is what makes the session known to the service; SealPacket below fails
    // for a session it does not know.
    auto opened = (*svc)->OpenPacket(p);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Bytes out(200);
    // The same address bytes the client used as its target, now naming the sender of the answer.
    const uint8_t source[] = {1, 10, 1, 2, 3, 0, 53};
    auto sealed = (*svc)->SealPacket(out, opened->session, source, S("answer"));
    ASSERT_TRUE(sealed.ok());
    auto ureply =
        oracle::Run("ss2022.mjs", {"udp-reply", std::string(method), oracle::Hex(key), oracle::Hex(*sealed)});
    ASSERT_TRUE(ureply) << "node failed";
    EXPECT_EQ(oracle::Field(*ureply, "clientSession"), session);
    EXPECT_EQ(oracle::Field(*ureply, "target"), "010a0102030035");
    EXPECT_EQ(oracle::Field(*ureply, "payload"), oracle::Hex(S("answer")));
    // The server counts its own packets in the session, so its first answer is number 0 whatever
    // the client has sent.
    EXPECT_EQ(oracle::Field(*ureply, "packet"), "0");
    EXPECT_NE(ureply->find("\"type\":1,"), std::string::npos) << *ureply;
  }
}

// Both sides read ahead: chunks that arrived together cost one read of the
// connection and a reader with room gets them at once; the request's first
// payload comes before any further read; an end inside a chunk is
// unexpected.
TEST(Shadowsocks2022, ReadAheadAndBulkReads) {
  std::string key = Key(16, 31);
  auto m = Method::New("2022-blake3-aes-128-gcm", key);
  ASSERT_TRUE(m.ok());
  auto svc = Service::New("2022-blake3-aes-128-gcm", key);
  ASSERT_TRUE(svc.ok());
  struct Case {
    // The client's buffer size. With room for 4, the 11 bytes of "onetwothree" come out as 4, 4
    // and 3, across chunk borders and with nothing dropped between reads.
    size_t room;
    // Each payload is sealed with a 16-byte tag, so cutting 5 bytes leaves the last chunk
    // incomplete: "onetwo" still arrives, then the end falls inside a chunk.
    size_t cut;  // bytes taken off the reply's end
    std::vector<std::string> reads;
    std::string end;
  };
  const Case cases[] = {
      {32768, 0, {"onetwothree"}, "EOF"},
      {4, 0, {"onet", "woth", "ree"}, "EOF"},
      {32768, 5, {"onetwo"}, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.room + tc.cut);
    auto raw = std::make_shared<RecordingConn>();
    auto c = (*m)->DialEarlyConn(raw, Target());
    ASSERT_TRUE(RunSync(c->Write(S("hello"))).ok());
    // Each write becomes chunks of its own after the request, so the server has "hello" from the
    // header and two further chunks to gather.
    for (const char* piece : {"up1", "up2"}) ASSERT_TRUE(RunSync(c->Write(S(piece))).ok());

    auto in = std::make_shared<RecordingConn>();
    in->input = raw->All();
    auto a = RunSync((*svc)->Accept(in));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    // Taken after Accept, so the checks below count only the reads caused by reading payload.
    const size_t headerReads = in->reads;
    Bytes buf(100);
    auto n = RunSync(a->conn->Read(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*n)), "hello");
    EXPECT_EQ(in->reads, headerReads);
    n = RunSync(a->conn->Read(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*n)), "up1up2");
    EXPECT_EQ(in->reads, headerReads + 1);

    for (const char* piece : {"one", "two", "three"}) ASSERT_TRUE(RunSync(a->conn->Write(S(piece))).ok());
    Bytes reply = in->All();
    // The request stays in raw's writes and the reply becomes its input, so raw->reads counts the
    // client's reads alone.
    raw->input.assign(reply.begin(), reply.end() - long(tc.cut));
    std::vector<std::string> reads;
    Bytes b(tc.room);
    for (;;) {
      auto r = RunSync(c->Read(b));
      if (!r.ok()) {
        EXPECT_EQ(r.error().Message(), tc.end);
        break;
      }
      reads.emplace_back(b.begin(), b.begin() + long(*r));
    }
    EXPECT_EQ(reads, tc.reads);
    if (tc.cut == 0) EXPECT_EQ(raw->reads, 2u);  // everything, then the end
  }
}

TEST(Shadowsocks2022, IdleDatagramSessionsAreForgotten) {
  std::string key = Key(16, 14);
  TestClock clock;
  // Service and client share one clock, so datagrams stay within the timestamp window when time
  // jumps and the test sees idleness alone.
  auto svc = Service::New("2022-blake3-aes-128-gcm", key, clock.Get());
  auto m = Method::New("2022-blake3-aes-128-gcm", key, clock.Get());
  ASSERT_TRUE(svc.ok() && m.ok());
  AddrPtr to = std::make_shared<UdpAddr>(IpAddr::V4(10, 1, 2, 3), 53);
  auto send = [&](const DatagramConnPtr& pc, std::shared_ptr<RecordingPacketConn> rec) {
    EXPECT_TRUE(RunSync(pc->WriteTo(S("x"), to)).ok());
    // The newest recorded datagram, copied because OpenPacket takes a writable buffer.
    Bytes p = rec->sent.back();
    return (*svc)->OpenPacket(p);
  };
  auto recA = std::make_shared<RecordingPacketConn>(), recB = std::make_shared<RecordingPacketConn>();
  auto a = (*m)->DialPacketConn(recA, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 1));
  // A second packet connection has a session of its own, so its traffic does not keep the first
  // one in use.
  auto b = (*m)->DialPacketConn(recB, std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), 1));
  auto first = send(a, recA);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  uint64_t sessionA = first->session;
  Bytes out(200);
  // Shows that the session can be answered while it is fresh, so the failure after the jump is due
  // to the idle time.
  EXPECT_TRUE((*svc)->SealPacket(out, sessionA, first->target, S("r")).ok());
  clock.offset->store(6 * 60);
  // Sent on b, because a datagram on a would bring the very session that is meant to be gone back
  // into use.
  ASSERT_TRUE(send(b, recB).ok());  // the sweep runs on the next datagram
  auto gone = (*svc)->SealPacket(out, sessionA, first->target, S("r"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), fmt::format("unknown session {}", sessionA));
}

}  // namespace
}  // namespace krav::transport::shadowsocks::shadowaead2022
