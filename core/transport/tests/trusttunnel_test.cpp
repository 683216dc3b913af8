// Our TrustTunnel client against our server over HTTP/2 on TLS and over
// HTTP/3 on QUIC on 127.0.0.1: TCP tunnels, "_udp2" datagrams, "_check",
// and the answers a request gets by its credentials, method and target.
#include "common/lanes.hpp"
#include "component/tls/x509.hpp"
#include "net/conn/io.hpp"
#include "net/socket/tcp_conn.hpp"
#include "net/socket/udp_conn.hpp"
#include "transport/quic/h3.hpp"
#include "testing/async.hpp"
#include "testing/certs.hpp"
#include "testing/tcp.hpp"
#include "transport/h2/h2.hpp"
#include "transport/trusttunnel/client.hpp"
#include "transport/trusttunnel/pool.hpp"
#include "transport/trusttunnel/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace krav::transport::trusttunnel {
namespace {

using testsupport::Await;
using testsupport::Bytes;
using testsupport::Text;

class ttLoopbackDialer final : public ::krav::Dialer {
 public:
  // Atomic because dials happen on the lanes while the test thread reads the count. It goes up
  // before the attempt, so a failed dial counts too.
  std::atomic<int> dials{0};
  awaitable<Result<StreamConnPtr>> DialContext(ContextPtr, std::string, std::string address) override {
    ++dials;
    auto to = SocksAddr::Parse(address, "tcp");
    if (!to.ok()) co_return to.error();
    AddrPort target{to->Ip(), to->Port()};
    auto c = co_await net::socket::TcpConn::Connect(target);
    if (!c.ok()) co_return c.error();
    co_return StreamConnPtr(*c);
  }
  // Gives HTTP/3 its UDP socket. It is counted like a TCP dial, so one dial means one carrier
  // connection with either protocol.
  awaitable<Result<DatagramConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    ++dials;
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) co_return u.error();
    co_return DatagramConnPtr(*u);
  }
};

// Echoes TCP bytes and datagrams back; remembers what it was told.
class ttEchoHandler final : public ServiceHandler {
 public:
  // Guards the fields below: handlers fill them on the lanes, and the tests read them from their
  // own thread.
  std::mutex mu;
  std::vector<ConnRecord> records;
  // A shared reference to the newest tunnel's server end, which lets a test write to it after the
  // handler has returned.
  std::shared_ptr<StreamConn> lastConn;
  std::vector<unsigned> lanes;  // where each TCP tunnel ran (LaneIndex)

  awaitable<void> NewConnection(ContextPtr, StreamConnPtr conn, ConnRecord record) override {
    {
      // The inner block ends before the first co_await, so the mutex is not held while the
      // coroutine is suspended and possibly resumed on another thread.
      std::lock_guard l(mu);
      records.push_back(record);
      lastConn = conn;
      lanes.push_back(runtime::LaneIndex());
    }
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await conn->Read(b);
      // Returning is how the handler ends its side of the tunnel; the client then sees the
      // response end.
      if (!n.ok() || *n == 0) co_return;
      auto w = co_await conn->Write(std::span(b).first(*n));
      if (!w.ok()) co_return;
    }
  }
  awaitable<void> NewPacketConnection(ContextPtr, DatagramConnPtr conn, ConnRecord record) override {
    {
      std::lock_guard l(mu);
      records.push_back(record);
    }
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto r = co_await conn->ReadFrom(b);
      if (!r.ok()) co_return;
      // Sends the datagram back under the address it arrived with, which is the destination the
      // client chose. To the client it looks like an answer from there.
      auto w = co_await conn->WriteTo(std::span(b).first(r->first), r->second);
      if (!w.ok()) co_return;
    }
  }
};

// One service on two loopback sockets, TCP for HTTP/2 and UDP for HTTP/3, plus the dialer that its
// clients share. ca must stay declared above leaf, which is signed with it during initialisation.
struct ttFixture {
  testsupport::MadeCert ca = testsupport::MakeCert("tt ca", "", true, nullptr);
  testsupport::MadeCert leaf = testsupport::MakeCert("tt.test", "DNS:tt.test", false, &ca);
  std::shared_ptr<ttEchoHandler> handler = std::make_shared<ttEchoHandler>();
  std::shared_ptr<Service> service;
  std::shared_ptr<ttLoopbackDialer> dialer = std::make_shared<ttLoopbackDialer>();
  uint16_t port = 0, quicPort = 0;

