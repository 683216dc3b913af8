// Connection statistics: trackers around real loopback streams, the
// manager's counters and ticks, and the JSON the app reads.
#include "tunnel/statistic/statistic.hpp"

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "common/buf/buffer.hpp"
#include "net/conn/layers.hpp"
#include "net/relay/relay.hpp"
#include "net/socket/tcp_listener.hpp"
#include "testing/async.hpp"
#include "testing/echo.hpp"
#include "testing/tcp.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace krav::tunnel::statistic {
namespace {

using namespace krav::testsupport;
namespace outbound = adapter::outbound;

using testsupport::Await;
using ::krav::Status;  // not the tunnel's Status()

// A stream that swallows writes and answers reads with a fixed chunk.
class SinkConn final : public Conn {
 public:
  // Reports up to 100 bytes without touching the buffer, as only the counts matter here. A
  // 4096-byte buffer gives 100 per read. It never signals the end, so callers have to limit the
  // number of reads.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    size_t n = std::min<size_t>(b.size(), 100);
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error Close() override { return Error(); }
  void AppendToChains(const ProxyAdapter& a) override { chain.push_back(a.Name()); }
  Chain Chains() const override { return chain; }
  // One empty provider name for each chain entry, so both lists keep the same length.
  Chain ProviderChains() const override { return Chain(chain.size(), ""); }
  std::string RemoteDestination() const override { return "198.51.100.7"; }

  Chain chain;
};

std::shared_ptr<SinkConn> Sink(std::vector<std::string> chain) {
  auto c = std::make_shared<SinkConn>();
  for (auto& n : chain) c->chain.push_back(n);
  return c;
}

// Does one write of up bytes, then the given number of reads, and stops at the first error. With
// up at zero the write is left out altogether. Over a SinkConn, Move(t, 300, 2) gives 300 bytes up
// and 2 * 100 = 200 down.
awaitable<Status> Move(ConnPtr c, size_t up, size_t reads) {
  std::vector<uint8_t> b(up);
  if (up > 0) {
    auto w = co_await c->Write(b);
    if (!w.ok()) co_return w.error();
  }
  std::vector<uint8_t> r(4096);
  for (size_t i = 0; i < reads; ++i) {
    auto n = co_await c->Read(r);
    if (!n.ok()) co_return n.error();
  }
  co_return Status();
}

// The first name in the chain is the outbound that carries the traffic and alone decides the
// class: DIRECT inside Auto is still direct, while ss1 followed by a group called DIRECT is
// proxied. An empty chain counts as proxied. Total includes both classes; TotalTraffic(true) and
// NowTraffic(true) leave direct bytes out.
TEST(Statistic, DirectCountsOnlyInAllTraffic) {
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    bool proxy;
  };
  std::vector<Case> cases = {
      {"direct", {"DIRECT"}, false},
      {"direct in a group", {"DIRECT", "Auto"}, false},
      {"proxy", {"ss1"}, true},
      {"proxy in a group", {"ss1", "DIRECT"}, true},
      {"empty chain", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<Manager>();
    auto t = NewTCPTracker(Sink(c.chain), m, std::make_shared<Metadata>(), nullptr, 0, 0, true);
    ASSERT_TRUE(Await(Move(t, 300, 2)).ok());
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 300);
    EXPECT_EQ(t->Info()->DownloadTotal.Load(), 200);
    EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{300, 200}));
    auto want = c.proxy ? std::pair<int64_t, int64_t>{300, 200} : std::pair<int64_t, int64_t>{0, 0};
    EXPECT_EQ(m->TotalTraffic(true), want);
    // Now reports the interval that the last Tick closed, so the tick has to come before the
    // per-second figures are read.
    m->Tick();
    EXPECT_EQ(m->Now(), (std::pair<int64_t, int64_t>{300, 200}));
    EXPECT_EQ(m->NowTraffic(true), want);
    EXPECT_TRUE(t->Close().ok());
  }
}

TEST(Statistic, EarlyBytesCountAtOnce) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "DIRECT" : "proxy");
    auto m = std::make_shared<Manager>();
    // The 17 stands for bytes sent before the tracker existed. They have to show up in the tracker
    // and the manager without any Write. Metadata and rule may both be null.
    auto t = NewTCPTracker(Sink({direct ? "DIRECT" : "ss1"}), m, nullptr, nullptr, 17, 0, true);
    EXPECT_EQ(t->Info()->UploadTotal.Load(), 17);
    EXPECT_EQ(m->Total().first, 17);
    EXPECT_EQ(m->TotalTraffic(true).first, direct ? 0 : 17);
    m->Tick();
    EXPECT_EQ(m->Now().first, 17);
    (void)t->Close();
  }
}

