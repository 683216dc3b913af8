// The QUIC layer between our own client and listener on loopback.
#include "transport/tests/quic_loopback.hpp"

#include "transport/quic/copy_bytes.hpp"

#include "net/conn/io.hpp"
#include "testing/udp_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace krav::transport::quic {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::Upload;
using testsupport::Await;
using testsupport::UdpLink;
using testsupport::UdpRelay;

// A controller with a fixed window that records what it was told.
class FixedWindow final : public CongestionController {
 public:
  explicit FixedWindow(int64_t window) : window_(window) {}
  void SetRttStats(const RttStats* rtt) override {
    rtt_ = rtt;
    smoothedAtInstall = rtt->smoothed;
    minAtInstall = rtt->min;
  }
  void SetMaxDatagramSize(int64_t b) override { datagram = b; }
  void OnPacketSent(int64_t, int64_t inFlight, int64_t number, int64_t, bool) override {
    ++sent;
    // Once the flight fits the window it must stay within it.
    if (inFlight <= window_) fitted = true;
    if (fitted) maxInFlight = std::max<int64_t>(maxInFlight, inFlight);
    ascending = ascending && number > lastSent;
    lastSent = number;
  }
  void OnCongestionEvent(const CongestionEvent& ev) override {
    for (size_t i = 1; i < ev.acked.size(); ++i) ascending = ascending && ev.acked[i].number > ev.acked[i - 1].number;
    acked += int64_t(ev.acked.size());
    lost += int64_t(ev.lost.size());
    if (ev.rttSample && rtt_) smoothed = std::max<int64_t>(smoothed, rtt_->smoothed), minRtt = rtt_->min;
    if (ev.priorInFlight <= 0) badPrior = true;
  }
  int64_t CongestionWindow() const override { return window_; }

  int64_t window_;
  const RttStats* rtt_ = nullptr;
  std::atomic<int64_t> maxInFlight{0}, sent{0}, acked{0}, lost{0}, smoothed{0}, minRtt{0}, datagram{0};
  int64_t lastSent = -1;
  int64_t smoothedAtInstall = -1, minAtInstall = -1;
  bool fitted = false, ascending = true, badPrior = false;
};

// The most a fixed window may see in flight: the last packet it let out may
// overshoot by one datagram, and a probe time-out sends up to two packets
// whatever the window (a loaded machine delays acks into one).
int64_t WindowBound(int64_t window, const FixedWindow& w) { return window + 3 * w.datagram; }

Config BigWindows() {
  Config c;
  c.InitialStreamWindow = 16 << 20;
  c.InitialConnWindow = 32 << 20;
  return c;
}