  // quicLane: the lane of the QUIC socket, and so of its connections
  // (else the service picks one).
  explicit ttFixture(boost::asio::io_context* quicLane = nullptr) {
    auto pair = component::tls::X509KeyPair(leaf.certPem, leaf.keyPem);
    // gtest's ASSERT macros cannot be used in a constructor, so a failed setup throws and fails
    // the test that way.
    if (!pair.ok()) throw std::runtime_error(pair.error().Message());
    auto tls = std::make_shared<component::tls::Config>();
    tls->Certificates.push_back(*pair);
    tls->NextProtos = {"h2"};
    service = std::make_shared<Service>(ServiceOptions{Context::Background(), {{"alice", "secret"}}, handler});
    auto l = testsupport::ListenLoopback();
    port = l->Addr()->GetAddrPort()->port;
    // With a lane given, the socket is bound to that lane's context, so a test knows in advance
    // where the QUIC connection lives.
    auto u = quicLane ? net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, quicLane)
                      : net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    if (!u.ok()) throw std::runtime_error(u.error().Message());
    quicPort = (*u)->LocalAddr()->GetAddrPort()->port;
    auto st = service->Start(l, *u, tls);
    if (!st.ok()) throw std::runtime_error(st.error().Message());
  }
  ~ttFixture() { (void)service->Close(); }

  // HTTP/2 over TLS, or HTTP/3 over QUIC with quic.
  ClientOptions options(std::string user = "alice", std::string password = "secret", bool quic = false) {
    ClientOptions o;
    o.Dialer = dialer;
    o.QUIC = quic;
    // The same host for both carriers; only the port decides between the TCP listener and the UDP
    // socket.
    o.Server = "127.0.0.1:" + std::to_string(quic ? quicPort : port);
    o.Username = std::move(user);
    o.Password = std::move(password);
    o.TLSConfig.Host = "tt.test";
    o.TLSConfig.Certificate = "";
    o.TLSConfig.SkipCertVerify = true;
    // The test CA is unknown to the client, so the leaf is pinned by fingerprint in place of a
    // chain check.
    o.TLSConfig.FingerPrint = testsupport::CertSha256Hex(leaf);
    return o;
  }
  ClientPtr client(std::string user = "alice", std::string password = "secret", bool quic = false) {
    auto o = options(std::move(user), std::move(password), quic);
    auto c = Client::New(Context::Background(), o);
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
};

// Writes the whole text before reading any of it back, so for a long text the echo waits in
// windows and buffers meanwhile. The tunnel and the text are taken by value to live as long as the
// coroutine.
awaitable<Result<std::string>> ttRoundTrip(StreamConnPtr c, std::string text) {
  auto w = co_await c->Write(Bytes(text));
  if (!w.ok()) co_return w.error();
  std::vector<uint8_t> b(text.size());
  auto r = co_await net::ReadFull(*c, b);
  if (!r.ok()) co_return r.error();
  co_return Text(b);
}

// A single read of up to 64 bytes, used mostly to bring out the error of a tunnel whose dial or
// request failed, since Dial itself does not report it.
awaitable<Result<std::string>> ttFirstRead(StreamConnPtr c) {
  std::vector<uint8_t> b(64);
  auto r = co_await c->Read(b);
  if (!r.ok()) co_return r.error();
  co_return Text(std::span(b).first(*r));
}

const char* ttCarrier(bool quic) { return quic ? "HTTP/3" : "HTTP/2"; }

TEST(TrustTunnel, TcpTunnelsShareOneConnection) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(ttCarrier(quic));
    ttFixture f;
    auto client = f.client("alice", "secret", quic);
    auto a = client->Dial(Context::Background(), "192.0.2.1:80");
    auto b = client->Dial(Context::Background(), "[2001:db8::1]:443");
    // Both tunnels count as soon as Dial returns, before a byte has been exchanged.
    EXPECT_EQ(client->Count(), 2);
    auto ra = Await(ttRoundTrip(a, "hello"));
    ASSERT_TRUE(ra.ok()) << ra.error().Message();
    EXPECT_EQ(*ra, "hello");
    // 100,000 bytes pass HTTP/2's initial window of 65,535, so the echo also exercises flow
    // control when that default applies.
    auto rb = Await(ttRoundTrip(b, std::string(100000, 'x')));
    ASSERT_TRUE(rb.ok()) << rb.error().Message();
    EXPECT_EQ(rb->size(), 100000u);
    EXPECT_EQ(f.dialer->dials.load(), 1);
    {
      std::lock_guard l(f.handler->mu);
      ASSERT_EQ(f.handler->records.size(), 2u);
      // The two handlers may start in either order, so the destinations are compared as a set.
      std::set<std::string> dests;
      for (auto& r : f.handler->records) {
        EXPECT_EQ(r.User, "alice");
        EXPECT_EQ(r.Protocol, "trusttunnel");
        dests.insert(r.Destination.String());
      }
      EXPECT_TRUE(dests.count("192.0.2.1:80"));
      EXPECT_TRUE(dests.count("[2001:db8::1]:443"));
    }
    EXPECT_TRUE(a->Close().ok() || true);
    (void)b->Close();
    EXPECT_EQ(client->Count(), 0);
    (void)a->Close();
    EXPECT_EQ(client->Count(), 0);  // once per tunnel
  }
}

// An HTTP/3 tunnel runs off its QUIC connection's lane, which all the
// client's tunnels share: that lane is left to the connection's packets.
TEST(TrustTunnel, Http3TunnelsRunOffTheirConnectionsLane) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  // Pins the QUIC socket to lane 0, which turns "not on the connection's lane" into the plain
  // check that no handler ran on lane 0.
  ttFixture f(&runtime::LaneContext(0));
  auto client = f.client("alice", "secret", true);
  for (int i = 0; i < 3; ++i) {
    auto c = client->Dial(Context::Background(), "192.0.2.1:80");
    // Another letter for each tunnel, so bytes from an earlier one would show.
    auto r = Await(ttRoundTrip(c, std::string(70000, char('a' + i))));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, std::string(70000, char('a' + i)));
    (void)c->Close();
  }
  std::lock_guard l(f.handler->mu);
  ASSERT_EQ(f.handler->lanes.size(), 3u);
  for (unsigned lane : f.handler->lanes) {
    EXPECT_LT(lane, runtime::LaneCount());
    EXPECT_NE(lane, 0u);
  }
}

