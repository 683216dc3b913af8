// Our congestion senders on real QUIC connections between our own client
// and listener: each configured name carries an upload to its end on
// clean loopback and through a lossy relay, and the sender in the slot is
// the one the connection paces and windows by.
#include "transport/quic/congestion/bbr_v1.hpp"
#include "transport/quic/congestion/bbr_v2.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/cubic.hpp"
#include "transport/quic/congestion_bridge.hpp"
#include "transport/tests/quic_loopback.hpp"

#include "testing/udp_relay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iterator>

namespace krav::transport::quic {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::Upload;
using testsupport::Await;
using testsupport::UdpLink;
using testsupport::UdpRelay;

// Streams get 16 MiB and the connection 32 MiB, far above what the relayed paths here can hold in
// flight: 5,000,000 bytes per second over a 30 ms round trip is 150,000 bytes. That leaves the
// congestion window, not flow control, as the limit on an upload.
Config CcWindows() {
  Config c;
  c.InitialStreamWindow = 16 << 20;
  c.InitialConnWindow = 32 << 20;
  return c;
}

// The upload size: 64 MiB, less with KRAV_QUIC_CC_UPLOAD_MIB for a quick look.
size_t UploadSize() {
  // An unset or empty variable falls through to the default. The value counts MiB, so "8" gives 8
  // << 20 = 8388608 bytes.
  if (const char* e = std::getenv("KRAV_QUIC_CC_UPLOAD_MIB"); e && *e) return size_t(std::atoll(e)) << 20;
  return size_t(64) << 20;
}

// Builds a dial config for a named sender and keeps hold of the controller made from it, so a test
// can inspect the sender after the upload. The callback captures this object's address: it must
// neither move nor die while a connection may still call NewController.
struct Installed {
  std::shared_ptr<SenderController> last;
  Config For(std::string_view name, std::string_view profile = "") {
    Config cfg = CcWindows();
    auto make = CongestionControllerFactory(name, 0, profile);
    // A name the factory doesn't know leaves NewController unset and last null, which is why the
    // callers assert on last after dialling.
    if (!make) return cfg;
    cfg.NewController = [this, make] {
      auto c = make();
      // The cast is unchecked and relies on the factory making SenderController objects.
      last = std::static_pointer_cast<SenderController>(c);
      return c;
    };
    return cfg;
  }
};

// A sender that writes down every call the slot makes.
class Recorder final : public congestion::SendAlgorithm {
 public:
  // The log is borrowed and belongs to the test, so entries outlive the sender that wrote them and
  // a replacement sender appends to the same list.
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  // Leaves no log entry, so the expected lists don't show this call. It has to come before
  // MaybeExitSlowStart, which reads through the pointer.
  void SetRTTStatsProvider(const congestion::RttStats* s) override { rtt = s; }
  congestion::Time TimeUntilSend(congestion::ByteCount) override { return 0; }
  bool HasPacingBudget(congestion::Time) override { return true; }
  bool CanSend(congestion::ByteCount) override { return true; }
  congestion::ByteCount GetCongestionWindow() override { return 77777; }
  void OnPacketSent(congestion::Time t, congestion::ByteCount inFlight, congestion::PacketNumber n,
                    congestion::ByteCount bytes, bool) override {
    Log("sent", n, bytes, inFlight, t);
  }
  void MaybeExitSlowStart() override { log_->push_back("slowstart latest=" + std::to_string(rtt->latestRtt)); }
  void OnPacketAcked(congestion::PacketNumber n, congestion::ByteCount b, congestion::ByteCount prior,
                     congestion::Time t) override {
    Log("acked", n, b, prior, t);
  }
  void OnCongestionEvent(congestion::PacketNumber n, congestion::ByteCount b, congestion::ByteCount prior) override {
    // This callback carries no time, so the last field of a "lost" entry is a fixed 0.
    Log("lost", n, b, prior, 0);
  }
  void OnCongestionEventEx(congestion::ByteCount prior, congestion::Time t,
                           std::span<const congestion::AckedPacketInfo> acked,
                           std::span<const congestion::LostPacketInfo> lost) override {
    std::string e = "event prior=" + std::to_string(prior) + " t=" + std::to_string(t) + " acked=";
    // Each number is followed by a comma, the last one too: packets 3, 5 and 6 give "3,5,6,", and
    // an empty list gives nothing.
    for (const auto& a : acked) e += std::to_string(a.packetNumber) + ",";
    e += " lost=";
    for (const auto& l : lost) e += std::to_string(l.packetNumber) + ",";
    log_->push_back(e);
  }
  void SetMaxDatagramSize(congestion::ByteCount b) override { log_->push_back("datagram " + std::to_string(b)); }
  int64_t PacerRate() const override { return 1'250'000; }
  congestion::ByteCount PacerMaxBurst() const override { return burst; }