// The largest window ngtcp2 showed while the upload ran.
struct WindowWatch {
  explicit WindowWatch(ConnPtr c)
      : t([this, c] {
          while (!stop) {
            max = std::max<int64_t>(max, c->Congestion().window);
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~WindowWatch() {
    stop = true;
    t.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> max{0};
  std::thread t;
};

constexpr size_t kUpload = 4 << 20;

TEST(QuicController, AFixedWindowCapsAnUploadWhereCubicGoesPast) {
  Loopback server(BigWindows());
  // 50 ms round trip.
  UdpRelay relay(server.port, UdpLink{.delay = 25ms}, UdpLink{.delay = 25ms});

  auto cubic = server.Dial(BigWindows(), relay.Port());
  ASSERT_TRUE(cubic.ok()) << cubic.error().Message();
  int64_t cubicMax;
  {
    WindowWatch w(*cubic);
    auto r = Await(Upload(*cubic, kUpload));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, std::to_string(kUpload));
    cubicMax = w.max;
  }
  EXPECT_GT(cubicMax, 4 * 64 * 1024);

  auto fixed = std::make_shared<FixedWindow>(64 * 1024);
  Config cfg = BigWindows();
  cfg.NewController = [fixed] { return fixed; };
  auto start = std::chrono::steady_clock::now();
  auto c = server.Dial(cfg, relay.Port());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Congestion().window, 64 * 1024);
  auto r = Await(Upload(*c, kUpload));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::to_string(kUpload));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(fixed->maxInFlight, WindowBound(64 * 1024, *fixed));
  EXPECT_GT(fixed->sent, int64_t(kUpload / 1452));
  EXPECT_GT(fixed->acked, 0);
  EXPECT_TRUE(fixed->ascending);
  EXPECT_FALSE(fixed->badPrior);
  // No sample before the handshake: the statistics read 0, then the
  // connection's RTT, 50 ms and a little.
  EXPECT_EQ(fixed->smoothedAtInstall, 0);
  EXPECT_EQ(fixed->minAtInstall, 0);
  EXPECT_GE(fixed->minRtt, 50'000'000);
  EXPECT_GE(fixed->smoothed, 50'000'000);
  EXPECT_EQ(fixed->datagram, 1452);
  // One window per round trip at most: a floor, not a speed.
  EXPECT_GE(took, 50ms * (kUpload / (64 * 1024)) * 9 / 10);
  std::printf("fixed 64 KiB window over 50 ms: %.2f MB/s (window / RTT = %.2f MB/s); cubic's largest window %lld\n",
              double(kUpload) / std::chrono::duration<double>(took).count() / 1e6, 65536 / 0.05 / 1e6,
              (long long)cubicMax);
}

TEST(QuicController, AConnectionSwitchedMidTransferFollowsTheNewWindow) {
  Loopback server(BigWindows());
  UdpRelay relay(server.port, UdpLink{.delay = 25ms}, UdpLink{.delay = 25ms});
  auto big = std::make_shared<FixedWindow>(512 * 1024);
  Config cfg = BigWindows();
  cfg.NewController = [big] { return big; };
  auto c = server.Dial(cfg, relay.Port());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto up = testsupport::Start(Upload(*c, kUpload));
  // Mid-transfer: once the big window is in use.
  ASSERT_TRUE(testsupport::Eventually([&] { return big->maxInFlight > 256 * 1024; }));
  auto small = std::make_shared<FixedWindow>(32 * 1024);
  ASSERT_FALSE((*c)->SetController(small));
  EXPECT_EQ((*c)->Congestion().window, 32 * 1024);
  int64_t bigSent = big->sent;
  auto r = testsupport::Get(up);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::to_string(kUpload));
  // The old controller hears nothing more; the new one kept the flight in
  // its window once the old flight drained.
  EXPECT_EQ(big->sent, bigSent);
  EXPECT_GT(small->sent, 100);
  EXPECT_TRUE(small->fitted);
  EXPECT_LE(small->maxInFlight, WindowBound(32 * 1024, *small));
  EXPECT_GT(big->maxInFlight, 256 * 1024);
}

TEST(QuicController, AListenerInstallsOneOnEveryConnection) {
  std::mutex mu;
  std::vector<std::shared_ptr<FixedWindow>> made;
  Config server = BigWindows();
  server.NewController = [&] {
    auto c = std::make_shared<FixedWindow>(48 * 1024);
    std::lock_guard l(mu);
    made.push_back(c);
    return c;
  };
  Loopback loop(server);
  UdpRelay relay(loop.port, UdpLink{.delay = 10ms}, UdpLink{.delay = 10ms});
  for (int i = 0; i < 2; ++i) {
    auto c = loop.Dial(BigWindows(), relay.Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // An echo: the server sends as much as it gets.
    auto s = (*c)->OpenStreamNow();
    ASSERT_TRUE(s.ok());
    std::string data = "echo" + std::string(1 << 20, 'e');
    auto reader = testsupport::Start([](StreamPtr st) -> awaitable<size_t> {
      std::vector<uint8_t> buf(65536);
      size_t n = 0;
      for (;;) {
        auto r = co_await st->Read(buf);
        if (!r.ok()) co_return n;
        n += *r;
      }
    }(*s));
    ASSERT_TRUE(Await((*s)->Write(testsupport::Bytes(data))).ok());
    (void)(*s)->CloseWrite();
    EXPECT_EQ(testsupport::Get(reader), data.size());
  }
  std::lock_guard l(mu);
  ASSERT_EQ(made.size(), 2u);
  for (auto& m : made) {
    EXPECT_GT(m->sent, int64_t((1 << 20) / 1452));
    EXPECT_LE(m->maxInFlight, WindowBound(48 * 1024, *m));
  }
}

TEST(QuicController, LossesReachTheController) {
  Loopback server(BigWindows());
  UdpRelay relay(server.port, UdpLink{.loss = 0.05, .delay = 5ms}, UdpLink{.delay = 5ms}, 3);
  auto ctl = std::make_shared<FixedWindow>(128 * 1024);
  Config cfg = BigWindows();
  cfg.NewController = [ctl] { return ctl; };
  auto c = server.Dial(cfg, relay.Port());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = Await(Upload(*c, 1 << 20));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::to_string(1 << 20));
  EXPECT_GT(relay.Up().lost, 0u);
  EXPECT_GT(ctl->lost, 0);
  EXPECT_FALSE(ctl->badPrior);
}

}  // namespace
}  // namespace krav::transport::quic

