// The QUIC layer between our own client and listener on loopback.
#include "transport/tests/quic_loopback.hpp"

#include "testing/udp_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
  void SetRttStats(const RttStats* rtt) override { rtt_ = rtt; }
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
  bool fitted = false, ascending = true, badPrior = false;
};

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
  EXPECT_LE(fixed->maxInFlight, 64 * 1024 + fixed->datagram);
  EXPECT_GT(fixed->sent, int64_t(kUpload / 1452));
  EXPECT_GT(fixed->acked, 0);
  EXPECT_TRUE(fixed->ascending);
  EXPECT_FALSE(fixed->badPrior);
  // The controller read the connection's RTT: 50 ms and a little.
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
  EXPECT_LE(small->maxInFlight, 32 * 1024 + small->datagram);
  EXPECT_GT(big->maxInFlight, 256 * 1024);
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