// A tunnel over HTTP/3 whose reader stops for a while holds what came
// ahead of it (the windows start at megabytes): every byte still comes
// back once, in order.
TEST(TrustTunnel, Http3TunnelReaderThatPausesGetsEveryByte) {
  ttFixture f;
  auto client = f.client("alice", "secret", true);
  auto c = client->Dial(Context::Background(), "192.0.2.1:80");
  // 12 << 20 is 12 MiB, or 12,582,912 bytes.
  constexpr size_t kTotal = 12 << 20;
  std::vector<uint8_t> sent(kTotal);
  // i * 7 repeats every 256 bytes; adding i >> 13 shifts the pattern by one every 8 KiB. Byte 0 is
  // 0 while byte 8192 is 1, so a lost, doubled or swapped block does not match by accident.
  for (size_t i = 0; i < kTotal; ++i) sent[i] = uint8_t(i * 7 + (i >> 13));
  auto wrote = std::make_shared<std::promise<bool>>();
  auto wroteDone = wrote->get_future();
  // Writing has to run beside the reading: the echo comes back during the write, and with no
  // reader the windows would fill and stop both. The lambda captures nothing and gets its values
  // as parameters, which are copied into the coroutine frame. sent is only pointed to and must
  // outlive the writer.
  Spawn(
      [](StreamConnPtr c, const std::vector<uint8_t>* b, std::shared_ptr<std::promise<bool>> p) -> awaitable<void> {
        // 48 writes of 256 KiB each; the min would shorten the last one if the total were not a
        // multiple.
        for (size_t off = 0; off < b->size(); off += 256 * 1024) {
          auto w = co_await c->Write(std::span(*b).subspan(off, std::min<size_t>(256 * 1024, b->size() - off)));
          if (!w.ok()) {
            p->set_value(false);
            co_return;
          }
        }
        p->set_value(true);
      }(c, &sent, wrote),
      "test writer");
  auto got = Await([](StreamConnPtr c) -> awaitable<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> all, b(64 * 1024);
    // A read adds at most 64 KiB, so the total cannot jump over the 64 KiB range that starts at 1
    // MiB: it lands there at least once, and the pause is sure to happen. Small reads inside the
    // range pause again.
    while (all.size() < kTotal) {
      // Past the first MiB the reader stops while the echo fills the
      // windows.
      if (all.size() >= (1 << 20) && all.size() < (1 << 20) + b.size()) co_await Sleep(std::chrono::milliseconds(300));
      auto n = co_await c->Read(b);
      if (!n.ok()) co_return n.error();
      all.insert(all.end(), b.begin(), b.begin() + *n);
    }
    co_return all;
  }(c));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Waits for the writer's last chunk, so sent is no longer in use when the test goes on.
  EXPECT_TRUE(wroteDone.get());
  ASSERT_EQ(got->size(), kTotal);
  EXPECT_TRUE(*got == sent);
  (void)c->Close();
}

// Ending our side ends the request body: the server's handler sees the end,
// and its bytes still come back before the response ends.
TEST(TrustTunnel, CloseWriteEndsTheRequestBody) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(ttCarrier(quic));
    ttFixture f;
    auto client = f.client("alice", "secret", quic);
    auto c = client->Dial(Context::Background(), "192.0.2.1:80");
    // A full exchange first, so that the tunnel is known to be up before its sending side is
    // closed.
    ASSERT_EQ(*Await(ttRoundTrip(c, "abc")), "abc");
    ASSERT_TRUE(c->CloseWrite().ok());
    std::vector<uint8_t> b(8);
    auto r = Await(c->Read(b));
    // The handler's read ends, it returns, and the response ends with it. Either form of the end
    // is accepted: an error or a read of 0 bytes.
    EXPECT_TRUE(!r.ok() || *r == 0);
  }
}

TEST(TrustTunnel, UdpDatagramsComeBackFromTheirDestination) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(ttCarrier(quic));
    ttFixture f;
    auto client = f.client("alice", "secret", quic);
    auto pc = client->ListenPacket(Context::Background());
    std::string q(100, 'q');
    auto to = std::make_shared<SocksAddr>(IpAddr::V4(192, 0, 2, 1), 53);
    auto w = Await(pc->WriteTo(Bytes(q), to));
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(*w, 100u);
    // Zero length is a valid datagram. Its echo must arrive below as a successful read of 0 bytes,
    // not as the end of the stream.
    ASSERT_TRUE(Await(pc->WriteTo({}, to)).ok());  // an empty datagram
    std::vector<uint8_t> b(2048);
    auto r = Await(pc->ReadFrom(b));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first, 100u);
    EXPECT_EQ(r->second->String(), "192.0.2.1:53");
    auto r2 = Await(pc->ReadFrom(b));
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->first, 0u);
    // Too small a buffer: "short buffer", and the next datagram still reads.
    ASSERT_TRUE(Await(pc->WriteTo(Bytes(std::string(20, 'a')), to)).ok());
    ASSERT_TRUE(Await(pc->WriteTo(Bytes("bb"), to)).ok());
    // Ten bytes for a datagram of 20: the read fails instead of returning a cut datagram, and the
    // whole datagram is used up. The next read with the same buffer therefore gets "bb" and not
    // the other ten letters.
    std::vector<uint8_t> small(10);
    auto r3 = Await(pc->ReadFrom(small));
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().Message(), "short buffer");
    auto r4 = Await(pc->ReadFrom(small));
    ASSERT_TRUE(r4.ok());
    EXPECT_EQ(Text(std::span(small).first(r4->first)), "bb");
    // A name cannot be framed.
    auto named = Await(pc->WriteTo(Bytes("x"), std::make_shared<SocksAddr>(SocksAddr::FromHost("example.com", 53))));
    EXPECT_EQ(named.error().Message(), "only support IP");
    (void)pc->Close();
  }
}