// With the last argument false, the tracker is listed and keeps its own counts, 5 early bytes + 40
// written = 45, but adds nothing to the manager's totals or per-second figures.
TEST(Statistic, CountingOffIsListedWithOwnCounts) {
  auto m = std::make_shared<Manager>();
  auto t = NewTCPTracker(Sink({"dns"}), m, nullptr, nullptr, 5, 0, false);
  ASSERT_TRUE(Await(Move(t, 40, 1)).ok());
  auto s = m->Snapshot();
  ASSERT_EQ(s.Connections.size(), 1u);
  EXPECT_EQ(s.Connections[0]->UploadTotal.Load(), 45);
  EXPECT_EQ(s.Connections[0]->DownloadTotal.Load(), 100);
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{0, 0}));
  m->Tick();
  EXPECT_EQ(m->Now(), (std::pair<int64_t, int64_t>{0, 0}));
  (void)t->Close();
  EXPECT_TRUE(m->Snapshot().Connections.empty());
}

TEST(Statistic, EmptySnapshotJSON) {
  Manager m;
  // An empty connection list is written as null, not as []. The memory field stays 0 until
  // Memory() has been called; later snapshots repeat the value it measured, which is why mem is
  // spliced into the second expected text.
  EXPECT_EQ(m.Snapshot().MarshalJSON(), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  uint64_t mem = m.Memory();
  EXPECT_GT(mem, 0u);
  // The flag says whether the bytes were proxied. It has no effect on the totals in the snapshot,
  // so 3 and 4 both appear.
  m.PushUploaded(3, false);
  m.PushDownloaded(4, true);
  EXPECT_EQ(m.Snapshot().MarshalJSON(), R"({"downloadTotal":4,"uploadTotal":3,"connections":null,"memory":)" +
                                            std::to_string(mem) + "}");
}

TEST(Statistic, ResetThenTickGivesZero) {
  Manager m;
  m.PushUploaded(10, true);
  m.PushDownloaded(20, true);
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{10, 20}));
  // These 5 bytes have not been through a tick when the reset comes. If the reset cleared only the
  // totals and the last figures, the next Tick would bring them back.
  m.PushUploaded(5, true);
  m.ResetStatistic();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.NowTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
}