  const congestion::RttStats* rtt = nullptr;
  // Public and mutable so that a test can change the burst while the slot holds the sender.
  congestion::ByteCount burst = 12520;

 private:
  void Log(const char* what, int64_t n, int64_t b, int64_t f, int64_t t) {
    log_->push_back(std::string(what) + " " + std::to_string(n) + " " + std::to_string(b) + " " + std::to_string(f) +
                    " " + std::to_string(t));
  }
  std::vector<std::string>* log_;
};

// Drives the slot by hand, without a connection, and compares the whole log. Within one event the
// slow-start check comes first, then each loss, then each acknowledgement, then the combined call.
// A reordered, missing or extra call fails the comparison.
TEST(QuicCongestion, SlotCallsTheSenderInItsOrder) {
  std::vector<std::string> log;
  int made = 0;
  // Doesn't own the sender. The factory repoints it at each new one, so after OnReset it refers to
  // the replacement.
  Recorder* current = nullptr;
  SenderController ctl(
      [&]() -> std::unique_ptr<congestion::SendAlgorithm> {
        ++made;
        auto r = std::make_unique<Recorder>(&log);
        current = r.get();
        return r;
      },
      1280);
  RttStats rtt{.latest = 31, .smoothed = 30, .min = 29};
  ctl.SetRttStats(&rtt);
  ctl.SetMaxDatagramSize(1200);  // smaller than the sender's: never passed on
  ctl.SetMaxDatagramSize(1452);
  // A repeat of the size already reached adds nothing: the log holds "datagram 1452" once.
  ctl.SetMaxDatagramSize(1452);
  ctl.OnPacketSent(100, 2904, 7, 1452, true);
  // Changed after the pointer was handed over. The entry "slowstart latest=40" shows that the
  // sender sees the current value, not the earlier 31.
  rtt.latest = 40;
  AckedPacket acked[] = {{3, 1000, 1}, {5, 1100, 2}, {6, 1200, 3}};
  LostPacket lost[] = {{1, 900, 0}, {2, 800, 0}};
  // The prior in-flight count of 9000 goes unreduced to every loss and acknowledgement call,
  // though packets leave flight as the event is worked through.
  ctl.OnCongestionEvent(CongestionEvent{.priorInFlight = 9000, .eventTime = 200, .rttSample = true,
                                        .acked = acked, .lost = lost});
  // A loss-timer run: no acks, no RTT sample.
  ctl.OnCongestionEvent(CongestionEvent{.priorInFlight = 5000, .eventTime = 300, .lost = std::span(lost, 1)});
  EXPECT_EQ(log, (std::vector<std::string>{
                     "datagram 1452", "sent 7 1452 2904 100", "slowstart latest=40", "lost 1 900 9000 0",
                     "lost 2 800 9000 0", "acked 3 1000 9000 200", "acked 5 1100 9000 200", "acked 6 1200 9000 200",
                     "event prior=9000 t=200 acked=3,5,6, lost=1,2,", "lost 1 900 5000 0",
                     "event prior=5000 t=300 acked= lost=1,"}));
  EXPECT_EQ(ctl.CongestionWindow(), 77777);
  EXPECT_EQ(ctl.PacingRate(), 1'250'000u);
  // The sender's own burst passes through unchanged while it is below the 65536 bytes that cap the
  // next check.
  EXPECT_EQ(ctl.SendQuantum(), 12520);
  current->burst = int64_t{1} << 50;  // no RTT yet: 2 ms at an unbounded rate
  EXPECT_EQ(ctl.SendQuantum(), 64 * 1024);
  // A new path: a new sender, told of the datagram size already reached.
  log.clear();
  ctl.OnReset(400);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"datagram 1452"}));
  // The replacement sender was given the RTT statistics as well; without them this pointer would
  // still be null.
  EXPECT_EQ(current->rtt->latestRtt, 40);
}