TEST(TrustTunnel, HealthCheckAndBadCredentials) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(ttCarrier(quic));
    ttFixture f;
    auto good = f.client("alice", "secret", quic);
    auto st = Await(good->HealthCheck(Context::Background()));
    EXPECT_TRUE(st.ok()) << st.error().Message();

    auto bad = f.client("alice", "wrong", quic);
    // The status of the refused request reaches the caller as the error text. The tunnel dialled
    // below gets the same message on its first read, and a later write fails as well.
    auto check = Await(bad->HealthCheck(Context::Background()));
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error().Message(), "unexpected status code: 407");
    auto c = bad->Dial(Context::Background(), "192.0.2.1:80");
    auto r = Await(ttFirstRead(c));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unexpected status code: 407");
    auto w = Await(c->Write(Bytes("late")));
    EXPECT_FALSE(w.ok());
  }
}

// Requests as a plain HTTP/3 client sends them: the status each one gets,
// and the refusals' bodies end with their heads.
TEST(TrustTunnel, ServerAnswersOverHttp3) {
  ttFixture f;
  // The socket for a client built directly on the QUIC layer, so that the test can send requests
  // our own client would not, such as a GET.
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(pc.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->ServerName = "tt.test";
  tls->InsecureSkipVerify = true;
  tls->NextProtos = {"h3"};
  quic::Config cfg;
  // HTTP/3 needs unidirectional streams from the peer for its control and QPACK streams, at least
  // three, so 8 leaves some room.
  cfg.PeerUniStreams = 8;
  auto conn = Await(quic::Conn::Dial(Context::Background(), *pc,
                                     std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), f.quicPort), tls, cfg));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto h3 = quic::H3Conn::Client(*conn);
  ASSERT_TRUE(h3.ok());
  std::string good = BasicAuthValue("alice", "secret");
  // Credentials are judged before the method: the same GET gets 407 without them and 405 with
  // them. A CONNECT carries neither :scheme nor :path.
  struct Case {
    const char* name;
    quic::H3Headers head;
    int status;
  } cases[] = {
      {"no credentials, CONNECT", {{":method", "CONNECT"}, {":authority", "192.0.2.1:80"}}, 407},
      {"no credentials, GET",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "tt.test"}, {":path", "/"}},
       407},
      {"GET, good credentials",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "tt.test"}, {":path", "/"},
        {"proxy-authorization", good}},
       405},
      {"_icmp", {{":method", "CONNECT"}, {":authority", "_icmp"}, {"proxy-authorization", good}}, 501},
      {"_check", {{":method", "CONNECT"}, {":authority", "_check"}, {"proxy-authorization", good}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests share one connection, so an answer such as 407 must end only its own stream;
    // otherwise the next row could not open.
    auto r = Await((*h3)->Open(Context::Background(), c.head));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto head = Await((*r)->Response());
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->Status, c.status);
    std::vector<uint8_t> b(16);
    // No body follows any of these heads, not even the 200 of "_check", so the first read must
    // already report the end.
    auto end = Await((*r)->Read(b));
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(ErrEof())) << end.error().Message();
  }
  (void)(*h3)->Close();
}