// The first tick moves 7 and 9 into Now and the second replaces them with zeros, while the totals
// stay. The 9 bytes were pushed as not proxied, so TotalTraffic(true) shows {7, 0}.
TEST(Statistic, TwoTicksWithoutTrafficKeepTotals) {
  Manager m;
  m.PushUploaded(7, true);
  m.PushDownloaded(9, false);
  m.Tick();
  m.Tick();
  EXPECT_EQ(m.Now(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.NowTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.Total(), (std::pair<int64_t, int64_t>{7, 9}));
  EXPECT_EQ(m.TotalTraffic(true), (std::pair<int64_t, int64_t>{7, 0}));
}

// A rule for the tracker's rule fields.
class FixedRule final : public Rule {
 public:
  std::string Adapter() const override { return "ss1"; }
  RuleMatch Match(Metadata&, const RuleMatchHelper&) override { return {true, "ss1"}; }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  ::krav::RuleType RuleType() const override { return RuleType::DomainSuffix; }
};

TEST(Statistic, JoinHookRegistrationAndLeave) {
  auto m = std::make_shared<Manager>();
  std::vector<std::string> seen;
  auto mp = m;
  // The hook is global and holds a reference to the local seen, so it has to be removed before
  // this test returns. mp is a copy of the manager's pointer, which keeps the manager alive for as
  // long as the hook is stored.
  connectionJoinHook.Store([&seen, mp](const TrackerPtr& t) {
    // Called before the tracker is listed.
    seen.push_back(t->ID() + (mp->Get(t->ID()) ? ":listed" : ":new"));
  });
  auto meta = std::make_shared<Metadata>();
  auto t = NewTCPTracker(Sink({"ss1", "Proxy"}), m, meta, std::make_shared<FixedRule>(), 0, 0, true);
  connectionJoinHook.Store(nullptr);
  ASSERT_EQ(seen, std::vector<std::string>{t->ID() + ":new"});
  EXPECT_EQ(m->Get(t->ID()), t);
  // The tracker writes the stream's RemoteDestination into the caller's own Metadata object, so
  // the change is visible through meta.
  EXPECT_EQ(meta->RemoteDst, "198.51.100.7");
  EXPECT_EQ(t->Info()->Rule, "DomainSuffix");
  EXPECT_EQ(t->Info()->RulePayload, "example.com");
  EXPECT_EQ(t->Chains(), Chain({"ss1", "Proxy"}));
  EXPECT_EQ(t->Info()->UUID.Version(), 4);
  int n = 0;
  // Returning true keeps Range going; the comma expression counts the tracker first.
  m->Range([&n](const TrackerPtr&) { return ++n, true; });
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(t->Close().ok());
  // Close takes the tracker off the manager's list, so its ID finds nothing afterwards.
  EXPECT_EQ(m->Get(t->ID()), nullptr);
}

TEST(Statistic, AppendedGroupKeepsTheCountingClass) {
  auto m = std::make_shared<Manager>();
  // An empty chain would count as proxied. Once DIRECT has been appended as the first entry, the
  // 10 bytes must show up in Total only.
  auto sink = Sink({});
  auto t = NewTCPTracker(sink, m, nullptr, nullptr, 0, 0, true);
  auto direct = outbound::NewDirect();
  t->AppendToChains(*direct);
  // AppendToChains is passed on to the wrapped stream, so the stream and its tracker report the
  // same chain.
  EXPECT_EQ(sink->Chains(), Chain({"DIRECT"}));
  EXPECT_EQ(t->Chains(), Chain({"DIRECT"}));
  ASSERT_TRUE(Await(Move(t, 10, 0)).ok());
  EXPECT_EQ(m->TotalTraffic(true).first, 0);
  EXPECT_EQ(m->Total().first, 10);
  (void)t->Close();
}

// Switches the process's time zone for one scope and puts the old one back. TZ belongs to the
// whole process, so no other thread may rely on local time or change the environment meanwhile.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer from getenv. had_ tells an
    // unset variable from an empty one, so the destructor can restore either state.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ for certain only after tzset, hence the call after
    // each change.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Statistic, StartIsLocalRFC3339) {
  using namespace std::chrono;
  // 2024-05-01T10:20:30.5Z
  auto t = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30} + milliseconds{500};
  struct Case {
    const char* tz;
    system_clock::time_point at;
    std::string want;
  };
  // The sign in a POSIX TZ string is the reverse of the printed offset: XYZ-02 lies east of UTC,
  // so 10:20 becomes 12:20+02:00, and XYZ+05:30 gives 04:50-05:30. Fractions lose their trailing
  // zeros, and a whole second has no fraction at all.
  std::vector<Case> cases = {
      {"UTC0", t, "2024-05-01T10:20:30.5Z"},
      {"XYZ-02", t, "2024-05-01T12:20:30.5+02:00"},
      {"XYZ+05:30", t, "2024-05-01T04:50:30.5-05:30"},
      {"UTC0", t + nanoseconds{123}, "2024-05-01T10:20:30.500000123Z"},
      {"UTC0", t - milliseconds{500}, "2024-05-01T10:20:30Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339NanoLocal(c.at), c.want) << c.tz;
  }
}

TEST(Statistic, TrackerInfoJSON) {
  ScopedTZ tz("XYZ-01");
  using namespace std::chrono;
  TrackerInfo info;
  info.UUID = *utils::UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  info.Metadata = std::make_shared<Metadata>();
  info.Metadata->Host = "example.com";
  info.UploadTotal.Store(12);
  info.DownloadTotal.Store(34);
  // 250 microseconds print as .00025, and the one-hour offset turns 03:04:05 into 04:04:05+01:00.
  info.Start = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{250};
  info.Chain = {"ss1", "Proxy"};
  info.ProviderChain = {"", ""};
  info.Rule = "Match";
  // The metadata part is taken from its own MarshalJSON, so this test fixes the position and order
  // of the fields around it, not the metadata's content.
  std::string want = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","metadata":)" +
                     info.Metadata->MarshalJSON() +
                     R"(,"upload":12,"download":34,"start":"2024-01-02T04:04:05.00025+01:00",)"
                     R"("chains":["ss1","Proxy"],"providerChains":["",""],"rule":"Match","rulePayload":""})";
  EXPECT_EQ(info.MarshalJSON(), want);

  // With nothing set, missing metadata and empty chains become null, while the rule fields stay
  // empty strings.
  TrackerInfo bare;
  bare.UUID = info.UUID;
  bare.Start = info.Start;
  EXPECT_EQ(bare.MarshalJSON(),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","metadata":null,"upload":0,"download":0,)"
            R"("start":"2024-01-02T04:04:05.00025+01:00","chains":null,"providerChains":null,"rule":"",)"
            R"("rulePayload":""})");

  Snapshot s;
  s.DownloadTotal = 1;
  s.UploadTotal = 2;
  s.Memory = 3;
  auto shared = std::make_shared<TrackerInfo>();
  shared->UUID = info.UUID;
  shared->Start = info.Start;
  s.Connections.push_back(shared);
  EXPECT_EQ(s.MarshalJSON(), R"({"downloadTotal":1,"uploadTotal":2,"connections":[)" + bare.MarshalJSON() +
                                 R"(],"memory":3})");
}