// What a finished upload says of the sender that carried it.
void ExpectSenderWorked(const std::string& name, congestion::SendAlgorithm& s) {
  using namespace congestion;
  // Both names are served by CubicSender, so the type check can't tell one from the other. A
  // failed ASSERT in this helper leaves only the helper, not the test that called it.
  if (name == "cubic" || name == "new_reno") {
    auto* c = dynamic_cast<CubicSender*>(&s);
    ASSERT_NE(c, nullptr) << name;
  } else if (name == "bbr_yuld_v1") {
    auto* b = dynamic_cast<v1::bbrSender*>(&s);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_GT(b->roundTripCount(), 0) << name;
    EXPECT_GT(b->minRtt(), 0) << name;
  } else {
    // Reached by both "bbr" and "bbr_yuld_v2".
    auto* b = dynamic_cast<v2::bbrSender*>(&s);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_GT(b->maxBandwidth().GetBest(), 0u) << name;
    EXPECT_GT(b->roundTripCount(), 0u) << name;
  }
}

// The upload, and when it ended.
awaitable<Result<std::string>> TimedUpload(ConnPtr c, size_t n, std::chrono::steady_clock::time_point* done) {
  // The end is stamped inside the coroutine because the lossy test collects its runs in order: a
  // run that finished early would otherwise be timed only when its turn came. The target of done
  // must outlive the coroutine.
  auto r = co_await Upload(c, n);
  *done = std::chrono::steady_clock::now();
  co_return r;
}

const char* kNames[] = {"cubic", "new_reno", "bbr", "bbr_yuld_v1", "bbr_yuld_v2"};

TEST(QuicCongestion, EveryNameCarriesAnUploadOnLoopback) {
  Loopback server(CcWindows());
  const size_t n = UploadSize();
  for (const char* name : kNames) {
    Installed in;
    auto c = server.Dial(in.For(name));
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Message();
    ASSERT_NE(in.last, nullptr) << name;
    auto start = std::chrono::steady_clock::now();
    auto r = Await(Upload(*c, n));
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().Message();
    // The server's reply is the byte count it received, in decimal: 64 MiB comes back as
    // "67108864".
    EXPECT_EQ(*r, std::to_string(n)) << name;
    // Taken before the wait below, so polling for the last acknowledgements doesn't count as
    // upload time.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The window ngtcp2 holds is the sender's. The reply can come before
    // the last acknowledgements: once those are in, the two agree.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return (*c)->Congestion().window == in.last->Sender().GetCongestionWindow(); }))
        << name << ": " << (*c)->Congestion().window << " against " << in.last->Sender().GetCongestionWindow();
    ExpectSenderWorked(name, in.last->Sender());
    std::printf("%-12s loopback: %zu MiB in %.2f s\n", name, n >> 20, secs);
  }
}

// Through the relay the loss-based senders move a few Mbit/s, so the five
// run side by side, each over a relay of its own, and carry 8 MiB unless
// KRAV_QUIC_CC_LOSSY_MIB asks for more (64 runs for minutes).
size_t LossyUploadSize() {
  if (const char* e = std::getenv("KRAV_QUIC_CC_LOSSY_MIB"); e && *e) return size_t(std::atoll(e)) << 20;
  return size_t(8) << 20;
}

TEST(QuicCongestion, EveryNameCarriesAnUploadThroughLoss) {
  Loopback server(CcWindows());
  const size_t n = LossyUploadSize();
  // Members are destroyed in reverse order, so the future and the connection go before the
  // Installed and the relay they use.
  struct Run {
    std::string name;
    std::unique_ptr<UdpRelay> relay;
    Installed in;
    ConnPtr conn;
    std::future<Result<std::string>> up;
    std::chrono::steady_clock::time_point start, done;
  };
  // Sized once and never grown: the config callbacks hold the address of each run's Installed, and
  // the coroutines write to its done field.
  std::vector<Run> runs(std::size(kNames));
  uint64_t seed = 11;
  for (size_t i = 0; i < runs.size(); ++i) {
    auto& r = runs[i];
    r.name = kNames[i];
    // 30 ms round trip, 5 % of the datagrams lost each way.
    r.relay = std::make_unique<UdpRelay>(server.port, UdpLink{.loss = 0.05, .delay = 15ms},
                                         UdpLink{.loss = 0.05, .delay = 15ms}, seed++);
    auto c = server.Dial(r.in.For(r.name), r.relay->Port());
    ASSERT_TRUE(c.ok()) << r.name << ": " << c.error().Message();
    r.conn = *c;
    r.start = std::chrono::steady_clock::now();
    r.up = testsupport::Start(TimedUpload(r.conn, n, &r.done));
  }
  for (auto& r : runs) {
    // The wait also orders the threads: done is read only after the coroutine that wrote it has
    // delivered its result.
    auto got = testsupport::Get(r.up, std::chrono::seconds(1800));
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().Message();
    EXPECT_EQ(*got, std::to_string(n)) << r.name;
    double secs = std::chrono::duration<double>(r.done - r.start).count();
    // Shows that the relay really dropped datagrams, so the upload did go through loss.
    EXPECT_GT(r.relay->Up().lost, 0u) << r.name;
    ExpectSenderWorked(r.name, r.in.last->Sender());
    std::printf("%-12s 5%% loss, 30 ms: %zu MiB in %.2f s (%.1f Mbit/s, side by side)\n", r.name.c_str(), n >> 20,
                secs, double(n) * 8 / secs / 1e6);
  }
}