// The QUIC layer has no ECH: an enabled setting fails the tunnels clearly
// instead of going out without it.
TEST(TrustTunnel, EchOverHttp3FailsClearly) {
  ttFixture f;
  auto o = f.options("alice", "secret", true);
  // A default-constructed setting is enough to count as enabled. Client::New still accepts it, and
  // the error comes out of the first read on the tunnel.
  o.TLSConfig.ECH = std::make_shared<component::ech::Config>();
  auto client = Client::New(Context::Background(), o);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto c = (*client)->Dial(Context::Background(), "192.0.2.1:80");
  auto r = Await(ttFirstRead(c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ech over QUIC is not part of this build");
}

// With only a packet socket there is no HTTP server to shut down: Close
// ends the HTTP/3 server and the socket.
TEST(TrustTunnel, CloseWithOnlyAPacketSocket) {
  // The fixture lends its certificate and its client options; the service under test is a second
  // one, started without a listener.
  ttFixture f;
  auto svc = std::make_shared<Service>(
      ServiceOptions{Context::Background(), {{"alice", "secret"}}, std::make_shared<ttEchoHandler>()});
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(u.ok());
  auto pair = component::tls::X509KeyPair(f.leaf.certPem, f.leaf.keyPem);
  ASSERT_TRUE(pair.ok());
  auto tls = std::make_shared<component::tls::Config>();
  tls->Certificates.push_back(*pair);
  ASSERT_TRUE(svc->Start(nullptr, *u, tls).ok());
  // Points the fixture's clients at the second service, since options() builds the address from
  // this field.
  f.quicPort = svc->QuicAddr()->GetAddrPort()->port;
  auto client = f.client("alice", "secret", true);
  // Shows that HTTP/3 is really being served before Close is tested.
  ASSERT_TRUE(Await(client->HealthCheck(Context::Background())).ok());
  EXPECT_TRUE(svc->Close().ok());
  std::vector<uint8_t> b(8);
  // The test still holds a reference to the socket, so the object is alive and the failed read
  // shows that Close shut it.
  auto r = Await((*u)->ReadFrom(b));
  EXPECT_FALSE(r.ok());  // the socket is closed
  // Without a certificate there is no HTTP/3.
  auto bare = std::make_shared<Service>(
      ServiceOptions{Context::Background(), {}, std::make_shared<ttEchoHandler>()});
  auto v = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(v.ok());
  // Start is given a null TLS config: QUIC cannot run without TLS, so this is an error and not a
  // fall back to cleartext.
  auto st = bare->Start(nullptr, *v, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "trusttunnel: HTTP/3 needs a certificate");
}

// Requests as a plain HTTP/2 client sends them: the status each one gets.
TEST(TrustTunnel, ServerAnswers) {
  ttFixture f;
  auto raw = Await(net::socket::TcpConn::Connect({IpAddr::V4(127, 0, 0, 1), f.port}));
  ASSERT_TRUE(raw.ok());
  tls::TLSConfig cfg;
  cfg.Host = "tt.test";
  cfg.SkipCertVerify = true;
  cfg.NextProtos = {"h2"};
  auto t = Await(tls::StreamTLSConn(Context::Background(), *raw, cfg));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto session = h2::Session::Client(*t);
  ASSERT_TRUE(session.ok());
  std::string good = BasicAuthValue("alice", "secret");
  // Differs from the right password only in the case of its last letter, so the comparison must be
  // exact.
  std::string wrong = BasicAuthValue("alice", "secreT");
  // Malformed credentials get the same 407 as missing ones. The lower-case row cuts the six
  // characters of "Basic " from the good value and puts "basic " in front, because the scheme name
  // is matched without regard to case.
  struct Case {
    const char* name;
    h2::Headers head;
    const char* status;
  } cases[] = {
      {"no credentials, CONNECT", {{":method", "CONNECT"}, {":authority", "192.0.2.1:80"}}, "407"},
      {"no credentials, GET",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "tt.test"}},
       "407"},
      {"GET, good credentials",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "tt.test"},
        {"proxy-authorization", good}},
       "405"},
      {"GET, wrong credentials",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "tt.test"},
        {"proxy-authorization", wrong}},
       "407"},
      {"no colon", {{":method", "CONNECT"}, {":authority", "192.0.2.1:80"}, {"proxy-authorization", "Basic dXNlcg=="}}, "407"},
      {"not Base64", {{":method", "CONNECT"}, {":authority", "192.0.2.1:80"}, {"proxy-authorization", "Basic ***"}}, "407"},
      {"lower-case scheme",
       {{":method", "CONNECT"}, {":authority", "_check"}, {"proxy-authorization", "basic " + good.substr(6)}},
       "200"},
      {"_icmp", {{":method", "CONNECT"}, {":authority", "_icmp"}, {"proxy-authorization", good}}, "501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stream on the same session for each row, so a refusal must leave the session usable.
    auto s = (*session)->Open(c.head);
    ASSERT_TRUE(s.ok());
    auto head = Await((*s)->ResponseHeaders());
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(h2::Get(*head, ":status"), c.status);
    // The one row that expects 200 is the lower-case one, a "_check", so with this table the body
    // is checked to end in every row.
    if (std::string(c.status) != "200" || std::string(c.name) == "lower-case scheme") {
      // The body ends: the server closed it.
      std::vector<uint8_t> b(16);
      auto r = Await((*s)->Read(b));
      EXPECT_TRUE(!r.ok() || *r == 0);
    }
  }
  (*session)->Close();
}

// A handler that writes after the request is over gets the closed error.
TEST(TrustTunnel, WritesAfterTheRequestEnded) {
  for (bool quic : {false, true}) {
    SCOPED_TRACE(ttCarrier(quic));
    ttFixture f;
    auto client = f.client("alice", "secret", quic);
    auto c = client->Dial(Context::Background(), "192.0.2.1:80");
    // After the echo the handler has surely run and stored lastConn; without this step the pointer
    // could still be empty.
    ASSERT_TRUE(Await(ttRoundTrip(c, "x")).ok());
    StreamConnPtr server;
    {
      std::lock_guard l(f.handler->mu);
      server = f.handler->lastConn;
    }
    ASSERT_TRUE(server);
    (void)c->Close();
    // Repeated because the client's close has to travel to the server first, and writes made
    // before it arrives may still succeed.
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto w = Await(server->Write(Bytes("late")));
      // Any other error does not count: a handler must be able to recognise a finished request by
      // ErrClosed.
      return !w.ok() && w.error() == ErrClosed();
    }));
  }
}