namespace krav::transport::quic {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testsupport::Await;
using testsupport::Bytes;

// The server's side of each connection, as OnConnection hands it over.
struct Accepted {
  std::mutex mu;
  std::vector<ConnPtr> conns;
  ConnPtr Last() {
    std::lock_guard l(mu);
    return conns.empty() ? nullptr : conns.back();
  }
};

Config WithDatagrams() {
  Config c;
  c.MaxDatagramFrameSize = 65535;
  return c;
}

struct DatagramPair {
  DatagramPair(Config client = WithDatagrams(), Config server = WithDatagrams()) : loop(server, [this](ConnPtr c) {
    std::lock_guard l(accepted.mu);
    accepted.conns.push_back(c);
  }) {
    auto c = loop.Dial(client);
    if (c.ok()) conn = *c;
    testsupport::Eventually([&] { return accepted.Last() != nullptr; });
    peer = accepted.Last();
  }
  Accepted accepted;
  Loopback loop;
  ConnPtr conn, peer;
};

TEST(QuicDatagram, BothWaysAndTooLargeWithTheSizeThatFits) {
  DatagramPair p;
  ASSERT_TRUE(p.conn && p.peer);
  ASSERT_FALSE(p.conn->SendDatagram(Bytes("ping")));
  auto got = Await(p.peer->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(testsupport::Text(*got), "ping");
  ASSERT_FALSE(p.peer->SendDatagram(Bytes("pong")));
  got = Await(p.conn->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(testsupport::Text(*got), "pong");

  std::vector<uint8_t> big(1300, 'd');
  size_t fits = 0;
  Error e = p.conn->SendDatagram(big, &fits);
  ASSERT_TRUE(e.Is(ErrDatagramTooLarge())) << e.Message();
  // ngtcp2 sends 1200-byte packets until path-MTU discovery grows them.
  EXPECT_GT(fits, 1100u);
  EXPECT_LT(fits, 1300u);
  // What fits goes through whole.
  std::vector<uint8_t> fitting(fits, 'f');
  ASSERT_FALSE(p.conn->SendDatagram(fitting));
  got = Await(p.peer->ReceiveDatagram(Context::Background()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, fitting);
}

// A burst four times the default queues: sized queues on both ends carry
// it whole, in order, and the receiver takes it in batches whose buffers
// go back to the connection.
TEST(QuicDatagram, ABurstWithinSizedQueuesArrivesWholeInOrder) {
  Config client = WithDatagrams(), server = WithDatagrams();
  client.DatagramSendQueue = 2048;
  server.DatagramReceiveQueue = 2048;
  DatagramPair p(client, server);
  ASSERT_TRUE(p.conn && p.peer);
  constexpr uint32_t kBurst = 1024;
  for (uint32_t i = 0; i < kBurst; ++i) {
    std::vector<uint8_t> d(900, static_cast<uint8_t>(i));
    std::memcpy(d.data(), &i, sizeof i);
    ASSERT_FALSE(p.conn->SendDatagram(d));
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  std::vector<std::vector<uint8_t>> batch;
  uint32_t next = 0;
  size_t calls = 0;
  while (next < kBurst) {
    Error e = Await(p.peer->ReceiveDatagrams(ctx, batch));
    ASSERT_FALSE(e) << e.Message() << " after " << next << " datagrams";
    ASSERT_FALSE(batch.empty());
    ++calls;
    for (const auto& d : batch) {
      ASSERT_EQ(d.size(), 900u);
      uint32_t i = 0;
      std::memcpy(&i, d.data(), sizeof i);
      ASSERT_EQ(i, next) << "lost or out of order";
      EXPECT_EQ(d.back(), static_cast<uint8_t>(i));
      ++next;
    }
  }
  EXPECT_LE(calls, size_t{kBurst});
  cancel(Error());
  // The connection's end ends a waiting batch read with its error.
  (void)p.conn->CloseWithError(0, "");
  auto [wait, stop] = Context::WithTimeout(Context::Background(), 30s);
  Error end = Await(p.peer->ReceiveDatagrams(wait, batch));
  EXPECT_TRUE(end);
  EXPECT_FALSE(wait->Done()) << "ended by the close, not the time-out";
  stop(Error());
}

TEST(QuicDatagram, APeerWithoutDatagramsRefusesThem) {
  DatagramPair p(WithDatagrams(), Config{});
  ASSERT_TRUE(p.conn);
  Error e = p.conn->SendDatagram(Bytes("x"));
  EXPECT_EQ(e.Message(), "quic: the peer does not accept datagrams");
}

TEST(QuicExporter, BothEndsComputeTheSameBytes) {
  DatagramPair p;
  ASSERT_TRUE(p.conn && p.peer);
  std::vector<uint8_t> ctx = {1, 2, 3};
  auto a = p.conn->ExportKeyingMaterial("EXPORTER-krav-test", ctx, 32);
  auto b = p.peer->ExportKeyingMaterial("EXPORTER-krav-test", ctx, 32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  auto other = p.conn->ExportKeyingMaterial("EXPORTER-other", ctx, 32);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*a, *other);
  EXPECT_TRUE(Await(p.conn->HandshakeDone(Context::Background())).ok());
}

TEST(QuicStreams, OpenNowFailsAtThePeersLimit) {
  Config server;
  server.PeerStreams = 2;
  Loopback loop(server);
  auto c = loop.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto a = (*c)->OpenStreamNow();
  auto b = (*c)->OpenStreamNow();
  ASSERT_TRUE(a.ok() && b.ok());
  auto third = (*c)->OpenStreamNow();
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(third.error().Is(ErrStreamLimit()));
}

// ReadInto gives the echoed bytes whole and in order, whether it takes
// the stream's buffer (all that waits fits) or copies part of it, and
// the end after the last.
TEST(QuicStreams, ReadIntoTakesOrCopiesEveryByte) {
  Config cfg;
  cfg.InitialStreamWindow = 1 << 20;
  cfg.InitialConnWindow = 4 << 20;
  Loopback loop(cfg);
  for (size_t max : {size_t(1000), size_t(65536), size_t(16) << 20}) {
    SCOPED_TRACE(::testing::Message() << "reads of at most " << max);
    auto c = loop.Dial(cfg);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto st = (*c)->OpenStreamNow();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    const size_t total = 3 << 20;
    auto writer = testsupport::Start([](StreamPtr s, size_t total) -> awaitable<Status> {
      std::vector<uint8_t> chunk(40000);
      for (size_t sent = 0; sent < total;) {
        size_t k = std::min(chunk.size(), total - sent);
        for (size_t i = 0; i < k; ++i) chunk[i] = sent + i < 4 ? uint8_t("echo"[sent + i]) : uint8_t((sent + i) * 13);
        auto w = co_await s->Write(std::span<const uint8_t>(chunk.data(), k));
        if (!w.ok()) co_return w.error();
        sent += k;
      }
      if (Error e = s->CloseWrite()) co_return e;
      co_return Status{};
    }(*st, total));
    std::vector<uint8_t> into;
    size_t got = 0;
    bool inOrder = true, withinMax = true;
    for (;;) {
      auto n = Await((*st)->ReadInto(into, max));
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().Message();
        break;
      }
      withinMax &= *n <= max && into.size() == *n;
      for (size_t i = 0; i < *n; ++i)
        inOrder &= into[i] == (got + i < 4 ? uint8_t("echo"[got + i]) : uint8_t((got + i) * 13));
      got += *n;
    }
    auto wrote = testsupport::Get(writer);
    EXPECT_TRUE(wrote.ok()) << wrote.error().Message();
    EXPECT_EQ(got, total);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(withinMax);
  }
}

// One echo from a stream opened on lane: the stream itself when keep is
// given (left open), else closed once its bytes came back.
awaitable<Result<std::string>> QuicEchoFrom(ConnPtr c, std::string text, std::shared_ptr<StreamPtr> keep) {
  auto st = co_await c->OpenStream(Context::Background());
  if (!st.ok()) co_return st.error();
  std::string sent = "echo" + text;
  auto w = co_await (*st)->Write(testsupport::Bytes(sent));
  if (!w.ok()) co_return w.error();
  std::string back;
  std::vector<uint8_t> buf(65536);
  while (back.size() < sent.size()) {
    auto n = co_await (*st)->Read(buf);
    if (!n.ok()) co_return n.error();
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (keep)
    *keep = *st;
  else
    (void)(*st)->Close();
  co_return back.substr(4);
}

Result<std::string> QuicEchoOnLane(ConnPtr c, unsigned lane, std::string text,
                                   std::shared_ptr<StreamPtr> keep = nullptr) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  SpawnOn(runtime::LaneContext(lane).get_executor(),
          testsupport::Deliver(QuicEchoFrom(std::move(c), std::move(text), std::move(keep)), p), "test echo");
  return testsupport::Get(f);
}

std::string QuicPattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + seed);
  return s;
}

// A connection with FollowOpener moves (socket and tasks) to the lane a
// stream is opened from while it carries no other open stream; with one
// open it stays. Without the option it stays where it was dialled.
TEST(QuicStreams, AnIdleConnectionFollowsItsOpenerToAnotherLane) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  Loopback loop;
  const std::string big = QuicPattern(300000, 1);
  for (bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "following" : "not following");
    auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::LaneContext(0));
    ASSERT_TRUE(u.ok()) << u.error().Message();
    std::shared_ptr<net::socket::UdpConn> sock = *u;
    Config cfg;
    cfg.FollowOpener = follow;
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), loop.port);
    auto c = Await(Conn::Dial(Context::Background(), sock, remote, loop.Tls(), cfg));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ConnPtr conn = *c;
    auto on = [&](unsigned lane) { return &runtime::LaneContext(follow ? lane : 0); };
    auto runsOn = [&] { return &asio::query(conn->GetExecutor(), asio::execution::context); };

    auto first = QuicEchoOnLane(conn, 1, big);  // idle: follows to lane 1
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(*first, big);
    EXPECT_EQ(&sock->Context(), on(1));
    EXPECT_EQ(runsOn(), on(1));
    auto a = std::make_shared<StreamPtr>();
    auto opened = QuicEchoOnLane(conn, 0, big, a);  // idle again: back to lane 0, and a stays open
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(&sock->Context(), on(0));
    auto b = QuicEchoOnLane(conn, 1, big);  // a is open: it stays on lane 0
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(*b, big);
    EXPECT_EQ(&sock->Context(), on(0));
    EXPECT_EQ(runsOn(), on(0));
    EXPECT_EQ(conn->Moves(), follow ? 2u : 0u);
    (void)(*a)->Close();
    (void)conn->CloseWithError(0, "");
  }
}