TEST(Statistic, UdpTrackerCounts) {
  auto m = std::make_shared<Manager>();
  auto reject = outbound::NewReject();
  // The wrapper puts REJECT into the chain. Since that is not DIRECT, the 100 bytes count as
  // proxied traffic.
  auto pc = outbound::newPacketConn(std::make_shared<outbound::nopPacketConn>(), reject);
  auto t = NewUDPTracker(pc, m, nullptr, nullptr, 0, 0, true);
  auto write = [](PacketConnPtr c) -> awaitable<Result<size_t>> {
    // The buffer lives in the coroutine's frame, so the span given to WriteTo stays valid until
    // the write has finished.
    std::vector<uint8_t> b(100);
    co_return co_await c->WriteTo(b, std::make_shared<UdpAddr>(IpAddr::V4(1, 1, 1, 1), 53));
  };
  auto n = Await(write(t));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ(t->Info()->UploadTotal.Load(), 100);
  EXPECT_EQ(m->TotalTraffic(true).first, 100);
  EXPECT_EQ(t->Chains(), Chain({"REJECT"}));
  EXPECT_NE(m->Get(t->ID()), nullptr);
  (void)t->Close();
  EXPECT_EQ(m->Get(t->ID()), nullptr);
}

// Both parameters are taken by value: the coroutine's frame then owns them while the dial is
// suspended.
awaitable<Result<ConnPtr>> DialDirect(std::shared_ptr<outbound::Direct> d, Metadata m) {
  co_return co_await d->DialContext(Context::Background(), m);
}

awaitable<bool> RunRelay(StreamConnPtr a, StreamConnPtr b) {
  co_await net::Relay(std::move(a), std::move(b));
  co_return true;
}

// Writes and reads at the same time. Sending several megabytes before the first read could fill
// the socket buffers in both directions and stall the echo. Closing the write side lets the end
// travel through the relay and back, which is what ends ReadAll.
awaitable<std::string> SendAllReadAll(StreamConnPtr c, std::string data) {
  // Stream and data are parameters, not captures: a coroutine's frame keeps its parameters, but
  // not the lambda object it was started from.
  auto writer = [](StreamConnPtr c, std::string data) -> awaitable<void> {
    (void)co_await c->Write(Bytes(data));
    net::closeWrite(*c);
  };
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, writer(c, std::move(data)), "writer");
  co_return co_await ReadAll(c);
}

TEST(Statistic, DirectRelayThroughTrackerIsByteExact) {
  testsupport::TcpEcho echo;
  Metadata meta;
  meta.DstIP = IpAddr::V4(127, 0, 0, 1);
  meta.DstPort = echo.port;
  auto d = outbound::NewDirect();
  auto out = Await(DialDirect(d, meta));
  ASSERT_TRUE(out.ok()) << out.error().Message();

  auto m = std::make_shared<Manager>();
  auto t = NewTCPTracker(*out, m, std::make_shared<Metadata>(meta), nullptr, 0, 0, true);
  EXPECT_EQ(t->Info()->Metadata->RemoteDst, "127.0.0.1");
  auto inbound = MakeTcpPair();
  auto relay = Start(RunRelay(inbound.server, t));

  std::string data(3 << 20, '\0');
  // i * 131 repeats every 256 bytes. The added i >> 11 shifts the pattern every 2048 bytes, so a
  // lost, doubled or swapped block changes the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 11));
  std::string echoed = Await(SendAllReadAll(inbound.client, data));
  EXPECT_TRUE(Get(relay));
  ASSERT_EQ(echoed.size(), data.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(echoed == data);
  auto size = static_cast<int64_t>(data.size());
  EXPECT_EQ(t->Info()->UploadTotal.Load(), size);
  EXPECT_EQ(t->Info()->DownloadTotal.Load(), size);
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{size, size}));
  EXPECT_EQ(m->TotalTraffic(true), (std::pair<int64_t, int64_t>{0, 0}));
  // The relay closed the tracker: it left the manager.
  EXPECT_EQ(m->Get(t->ID()), nullptr);
}