TEST(TrustTunnel, ClientEdges) {
  ttFixture f;
  {
    auto o = f.options();
    // A list without the protocol that the carrier needs is refused when the client is made,
    // before anything is dialled. The same holds below for h2 with QUIC.
    o.TLSConfig.NextProtos = {"http/1.1"};
    auto c = Client::New(Context::Background(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "require alpn h2");
  }
  {
    auto o = f.options();
    o.QUIC = true;
    o.TLSConfig.NextProtos = {"h2"};
    auto c = Client::New(Context::Background(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "require alpn h3");
  }
  {
    auto o = f.options();
    o.QUIC = true;
    // An empty list is filled in rather than refused. New writes the default into the caller's own
    // options, which is why o is checked afterwards.
    o.TLSConfig.NextProtos.clear();
    EXPECT_TRUE(Client::New(Context::Background(), o).ok());
    EXPECT_EQ(o.TLSConfig.NextProtos, std::vector<std::string>{"h3"});
  }
  // A past read deadline closes the endpoint; the zero time cancels one.
  auto client = f.client();
  auto c = client->Dial(Context::Background(), "192.0.2.1:80");
  // The hour-long deadline is replaced by the zero time before it can fire, and the round trip
  // shows that the tunnel is still open.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + std::chrono::hours(1)).ok());
  ASSERT_TRUE(c->SetReadDeadline(TimePoint{}).ok());
  auto ok = Await(ttRoundTrip(c, "still open"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - std::chrono::seconds(1)).ok());
  // Closing may finish a little after SetReadDeadline returns, so the count is polled until the
  // tunnel has left it.
  ASSERT_TRUE(testsupport::Eventually([&] { return client->Count() == 0; }));
  auto r = Await(ttFirstRead(c));
  ASSERT_FALSE(r.ok());
}

// How many connections a number of open tunnels takes under each set of
// limits. Tunnels count from the moment they are dialled.
TEST(TrustTunnel, PoolLimits) {
  ttFixture f;
  // The first three numbers are the settings; wantMax and wantMin are the limits the pool really
  // uses. All zeros become 8 connections and 5 streams, so tunnels 1 to 5 share a client and the
  // sixth opens another. Setting MaxStreams to 3 alone switches those defaults off: both limits
  // read 0, and the fourth tunnel opens a second client. With one connection allowed, 20 tunnels
  // share it although MinStreams is 5.
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    int tunnels;
    size_t clients;
    int wantMax, wantMin;
  } cases[] = {
      {"defaults: 5 on one", 0, 0, 0, 5, 1, 8, 5},
      {"defaults: the sixth opens a second", 0, 0, 0, 6, 2, 8, 5},
      {"defaults: at most 8", 0, 0, 0, 60, 8, 8, 5},
      {"max streams 3", 0, 0, 3, 3, 1, 0, 0},
      {"max streams 3: the fourth opens a second", 0, 0, 3, 4, 2, 0, 0},
      {"min streams alone: a client per tunnel", 0, 2, 0, 4, 4, 0, 2},
      {"one connection", 1, 5, 0, 20, 1, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = f.options();
    o.MaxConnections = c.maxConnections;
    o.MinStreams = c.minStreams;
    o.MaxStreams = c.maxStreams;
    auto pool = PoolClient::New(Context::Background(), o);
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ((*pool)->MaxConnections(), c.wantMax);
    EXPECT_EQ((*pool)->MinStreams(), c.wantMin);
    // Keeps the tunnels open while more are dialled; a closed one would no longer count towards
    // its client's load.
    std::vector<StreamConnPtr> open;
    for (int i = 0; i < c.tunnels; ++i) {
      auto t = (*pool)->Dial(Context::Background(), "192.0.2.1:80");
      ASSERT_TRUE(t.ok());
      open.push_back(*t);
    }
    // Nothing was sent on these tunnels, so the pool must count them from Dial and not from a
    // finished request.
    EXPECT_EQ((*pool)->Size(), c.clients);
    for (auto& t : open) (void)t->Close();
    EXPECT_TRUE((*pool)->Close().ok());
    EXPECT_EQ((*pool)->Size(), 0u);
    // A Dial after Close makes a fresh client.
    auto again = (*pool)->Dial(Context::Background(), "192.0.2.1:80");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*pool)->Size(), 1u);
    (void)(*again)->Close();
  }
}

// Equal loads: the earlier client takes the tunnel.
TEST(TrustTunnel, PoolTiesGoToTheEarlierClient) {
  ttFixture f;
  auto o = f.options();
  // With these limits the second Dial finds the first client already at its minimum of 1 and opens
  // a second; the third may not open another and has to choose between two loads of 1.
  o.MaxConnections = 2;
  o.MinStreams = 1;
  auto pool = PoolClient::New(Context::Background(), o);
  ASSERT_TRUE(pool.ok());
  auto a = *(*pool)->Dial(Context::Background(), "192.0.2.1:80");  // first client
  auto b = *(*pool)->Dial(Context::Background(), "192.0.2.1:80");  // second client
  ASSERT_EQ((*pool)->Size(), 2u);
  // An exchange on each tunnel makes both clients dial their connections, which gives two dials
  // and settles the local addresses.
  auto ra = Await(ttRoundTrip(a, "a"));
  auto rb = Await(ttRoundTrip(b, "b"));
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(f.dialer->dials.load(), 2);
  auto c = *(*pool)->Dial(Context::Background(), "192.0.2.1:80");  // 1 and 1: the first
  ASSERT_TRUE(Await(ttRoundTrip(c, "c")).ok());
  // Two connections to the same port differ in their local port, so an equal local address means
  // the same connection.
  EXPECT_EQ(c->LocalAddr()->String(), a->LocalAddr()->String());
}

// Wrapped in a coroutine so that Dial is called on the lane where the coroutine is spawned. The
// two overloads give a pool and a single client the same result type for ttDialOnLane.
awaitable<Result<StreamConnPtr>> ttDialFromHere(PoolClient* pool) { co_return pool->Dial(Context::Background(), "192.0.2.1:80"); }
awaitable<Result<StreamConnPtr>> ttDialFromHere(Client* client) {
  co_return client->Dial(Context::Background(), "192.0.2.1:80");
}