TEST(QuicStreams, ReadDeadlinePassesAndCancelsFailTheirSide) {
  Loopback loop;
  auto c = loop.Dial();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*c)->OpenStreamNow();
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> buf(16);
  // The server answers only at the end of the stream: a read waits.
  ASSERT_FALSE((*s)->SetReadDeadline(Clock::now() + 50ms));
  auto r = Await((*s)->Read(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  // A passed write deadline fails writes at once; clearing it lets them on.
  ASSERT_FALSE((*s)->SetWriteDeadline(Clock::now() - 1ms));
  EXPECT_TRUE(Await((*s)->Write(Bytes("x"))).error().Timeout());
  ASSERT_FALSE((*s)->SetDeadline(TimePoint{}));
  EXPECT_TRUE(Await((*s)->Write(Bytes("echo"))).ok());
  (*s)->CancelWrite(7);
  auto w = Await((*s)->Write(Bytes("x")));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "stream 0 write canceled with error code 7");
  (*s)->CancelRead(9);
  r = Await((*s)->Read(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stream 0 read canceled with error code 9");
}

enum class QuicDrop { CancelRead, Close, ReadOnceFinished };

// Eight rounds of 8 KiB to a receiver with a fixed 32 KiB connection
// window, which gives up each stream with the piece still buffered.
void QuicDropRounds(QuicDrop drop) {
  Config server;
  server.InitialConnWindow = 32 * 1024;
  server.InitialStreamWindow = 16 * 1024;
  testing::Accepting srv(server);
  auto client = srv.Dial();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto peer = srv.Accept();
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  std::vector<uint8_t> piece(8 * 1024, 0x42), buf(8 * 1024);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto s = (*client)->OpenStreamNow();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->Send(piece, true));
    (*client)->Flush();
    // Without the window the piece never leaves: the wait ends.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto in = Await((*peer)->AcceptStream(ctx));
    cancel(Error());
    ASSERT_TRUE(in.ok()) << in.error().Message();
    if (drop == QuicDrop::ReadOnceFinished) {
      // Our end finishes too; once the client has seen it, the stream is
      // done both ways when the acks are in.
      ASSERT_FALSE((*in)->CloseWrite());
      auto end = Await((*s)->Read(buf));
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().Is(ErrEof())) << end.error().Message();
    }
    // Everything acknowledged: the piece waits whole in the stream.
    ASSERT_TRUE(testsupport::Eventually([&] {
      return (*client)->Congestion().bytesInFlight == 0 && (*peer)->Congestion().bytesInFlight == 0;
    }));
    switch (drop) {
      case QuicDrop::CancelRead:
        (*in)->CancelRead(0);
        break;
      case QuicDrop::Close:
        (void)(*in)->Close();
        break;
      case QuicDrop::ReadOnceFinished: {
        auto r = Await(net::ReadFull(**in, buf));
        ASSERT_TRUE(r.ok()) << r.error().Message();
        break;
      }
    }
  }
}