TEST(QuicCongestion, OtherNamesKeepNgtcp2sController) {
  // Names match by exact case, and "brutal" isn't served by this factory: its controller comes
  // from NewBrutalController, which takes a rate.
  for (const char* name : {"BBR", "Cubic", "", "brutal"}) EXPECT_FALSE(CongestionControllerFactory(name, 0, ""));
  Loopback server(CcWindows());
  auto c = server.Dial(CcWindows());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  int64_t before = (*c)->Congestion().window;
  // An unknown name leaves the controller in place, so the window must not change.
  SetCongestionController(**c, "Cubic", 0, "");
  EXPECT_EQ((*c)->Congestion().window, before);
  SetCongestionController(**c, "bbr", 10, "standard");  // 10 × 1280, rescaled to the connection's datagram
  int64_t bbr = (*c)->Congestion().window;
  // The bounds are ten datagrams at the smallest and largest size expected: 12800 and 14520 bytes.
  EXPECT_GE(bbr, 12800);
  EXPECT_LE(bbr, 10 * 1452);
  auto r = Await(Upload(*c, 4 << 20));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, std::to_string(4 << 20));
}

TEST(QuicCongestion, BrutalHoldsItsRateThroughLossWhereCubicBacksOff) {
  // A rate of zero or below is refused with an error.
  EXPECT_FALSE(NewBrutalController(0).ok());
  EXPECT_FALSE(NewBrutalController(-5).ok());
  Loopback server(CcWindows());
  for (const char* which : {"brutal", "cubic"}) {
    const bool brutal = std::string_view(which) == "brutal";
    UdpRelay relay(server.port, UdpLink{.loss = 0.05, .delay = 15ms}, UdpLink{.loss = 0.05, .delay = 15ms}, 5);
    Config cfg = CcWindows();
    // Made ahead of the dial and shared with the config, so the test can read the sender
    // afterwards. The callback returns this same object on every call, so each config serves a
    // single connection.
    std::shared_ptr<SenderController> ctl;
    if (brutal) {
      auto b = NewBrutalController(5'000'000);  // 40 Mbit/s
      ASSERT_TRUE(b.ok());
      ctl = std::static_pointer_cast<SenderController>(*b);
    } else {
      ctl = std::static_pointer_cast<SenderController>(CongestionControllerFactory("cubic", 0, "")());
    }
    cfg.NewController = [ctl] { return ctl; };
    auto c = server.Dial(cfg, relay.Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // Brutal carries more because it keeps its rate: 16 MiB at 40 Mbit/s takes about 3.4 s. Cubic
    // backs off under the same loss, so 2 MiB keeps it within the 110 s limit.
    const size_t n = size_t(brutal ? 16 : 2) << 20;
    auto start = std::chrono::steady_clock::now();
    auto up = testsupport::Start(Upload(*c, n));
    auto r = testsupport::Get(up, std::chrono::seconds(110));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, std::to_string(n));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-6s 5%% loss, 30 ms: %zu MiB at %.1f Mbit/s\n", which, n >> 20, double(n) * 8 / secs / 1e6);
    if (brutal) {
      auto* b = dynamic_cast<congestion::BrutalSender*>(&ctl->Sender());
      ASSERT_NE(b, nullptr);
      // The losses raised the rate and the window instead of lowering them.
      EXPECT_LT(b->ackRate(), 1.0);
      // The bound is the configured rate itself, so the pacer must be running above it to make up
      // for the losses.
      EXPECT_GT(b->PacerRate(), 5'000'000);
      // At 1452 bytes or less per datagram, 16 MiB needs at least 11,555 of them. Five percent is
      // about 580, so 50 leaves wide room for chance.
      EXPECT_GT(relay.Up().lost, 50u);
    } else {
      auto* cubic = dynamic_cast<congestion::CubicSender*>(&ctl->Sender());
      ASSERT_NE(cubic, nullptr);
      EXPECT_FALSE(cubic->InSlowStart());  // losses ended it
      EXPECT_LT(cubic->GetCongestionWindow(), 20000 * 1452);
    }
  }
}

}  // namespace
}  // namespace krav::transport::quic