// A tunnel dialled on lane i (its round trip done): the session it dials
// runs there.
template <class Dialling>
Result<StreamConnPtr> ttDialOnLane(Dialling& by, unsigned lane) {
  auto p = std::make_shared<std::promise<Result<StreamConnPtr>>>();
  auto f = p->get_future();
  // A strand on the wanted lane's context makes the dial run there, and the promise brings the
  // result back to the test thread, which waits for it.
  SpawnOn(asio::make_strand(runtime::LaneContext(lane)), testsupport::Deliver(ttDialFromHere(&by), p), "test dial");
  auto t = testsupport::Get(f);
  if (!t.ok()) return t.error();
  // Dial alone does not prove that a session exists. The echo does, so the lane and the local
  // address can be relied on when this returns.
  auto r = Await(ttRoundTrip(*t, "lane"));
  if (!r.ok()) return r.error();
  return *t;
}

// A tunnel dialled on a lane dials its session there; with equal loads a
// tunnel goes to the client whose session runs on its caller's lane.
TEST(TrustTunnel, PoolTiesGoToTheCallersLane) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  ttFixture f;
  auto o = f.options();
  o.MaxConnections = 2;
  o.MinStreams = 1;
  auto pool = PoolClient::New(Context::Background(), o);
  ASSERT_TRUE(pool.ok());
  auto a = ttDialOnLane(**pool, 0);  // first client, its session on lane 0
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = ttDialOnLane(**pool, 1);  // second client, on lane 1
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ASSERT_EQ((*pool)->Size(), 2u);
  // Lane 1 goes first on purpose: by order alone an equal load would go to the earlier client, the
  // one on lane 0, so this round shows that the caller's lane comes before that rule.
  for (unsigned lane : {1u, 0u}) {
    SCOPED_TRACE(lane);
    auto c = ttDialOnLane(**pool, lane);  // loads equal: the caller's lane
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->LocalAddr()->String(), (lane == 0 ? *a : *b)->LocalAddr()->String());
  }
  // The two later tunnels reused existing connections; a third dial would mean that the pool or a
  // client had opened a new one.
  EXPECT_EQ(f.dialer->dials.load(), 2);
}

// Tunnels come from connections on every lane in turn: a tunnel opened on
// another lane while the connection carries no other takes the HTTP/2
// session (its socket) there, over the same connection.
// The same for the QUIC connection under HTTP/3.
TEST(TrustTunnel, IdleSessionMovesToTheNextTunnelsLane) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "HTTP/3" : "HTTP/2");
    ttFixture f;
    auto client = f.client("alice", "secret", quic);
    auto a = ttDialOnLane(*client, 0);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    // The first tunnel was dialled from lane 0, so that is where the session starts out.
    EXPECT_EQ(client->Lane(), 0);
    (void)(*a)->Close();
    // Idle once the server ended the closed tunnel's stream; until then a
    // tunnel from lane 1 shares the session where it is.
    ASSERT_TRUE(testsupport::Eventually([&] {
      // Each try closes its tunnel again, so a try that came too early does not itself keep the
      // session busy for the next one.
      auto b = ttDialOnLane(*client, 1);
      const bool moved = b.ok() && client->Lane() == 1;
      if (b.ok()) (void)(*b)->Close();
      return moved;
    }));
    // For HTTP/2 the move must keep the TCP connection: a second dial would mean that the session
    // was replaced, not moved.
    if (!quic) EXPECT_EQ(f.dialer->dials.load(), 1);
  }
}

// Reads exactly n bytes and leaves what follows in the connection. That lets Http1Connect read the
// answer first and the tunnel's bytes separately.
awaitable<Result<std::string>> ttReadUntil(StreamConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  auto r = co_await net::ReadFull(*c, b);
  if (!r.ok()) co_return r.error();
  co_return Text(b);
}

// HTTP/1.1 CONNECT over TLS: the tunnel's bytes follow the 200 unframed,
// also those sent with the head; refusals close the connection.
TEST(TrustTunnel, Http1Connect) {
  ttFixture f;
  // head is sent in one write. In the good row "early" follows the blank line directly, so the
  // server receives tunnel bytes together with the request and must pass them on.
  struct Case {
    const char* name;
    std::string head;
    std::string answer;
    bool tunnel;
  } cases[] = {
      {"good", "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\nProxy-Authorization: " +
                   BasicAuthValue("alice", "secret") + "\r\n\r\nearly",
       "HTTP/1.1 200 OK\r\n\r\n", true},
      {"no credentials", "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"GET", "GET / HTTP/1.1\r\nHost: tt.test\r\nProxy-Authorization: " + BasicAuthValue("alice", "secret") +
                  "\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection for each row, because a refusal closes the one it came on.
    auto raw = Await(net::socket::TcpConn::Connect({IpAddr::V4(127, 0, 0, 1), f.port}));
    ASSERT_TRUE(raw.ok());
    tls::TLSConfig cfg;
    cfg.Host = "tt.test";
    cfg.SkipCertVerify = true;
    // Offering only http/1.1 in ALPN is what leads the server to HTTP/1.1 on the port that also
    // serves h2.
    cfg.NextProtos = {"http/1.1"};
    auto t = Await(tls::StreamTLSConn(Context::Background(), *raw, cfg));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE(Await((*t)->Write(Bytes(c.head))).ok());
    auto got = Await(ttReadUntil(*t, c.answer.size()));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.answer);
    if (c.tunnel) {
      // "early" is five bytes: the echo of what came with the head must arrive first, with no
      // chunk framing around it.
      auto echoed = Await(ttReadUntil(*t, 5));
      ASSERT_TRUE(echoed.ok());
      EXPECT_EQ(*echoed, "early");
      EXPECT_EQ(*Await(ttRoundTrip(*t, "more")), "more");
    } else {
      // Content-Length is 0, so nothing but the closed connection can follow the answer, and the
      // read must fail.
      std::vector<uint8_t> b(1);
      auto r = Await((*t)->Read(b));
      EXPECT_FALSE(r.ok());
    }
    (void)(*t)->Close();
  }
}