// Bytes the peer sent give their connection credit back also when they
// are never read (a stream cancelled or closed with them buffered) or read
// only once the stream is finished both ways: twice the window goes by.
TEST(QuicStreams, UnreadBytesGiveTheConnectionWindowBack) {
  const std::pair<const char*, QuicDrop> cases[] = {
      {"cancelled", QuicDrop::CancelRead},
      {"closed", QuicDrop::Close},
      {"read once finished", QuicDrop::ReadOnceFinished},
  };
  for (const auto& [name, drop] : cases) {
    SCOPED_TRACE(name);
    QuicDropRounds(drop);
  }
}

TEST(QuicTls, EchAndAWrongNameFailClearly) {
  Loopback loop;
  Config ech;
  ech.ECH = true;
  auto c = loop.Dial(ech);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "ech over QUIC is not part of this build");
  // Without SNI the certificate is still checked against the name.
  Config noSni;
  noSni.OmitServerName = true;
  auto ok = loop.Dial(noSni);
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(pc.ok());
  auto tls = loop.Tls();
  tls->ServerName = "other.example";
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), loop.port);
  auto bad = Await(Conn::Dial(Context::Background(), *pc, remote, tls, noSni));
  EXPECT_FALSE(bad.ok());
}

TEST(QuicTls, AClientCertificateIsLoadedAndABrokenOneFailsTheDial) {
  Loopback loop;
  auto client = testsupport::MakeCert("krav test client", "", false, &loop.ca);
  auto pair = component::tls::X509KeyPair(client.certPem, client.keyPem);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  auto dial = [&](component::tls::Certificate cert) {
    auto pc = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0});
    auto tls = loop.Tls();
    tls->Certificates = {std::move(cert)};
    AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), loop.port);
    return Await(Conn::Dial(Context::Background(), *pc, remote, tls, {}));
  };
  auto ok = dial(*pair);
  EXPECT_TRUE(ok.ok()) << ok.error().Message();
  // A key that is not the leaf's.
  auto other = testsupport::MakeCert("krav test other", "", false, &loop.ca);
  auto mismatched = *pair;
  mismatched.PrivateKey = *component::tls::PrivateKey::ParsePEM(other.keyPem);
  auto bad = dial(mismatched);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("client certificate"), std::string::npos) << bad.error().Message();
}