// The dialer chains must report to the very manager DefaultManager returns, or their traffic would
// be missing from its figures.
TEST(Statistic, DefaultManagerIsInstalledForDialerChains) {
  auto m = DefaultManager();
  EXPECT_EQ(m, DefaultManager());
  EXPECT_EQ(component::proxydialer::statisticManager(), m);
  EXPECT_EQ(m->pid, static_cast<uint32_t>(::getpid()));
}

// Counting from many threads while the counters are turned over: every byte
// ends in exactly one per-second figure.
TEST(StatisticStress, NoByteLostBetweenTicks) {
  auto m = std::make_shared<Manager>();
  constexpr int kTasks = 6;
  constexpr int kWrites = 3000;
  constexpr size_t kChunk = 97;
  std::vector<std::shared_ptr<tcpTracker>> trackers;
  for (int i = 0; i < kTasks; ++i) {
    // Odd numbers are DIRECT and even ones ss1, so three of the six trackers add to the proxied
    // figure.
    trackers.push_back(NewTCPTracker(Sink({i % 2 ? "DIRECT" : "ss1"}), m, nullptr, nullptr, 0, 0, true));
  }
  std::atomic<bool> done{false};
  // Plain integers are enough: only the ticker thread changes them until join, and the test thread
  // takes over after it.
  int64_t seenUp = 0, seenDown = 0, seenProxyUp = 0;
  std::thread ticker([&] {
    while (!done.load()) {
      // Nothing else calls Tick while this thread runs, so the three reads after it all belong to
      // the same interval.
      m->Tick();
      seenUp += m->Now().first;
      seenDown += m->Now().second;
      seenProxyUp += m->NowTraffic(true).first;
      std::this_thread::yield();
    }
  });
  auto work = [](std::shared_ptr<tcpTracker> t) -> awaitable<bool> {
    std::vector<uint8_t> b(kChunk);
    std::vector<uint8_t> r(4096);
    // The unwrap calls collect the counting callbacks a relay would use when it moves bytes past
    // the tracker's own Read and Write.
    std::vector<StreamConn::CountFunc> up, down;
    (void)t->UnwrapWriter(up);
    (void)t->UnwrapReader(down);
    for (int i = 0; i < kWrites; ++i) {
      auto n = co_await t->Write(b);
      if (!n.ok()) co_return false;
      // Each round thus uploads 97 bytes through Write and 97 through the callback, and downloads
      // 100 + 1 = 101.
      up[0](static_cast<int64_t>(kChunk));  // as the relay's bypass counts
      auto rn = co_await t->Read(r);
      if (!rn.ok()) co_return false;
      down[0](1);
    }
    co_return true;
  };
  std::vector<std::future<bool>> futures;
  for (auto& t : trackers) futures.push_back(Start(work(t)));
  for (auto& f : futures) EXPECT_TRUE(Get(f));
  done.store(true);
  ticker.join();
  // The ticker may have stopped before the last bytes were counted; one more tick collects what is
  // left.
  m->Tick();
  seenUp += m->Now().first;
  seenDown += m->Now().second;
  seenProxyUp += m->NowTraffic(true).first;

  // 3000 * 2 * 97 = 582000 bytes up and 3000 * 101 = 303000 down for each tracker. Over six
  // trackers that is 3492000 and 1818000, with 1746000 uploaded bytes proxied.
  const int64_t perTask = int64_t{kWrites} * 2 * int64_t{kChunk};
  const int64_t perTaskDown = int64_t{kWrites} * 101;
  EXPECT_EQ(seenUp, perTask * kTasks);
  EXPECT_EQ(seenDown, perTaskDown * kTasks);
  EXPECT_EQ(seenProxyUp, perTask * (kTasks / 2));
  EXPECT_EQ(m->Total(), (std::pair<int64_t, int64_t>{perTask * kTasks, perTaskDown * kTasks}));
  for (auto& t : trackers) {
    EXPECT_EQ(t->Info()->UploadTotal.Load(), perTask);
    (void)t->Close();
  }
}

}  // namespace
}  // namespace krav::tunnel::statistic