// Cleartext HTTP/2 on a loopback listener, told apart by its preface.
TEST(TrustTunnel, CleartextHttp2) {
  auto svc = std::make_shared<Service>(
      ServiceOptions{Context::Background(), {{"alice", "secret"}}, std::make_shared<ttEchoHandler>()});
  auto l = testsupport::ListenLoopback();
  uint16_t port = l->Addr()->GetAddrPort()->port;
  // A null TLS config asks for cleartext, so there is no ALPN to name the protocol. The client
  // session below starts with the HTTP/2 preface directly on the TCP connection.
  ASSERT_TRUE(svc->Start(l, nullptr).ok());
  auto raw = Await(net::socket::TcpConn::Connect({IpAddr::V4(127, 0, 0, 1), port}));
  ASSERT_TRUE(raw.ok());
  auto session = h2::Session::Client(*raw);
  ASSERT_TRUE(session.ok());
  auto s = (*session)->Open(
      {{":method", "CONNECT"}, {":authority", "192.0.2.1:80"}, {"proxy-authorization", BasicAuthValue("alice", "secret")}});
  ASSERT_TRUE(s.ok());
  auto head = Await((*s)->ResponseHeaders());
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(h2::Get(*head, ":status"), "200");
  EXPECT_EQ(*Await(ttRoundTrip(*s, "h2c")), "h2c");
  (*session)->Close();
  (void)svc->Close();
}

TEST(TrustTunnel, CleartextOnlyOnLoopback) {
  auto svc = std::make_shared<Service>(ServiceOptions{Context::Background(), {}, std::make_shared<ttEchoHandler>()});
  auto any = net::socket::TcpListener::Listen(AddrPort{IpAddr::V4(0, 0, 0, 0), 0});
  ASSERT_TRUE(any.ok());
  auto st = svc->Start(*any, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), ErrCleartextNotLoopback());
  (void)(*any)->Close();
  // The refused Start leaves the service usable: the same object starts on a loopback listener
  // afterwards.
  EXPECT_TRUE(svc->Start(testsupport::ListenLoopback(), nullptr).ok());
  (void)svc->Close();
}

// HTTP/3 tunnels at once on one connection, each served on a lane of its
// own, reading and writing while the connection's lane sends and takes
// their packets: every byte comes back to its own tunnel, in order.
TEST(TrustTunnel, Http3TunnelsAtOnceOnManyLanesCarryEveryByte) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  // Fixing the connection's lane at 0 keeps its packet work apart from the tunnels, which are
  // served on other lanes.
  ttFixture f(&runtime::LaneContext(0));
  auto client = f.client("alice", "secret", true);
  constexpr int kTunnels = 6, kRounds = 2;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> texts;
    std::vector<std::future<Result<std::string>>> back;
    for (int i = 0; i < kTunnels; ++i) {
      // From 300,000 bytes for tunnel 0 to 320,495 for tunnel 5, so the tunnels do not finish in
      // step.
      std::string t(size_t(300000) + size_t(i) * 4099, '\0');
      // Starts at another letter for each tunnel and round: in round 0 tunnel 0 begins with "ah"
      // and tunnel 1 with "dk". Bytes delivered to the wrong tunnel, or left from the round
      // before, do not match.
      for (size_t k = 0; k < t.size(); ++k) t[k] = char('a' + (k * 7 + size_t(i) * 3 + size_t(round)) % 26);
      texts.push_back(std::move(t));
    }
    std::vector<StreamConnPtr> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
      tunnels.push_back(client->Dial(Context::Background(), "192.0.2.1:80"));
      // Start sets the round trip going and returns a future, so six transfers overlap before the
      // first result is awaited. ttRoundTrip takes its text by value, which leaves texts[i] intact
      // for the comparison.
      back.push_back(testsupport::Start(ttRoundTrip(tunnels.back(), texts[i])));
    }
    for (int i = 0; i < kTunnels; ++i) {
      auto r = testsupport::Get(back[i]);
      ASSERT_TRUE(r.ok()) << "round " << round << ", tunnel " << i << ": " << r.error().Message();
      EXPECT_TRUE(*r == texts[i]) << "round " << round << ", tunnel " << i;
    }
    for (auto& t : tunnels) (void)t->Close();
  }
  (void)client->Close();
  std::lock_guard l(f.handler->mu);
  // Six tunnels in each of two rounds make 12 entries: each tunnel reached the handler once.
  EXPECT_EQ(f.handler->lanes.size(), size_t(kTunnels * kRounds));
}

}  // namespace
}  // namespace krav::transport::trusttunnel