// Every byte arrives, whichever path the copy takes: the page distances
// it splits at (1 to 63), those it leaves to memcpy, sizes around a piece.
TEST(QuicCopyBytes, EveryDistanceAndSizeCopiesExactly) {
  std::vector<uint8_t> src(3 * 4096 + 9000), dst(3 * 4096 + 9000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31 + 7);
  const auto pageOf = [](const std::vector<uint8_t>& v) {
    return size_t(4096 - (reinterpret_cast<uintptr_t>(v.data()) & 4095));
  };
  for (size_t distance : {0, 1, 3, 32, 63, 64, 100, 4093})
    for (size_t n : {0, 1, 2047, 2048, 2049, 4096, 5000, 9000}) {
      const uint8_t* from = src.data() + pageOf(src);
      uint8_t* to = dst.data() + pageOf(dst) + distance;
      std::fill(dst.begin(), dst.end(), 0);
      CopyBytes(to, from, n);
      EXPECT_TRUE(std::equal(from, from + n, to)) << "distance " << distance << ", " << n << " bytes";
      EXPECT_TRUE(std::all_of(to + n, dst.data() + dst.size(), [](uint8_t b) { return b == 0; }))
          << "distance " << distance << ", " << n << " bytes: written past the end";
    }
}

// Streams opened one after another from alternating lanes, each moving
// the connection while the last one's acknowledgements, timers and window
// updates are still in flight: every byte comes back, in order.
TEST(QuicStress, AFollowingConnectionMovesBetweenLanesLosingNothing) {
  if (runtime::LaneCount() < 2) GTEST_SKIP() << "needs two lanes";
  Loopback loop;
  auto u = net::socket::UdpConn::Listen(AddrPort{IpAddr::V4(127, 0, 0, 1), 0}, &runtime::LaneContext(0));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  Config cfg;
  cfg.FollowOpener = true;
  AddrPtr remote = std::make_shared<UdpAddr>(IpAddr::V4(127, 0, 0, 1), loop.port);
  auto c = Await(Conn::Dial(Context::Background(), *u, remote, loop.Tls(), cfg));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  constexpr int kRounds = 24;
  for (int i = 0; i < kRounds; ++i) {
    const std::string text = QuicPattern(size_t(64 << 10) + size_t(i) * 997, i);
    auto back = QuicEchoOnLane(*c, unsigned(i) % runtime::LaneCount(), text);
    ASSERT_TRUE(back.ok()) << "round " << i << ": " << back.error().Message();
    ASSERT_EQ(*back, text) << "round " << i;
  }
  EXPECT_GE((*c)->Moves(), uint64_t(kRounds - 1));
  (void)(*c)->CloseWithError(0, "");
}

}  // namespace
}  // namespace krav::transport::quic
