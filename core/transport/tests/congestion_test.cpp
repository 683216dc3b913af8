// The congestion senders on synthetic traces: the pacer and the windowed
// filter, Cubic/NewReno with HyStart, both BBR versions with the sampler
// and its queues, Brutal, and the names that build them.
#include "testing/congestion_trace.hpp"
#include "transport/quic/congestion/bbr_sampler.hpp"
#include "transport/quic/congestion/bbr_v1.hpp"
#include "transport/quic/congestion/bbr_v2.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/controllers.hpp"
#include "transport/quic/congestion/cubic.hpp"

#include <gtest/gtest.h>

#include <set>

namespace krav::transport::quic::congestion {
namespace {

using testsupport::CongestionTrace;

// The pacer tests start their clock at 1000 s, so an answer of 0, which means send now, cannot be
// mistaken for a point in time.
constexpr Time kT0 = 1000 * kSecond;

// The pacer asks for the rate through this function, so a test can change its local variable after
// construction and the next call sees it. The pointer must lead to an int64_t that outlives the
// pacer.
int64_t FixedRate(const void* rate) { return *static_cast<const int64_t*>(rate); }

// --- pacer and windowed filter ---

TEST(CongestionPacer, BudgetRefillsUpToTheBurst) {
  int64_t rate = 1'250'000;
  Pacer p(Pacer::kClassic, FixedRate, &rate, 0);
  EXPECT_EQ(p.maxBurstSize(), 12520);  // 2 ms is only 2,500 bytes: ten datagrams
  EXPECT_EQ(p.Budget(kT0), 12520);     // fresh: the full burst, whatever was stored
  p.SetBudget(12520);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  p.SentPacket(kT0, 1252);
  EXPECT_EQ(p.budgetAtLastSent(), 11268);
  struct Case {
    Duration after;
    ByteCount budget;
  } cases[] = {{0, 11268}, {kMillisecond, 12518}, {2 * kMillisecond, 12520}, {kSecond, 12520}};
  // Each millisecond at this rate adds 1250 bytes: 11,268 + 1250 = 12,518. After two the sum would
  // be 13,768, so the burst caps it, and a full second of idling earns nothing more.
  for (auto c : cases) EXPECT_EQ(p.Budget(kT0 + c.after), c.budget) << c.after;
}

// The wait is the missing part of one datagram divided by the rate. With 1000 bytes in hand the
// classic shape lacks 252 of 1252, so 100,000 bytes a second gives 2.52 ms. A rate of zero must
// yield the floor instead of a division.
TEST(CongestionPacer, DelayUntilTheNextDatagram) {
  struct Case {
    Pacer::Shape shape;
    int64_t rate;
    Time expected;  // after the last packet
  } cases[] = {
      {Pacer::kClassic, 1'000'000, kMillisecond},  // 252 µs raised to the 1 ms floor
      {Pacer::kClassic, 100'000, 2'520'000},
      {Pacer::kBbr2, 100'000, 2'800'000},  // 1280 − 1000 bytes, exact division
      {Pacer::kBbr2, 70'000, 4'000'000},
      {Pacer::kBbr2, 3, 93'333'333'334},  // rounded up
      {Pacer::kClassic, 0, kMillisecond},  // no rate: the floor
  };
  for (const auto& c : cases) {
    int64_t rate = c.rate;
    Pacer p(c.shape, FixedRate, &rate, 0);
    // A send of 0 bytes stamps kT0 as the last send. It has to come before SetBudget: a pacer that
    // has sent nothing reports the full burst, and SentPacket would store that over the 1000
    // bytes.
    p.SentPacket(kT0, 0);
    p.SetBudget(1000);
    EXPECT_EQ(p.TimeUntilSend(), kT0 + c.expected) << c.rate;
  }
}

TEST(CongestionPacer, SecondVersionBurstAtTheSmallestRate) {
  int64_t rate = 65536;
  Pacer p(Pacer::kBbr2, FixedRate, &rate, 12800);
  EXPECT_EQ(p.maxBurstSize(), 12800);  // 4 ms is 262 bytes
  rate = int64_t{1} << 62;             // no wrapping in rate × time
  EXPECT_EQ(p.maxBurstSize(), ByteCount((unsigned __int128)(int64_t{1} << 62) * 4'000'000 / 1'000'000'000));
  p.SentPacket(kT0, 1280);
  // At this rate 100 s would earn 2^62 × 100 bytes, which does not fit 64 bits, so the refill has
  // to be capped at the burst before it is narrowed.
  EXPECT_EQ(p.Budget(kT0 + 100 * kSecond), p.maxBurstSize());
}

template <class Filter>
void FilterTraces() {
  Filter f(10);
  f.Update(100, 1);
  f.Update(50, 2);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(40, 12);  // the third entry has expired: all three are 40
  EXPECT_EQ(f.GetBest(), 40u);
  EXPECT_EQ(f.GetThirdBest(), 40u);

  Filter g(10);
  g.Update(100, 1);
  // One lower sample takes both second and third place, so a successor is ready when the best
  // expires. At time 12 the 100 from time 1 is 11 old and drops out, while the 90 from time 4 is 8
  // old and stays.
  g.Update(90, 4);
  EXPECT_EQ(g.GetBest(), 100u);
  EXPECT_EQ(g.GetSecondBest(), 90u);
  EXPECT_EQ(g.GetThirdBest(), 90u);
  g.Update(80, 12);  // the best expires: 90 (time 4) moves up, 80 is third
  EXPECT_EQ(g.GetBest(), 90u);
  EXPECT_EQ(g.entry(0).time, 4u);
  EXPECT_EQ(g.GetThirdBest(), 80u);
}

TEST(CongestionWindowedFilter, Traces) {
  FilterTraces<WindowedFilter<Bandwidth, uint64_t, MaxFilterV2>>();
  FilterTraces<WindowedFilter<int64_t, int64_t, MaxFilterV1>>();
}

// --- Cubic and NewReno ---

TEST(CongestionCubic, SlowStartGrowsPerAckWhileWindowLimited) {
  auto s = newCubicSender(false, 1280, 32 * 1280, 20000 * 1280);
  CongestionTrace tr(*s);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_TRUE(s->InSlowStart());
  // Thirty-two sends fill the window exactly, and CanSend needs the bytes in flight to be below
  // it. Being full also makes the next ack count as window limited, so it adds one datagram:
  // 40,960 + 1280 = 42,240.
  for (int i = 0; i < 32; ++i) tr.Send();
  EXPECT_FALSE(s->CanSend(tr.InFlight()));
  tr.Ack({1});
  EXPECT_EQ(s->GetCongestionWindow(), 42240);
  // Less than half used and more than 3 datagrams free: no growth.
  s->OnPacketAcked(2, 1280, 10000, tr.Now());
  EXPECT_EQ(s->GetCongestionWindow(), 42240);
  EXPECT_TRUE(s->InSlowStart());

  // The last argument of 0 names no maximum, yet growth stops. From one datagram short, the first
  // ack reaches 25,600,000 and the second, just as window limited, adds nothing.
  auto big = newCubicSender(false, 1280, 25'600'000 - 1280, 0);
  big->OnPacketSent(kT0, 25'600'000, 1, 1280, true);
  big->OnPacketAcked(1, 1280, 25'600'000, kT0);
  big->OnPacketAcked(1, 1280, 25'600'000, kT0);
  EXPECT_EQ(big->GetCongestionWindow(), 25'600'000);  // 20,000 datagrams
}

TEST(CongestionCubic, CurveAfterLoss) {
  Cubic c;
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(128000), 89600);
  EXPECT_EQ(c.lastMaxCongestionWindow, 128000);
  // Big acks lift the w + acked/2 cap out of the way, so the curve shows.
  struct Case {
    Duration elapsed;
    ByteCount target;
  } cases[] = {{0, 89626}, {kSecond, 110972}, {4'214'844'000, 128000}, {5'214'844'000, 128512}};
  // timeToOriginPoint counts 1/1024 s, so 4316 is 4.2148 s, the third row, where the curve is back
  // at 128,000. One second later it is 512 bytes higher, 0.4 × 1280. The row with 0 has to come
  // first, since that ack starts the clock for the others.
  for (auto k : cases) {
    c.CongestionWindowAfterAck(100000, 89600, 0, kT0 + k.elapsed);
    EXPECT_EQ(c.timeToOriginPoint, 4316u);
    EXPECT_EQ(c.lastTargetCongestionWindow, k.target) << k.elapsed;
  }
  // A second loss below the old maximum lowers it further.
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  // The first loss stored the window itself. This one stores 0.85 × 100,000, because the window
  // had not climbed back to 128,000.
  EXPECT_EQ(c.lastMaxCongestionWindow, 85000);
}

TEST(CongestionCubic, LossCutsOncePerWindow) {
  for (bool reno : {false, true}) {
    auto s = newCubicSender(reno, 1280, 128000, 0);
    CongestionTrace tr(*s);
    // A hundred sends fill the window, and the loss of packet 1 cuts it to 0.7 × 128,000 = 89,600.
    // Packet 3 was also among those hundred, so its loss belongs to the same cut, and the ack of 4
    // brings no growth during recovery.
    for (int i = 0; i < 100; ++i) tr.Send();
    tr.Ack({2}, {1});
    EXPECT_EQ(s->GetCongestionWindow(), 89600) << reno;
    EXPECT_EQ(s->SlowStartThreshold(), 89600);
    EXPECT_TRUE(s->InRecovery());
    tr.Ack({4}, {3});  // sent before the cut: nothing more
    EXPECT_EQ(s->GetCongestionWindow(), 89600);
  }
}

TEST(CongestionCubic, RenoGrowsOneDatagramPerWindowOfAcks) {
  auto s = newCubicSender(true, 1280, 128000, 0);
  s->OnPacketSent(kT0, 1280, 1, 1280, true);
  s->OnCongestionEvent(1, 1280, 128000);
  ASSERT_EQ(s->GetCongestionWindow(), 89600);
  // Packets from 2 on are sent after the cut, so their acks end recovery and count towards growth.
  // Passing 89,600 bytes in flight keeps the sender window limited. Numbers 2 to 70 make 69 acks,
  // one short of the 70 datagrams in the window.
  for (PacketNumber n = 2; n <= 70; ++n) {
    s->OnPacketSent(kT0, 89600, n, 1280, true);
    s->OnPacketAcked(n, 1280, 89600, kT0);
  }
  EXPECT_EQ(s->GetCongestionWindow(), 89600);  // 69 acks
  s->OnPacketSent(kT0, 89600, 71, 1280, true);
  s->OnPacketAcked(71, 1280, 89600, kT0);
  EXPECT_EQ(s->GetCongestionWindow(), 90880);  // 89,600 ÷ 1280 = 70
}

// The allowed rise over the minimum RTT is an eighth of it, held between 4 and 16 ms, and the
// latest RTT must exceed it, not just reach it: 24 ms against 20 passes, 1 µs more is found.
TEST(CongestionCubic, HyStartThresholds) {
  struct Case {
    Duration minRtt, latest;
    ByteCount packets;
    bool found, exits;
  } cases[] = {
      {20 * kMillisecond, 24 * kMillisecond, 32, false, false},  // 2.5 ms raised to 4 ms
      {20 * kMillisecond, 24 * kMillisecond + 1000, 32, true, true},
      {20 * kMillisecond, 30 * kMillisecond, 15, true, false},  // found, but under 16 packets
      {200 * kMillisecond, 216 * kMillisecond, 32, false, false},  // 25 ms lowered to 16 ms
      {200 * kMillisecond, 216 * kMillisecond + 1000, 16, true, true},
  };
  for (const auto& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(10);
    bool exits = false;
    // The same RTT goes in eight times and the last answer is kept. Finding the rise and leaving
    // slow start are separate: hystartFound can be set at 15 packets while the answer stays false.
    for (int i = 0; i < 8; ++i) exits = h.ShouldExitSlowStart(c.latest, c.minRtt, c.packets);
    EXPECT_EQ(h.hystartFound, c.found) << c.minRtt << " " << c.latest;
    EXPECT_EQ(exits, c.exits) << c.minRtt << " " << c.latest;
    EXPECT_EQ(h.ShouldExitSlowStart(c.latest, c.minRtt, 15), false);  // never below 16 packets
  }
}

TEST(CongestionCubic, HyStartEndsSlowStartOnAConnection) {
  auto s = newCubicSender(false, 1280, 40960, 0);
  CongestionTrace tr(*s);
  // The latest RTT lies 10 ms above the minimum of 20, past the 4 ms allowed, and eight acks
  // supply the samples. The threshold is compared with the window itself, since acks before the
  // exit may have grown it.
  tr.SetRtt(30 * kMillisecond, 30 * kMillisecond, 20 * kMillisecond);
  for (int i = 0; i < 32; ++i) tr.Send();
  for (PacketNumber n = 1; n <= 8; ++n) tr.Ack({n});
  EXPECT_FALSE(s->InSlowStart());
  EXPECT_EQ(s->SlowStartThreshold(), s->GetCongestionWindow());
}

TEST(CongestionCubic, DatagramSizeRescalesTheMinimumWindow) {
  auto s = newCubicSender(false, 1280, 2560, 0);
  s->SetMaxDatagramSize(1400);
  // 2560 was the two-datagram minimum, so it becomes 2 × 1400. A window above the minimum, such as
  // 40,960, is left alone.
  EXPECT_EQ(s->GetCongestionWindow(), 2800);
  EXPECT_EQ(s->pacer().maxDatagramSize(), 1400);
  auto t = newCubicSender(false, 1280, 40960, 0);
  t->SetMaxDatagramSize(1400);
  EXPECT_EQ(t->GetCongestionWindow(), 40960);
}

TEST(CongestionDeathTest, SmallerDatagramStopsTheSender) {
  // The threadsafe style runs the test binary again for each death check, so the child enters this
  // test body from the top.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(newCubicSender(false, 1280, 40960, 0)->SetMaxDatagramSize(1200),
               "congestion BUG: decreased max datagram size from 1280 to 1200");
  EXPECT_DEATH(v1::NewBBRSender(1400, 40960, 0)->SetMaxDatagramSize(1280),
               "congestion BUG: decreased max datagram size from 1400 to 1280");
  EXPECT_DEATH(v2::newBbrSender(1452, 40960, 0, "")->SetMaxDatagramSize(1451),
               "congestion BUG: decreased max datagram size from 1452 to 1451");
}

// --- BBR, first version ---

TEST(CongestionBbrV1, RoundStartsOnNewerLargestAcked) {
  auto s = v1::NewBBRSender(1280, 40960, 12'800'000);
  CongestionTrace tr(*s);
  for (int i = 0; i < 8; ++i) tr.Send();
  struct Step {
    PacketNumber acked;
    int64_t rounds;
    PacketNumber end;
  } steps[] = {{5, 1, 5}, {7, 2, 7}, {6, 2, 7}};
  // A round starts when an ack is newer than the stored end, which then moves to that ack: 7 is
  // beyond 5, but 6 is not beyond 7. Although eight packets are out, the first end is 5 and not 8.
  for (auto st : steps) {
    tr.Advance(kMillisecond);
    tr.Ack({st.acked});
    EXPECT_EQ(s->roundTripCount(), st.rounds) << st.acked;
    EXPECT_EQ(s->currentRoundTripEnd(), st.end) << st.acked;
  }
}

TEST(CongestionBbrV1, TargetWindowIsTheEstimateTimesMinRtt) {
  // Two acked packets grow the window to 500,000 bytes; over a smoothed RTT
  // of 50 ms that is 80,000,000 bit/s.
  auto s = v1::NewBBRSender(1280, 497440, 12'800'000);
  CongestionTrace tr(*s);
  tr.SetRtt(50 * kMillisecond, 50 * kMillisecond, 50 * kMillisecond);
  tr.Send();
  tr.Advance(50 * kMillisecond);
  tr.Ack({1});  // sent before any ack: no sample, no minimum RTT
  EXPECT_EQ(s->minRtt(), 0);
  // This packet leaves after an ack has arrived, so its record can yield a sample and with it the
  // minimum RTT.
  tr.Send();
  tr.Advance(50 * kMillisecond);
  tr.Ack({2});
  EXPECT_EQ(s->minRtt(), 50 * kMillisecond);
  EXPECT_EQ(s->congestionWindow(), 500000);
  EXPECT_EQ(s->BandwidthEstimate(), 80'000'000u);
  // 80,000,000 bit/s is 10,000,000 bytes a second, which over 50 ms makes 500,000 bytes, doubled
  // by the gain. A gain of 0 would give an empty window, so the minimum steps in.
  EXPECT_EQ(s->GetTargetCongestionWindow(2.0), 1'000'000);
  EXPECT_EQ(s->GetTargetCongestionWindow(0.0), s->MinCongestionWindow());
  EXPECT_EQ(s->PacerRate(), 12'500'000);  // 1.25 × the estimate in bytes
}

TEST(CongestionBbrV1, NoRttEstimateMeansUnpacedMinimumTarget) {
  auto s = v1::NewBBRSender(1280, 40960, 12'800'000);
  EXPECT_EQ(s->BandwidthEstimate(), kInfiniteBandwidth);
  // This is 1.25 × (2^61 − 1) with the fraction cut off. It has to be formed in integers: a double
  // would round 2^61 − 1 up and the result would end in 440.
  EXPECT_EQ(s->PacerRate(), 2'882'303'761'517'117'438);
  EXPECT_EQ(s->GetTargetCongestionWindow(2.0), 4 * 1280);
  EXPECT_EQ(s->TimeUntilSend(0), 0);
}

TEST(CongestionBbrV1, ProbeBandwidthNeverStartsDraining) {
  auto s = v1::NewBBRSender(1280, 40960, 12'800'000);
  std::set<int> seen;
  for (int i = 0; i < 3000; ++i) {
    // Each call picks a starting offset anew. Offset 1 is the draining phase and must not come up,
    // and 3000 draws leave practically no chance that one of the other seven goes unseen.
    s->EnterProbeBandwidthMode(kT0);
    seen.insert(s->cycleCurrentOffset());
  }
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(s->mode(), v1::bbrMode::PROBE_BW);
}

TEST(CongestionBbrV1, RecoveryStates) {
  auto s = v1::NewBBRSender(1280, 40960, 12'800'000);
  CongestionTrace tr(*s);
  using R = v1::bbrRecoveryState;
  for (int i = 0; i < 10; ++i) tr.Send();
  tr.Ack({1}, {2});
  EXPECT_EQ(s->recoveryState(), R::CONSERVATION);
  EXPECT_EQ(s->currentRoundTripEnd(), 10);  // the round waits for a packet sent after the loss
  // While recovering, the sender reports this 14,080 rather than its own window, which began at
  // 40,960.
  EXPECT_EQ(s->recoveryWindow(), 10 * 1280 + 1280);
  EXPECT_EQ(s->GetCongestionWindow(), 10 * 1280 + 1280);
  tr.Ack({3});  // no round start: still conserving
  EXPECT_EQ(s->recoveryState(), R::CONSERVATION);
  for (int i = 0; i < 4; ++i) tr.Send();  // 11..14
  // Packet 11 is beyond the round end of 10, so conservation turns into growth. The loss of 12
  // moves the end of recovery to the last number sent, 14. The acked number has to be greater than
  // that, so 15 is the first to end it.
  tr.Ack({11}, {12});                     // round start with a loss: growth, recovery now ends beyond 14
  EXPECT_EQ(s->recoveryState(), R::GROWTH);
  tr.Ack({13});
  EXPECT_EQ(s->recoveryState(), R::GROWTH);
  tr.Ack({14});
  EXPECT_EQ(s->recoveryState(), R::GROWTH);
  tr.Send();  // 15
  tr.Ack({15});
  EXPECT_EQ(s->recoveryState(), R::NOT_IN_RECOVERY);
}

TEST(CongestionBbrV1, DatagramSizeFollowsTheMinimumWindow) {
  auto s = v1::NewBBRSender(1280, 4 * 1280, 12'800'000);
  s->SetMaxDatagramSize(1452);
  // A window at the minimum of four datagrams follows the new size. The maximum scales too:
  // 12,800,000 was 10,000 datagrams of 1280.
  EXPECT_EQ(s->GetCongestionWindow(), 4 * 1452);
  EXPECT_EQ(s->MaxCongestionWindow(), 14'520'000);
}

// --- BBR, second version ---

TEST(CongestionBbrV2, StartsPacedFromTheInitialWindow) {
  auto s = v2::newBbrSender(1280, 32 * 1280, 20000 * 1280, "standard");
  EXPECT_EQ(s->PacingRate(), 9'453'568u);  // 2.885 × 40,960 B over 100 ms
  EXPECT_EQ(s->bandwidthForPacer(), 1'181'696);
  EXPECT_EQ(s->PacerRate(), 1'181'696);
  EXPECT_EQ(s->pacer().budgetAtLastSent(), 12800);
  EXPECT_EQ(s->minCongestionWindow(), 5120);
  // 1733 bytes over 100 ms give 138,640 × 2.885 = 399,976 bit/s, or 49,997 bytes a second. Only
  // the pacer's figure is raised to the floor, not PacingRate.
  auto slow = v2::newBbrSender(1280, 1733, 20000 * 1280, "standard");
  EXPECT_LT(slow->PacingRate(), 400'000u);
  EXPECT_EQ(slow->bandwidthForPacer(), 65536);  // the smallest pacer rate
}

TEST(CongestionBbrV2, ProfilesByExactText) {
  struct Case {
    const char* text;
    double highGain, highCwndGain, cwndGain;
    uint64_t startupRtts;
    bool drainToTarget, overshoot, overestimate;
  } cases[] = {
      {"standard", 2.885, 2.0, 2.0, 3, false, false, false},
      {"aggressive", 3.0, 2.25, 2.5, 4, false, false, false},
      {"conservative", 2.25, 1.75, 1.75, 2, true, true, true},
      {"Aggressive", 2.885, 2.0, 2.0, 3, false, false, false},
      {"CONSERVATIVE", 2.885, 2.0, 2.0, 3, false, false, false},
      {"", 2.885, 2.0, 2.0, 3, false, false, false},
      {"fast", 2.885, 2.0, 2.0, 3, false, false, false},
  };
  // A text that is unknown or differs in case gets the standard gains, yet profile() returns it as
  // given, so the name alone does not show which gains are in force.
  for (const auto& c : cases) {
    auto s = v2::newBbrSender(1280, 40960, 25'600'000, c.text);
    EXPECT_EQ(s->profile(), c.text);
    EXPECT_EQ(s->highGain(), c.highGain) << c.text;
    EXPECT_EQ(s->highCwndGain(), c.highCwndGain) << c.text;
    EXPECT_EQ(s->drainGain(), 1.0 / c.highGain) << c.text;
    EXPECT_EQ(s->congestionWindowGainConstant(), c.cwndGain) << c.text;
    EXPECT_EQ(s->numStartupRtts(), c.startupRtts) << c.text;
    EXPECT_EQ(s->drainToTarget(), c.drainToTarget) << c.text;
    EXPECT_EQ(s->detectOvershooting(), c.overshoot) << c.text;
    EXPECT_EQ(s->sampler().overestimateAvoidance, c.overestimate) << c.text;
    EXPECT_EQ(s->sampler().maxAckHeightTracker.ackAggregationBandwidthThreshold, c.overestimate ? 2.0 : 1.0);
  }
}

TEST(CongestionBbrV2, StartupLossExitNeedsEightEvents) {
  for (int events : {7, 8}) {
    auto s = v2::newBbrSender(1280, 40960, 25'600'000, "standard");
    CongestionTrace tr(*s);
    tr.SetRtt(50 * kMillisecond, 50 * kMillisecond, 50 * kMillisecond);
    for (int i = 0; i < 32; ++i) tr.Send();  // a full window: not application-limited
    tr.Advance(50 * kMillisecond);
    tr.Ack({1});  // sent before any ack: no sample
    tr.Send();    // 33
    for (int i = 0; i < 8; ++i) tr.Send(375);  // 34..41, lost below: 3,000 bytes
    tr.Advance(50 * kMillisecond);
    tr.Ack({33});  // a round starts with the first bandwidth sample
    ASSERT_GT(s->maxBandwidth().GetBest(), 0u);
    // Each loss is its own event. Seven of them already lose 2625 bytes, more than 2 % of 40,960
    // (819), so the volume is enough in both runs and the count decides.
    for (int i = 0; i < events; ++i) tr.Ack({}, {PacketNumber(34 + i)});
    ASSERT_EQ(s->numLossEventsInRound(), uint64_t(events));
    // Packet 42 is newer than everything sent before, so its ack starts a new round, in which
    // startup is judged and the loss counter cleared. One round without growth is short of the
    // standard three, so with seven events the sender stays in STARTUP.
    tr.Send();  // 42, sent with 40,960 bytes in flight
    tr.Advance(50 * kMillisecond);
    tr.Ack({42});  // the next round: same bandwidth, one round without growth
    EXPECT_EQ(s->isAtFullBandwidth(), events == 8) << events;  // 3,000 > 2 % of 40,960
    EXPECT_EQ(s->mode() != v2::bbrMode::STARTUP, events == 8) << events;
    EXPECT_EQ(s->numLossEventsInRound(), 0u);
  }
}

TEST(CongestionBbrV2, StartupLossExitAgainstBytesInFlight) {
  for (ByteCount inFlight : {100'000, 150'000}) {
    auto s = v2::newBbrSender(1280, 40960, 25'600'000, "standard");
    CongestionTrace tr(*s);
    tr.SetRtt(50 * kMillisecond, 50 * kMillisecond, 50 * kMillisecond);
    for (int i = 0; i < 32; ++i) tr.Send();
    tr.Advance(50 * kMillisecond);
    tr.Ack({1});
    tr.Send();
    for (int i = 0; i < 8; ++i) tr.Send(375);
    tr.Advance(50 * kMillisecond);
    tr.Ack({33});
    for (int i = 0; i < 8; ++i) tr.Ack({}, {PacketNumber(34 + i)});
    // Calling the check directly with a made-up send state lets the test choose the bytes in
    // flight. Eight losses make 3000 bytes: above 2 % of 100,000, but only equal to 2 % of
    // 150,000, which is not enough.
    v2::SendTimeState last{true, false, 0, 0, 0, inFlight};
    s->checkIfFullBandwidthReached(last);  // no growth over the last round
    EXPECT_EQ(s->isAtFullBandwidth(), inFlight == 100'000) << inFlight;  // 3,000 against 2,000 and 3,000
  }
}

TEST(CongestionBbrV2, NoRecoveryBeforeFullBandwidth) {
  auto s = v2::newBbrSender(1280, 40960, 25'600'000, "standard");
  CongestionTrace tr(*s);
  for (int i = 0; i < 20; ++i) tr.Send();
  tr.Advance(30 * kMillisecond);
  // The first version enters CONSERVATION on its first loss. Here both events carry a loss and
  // startup still goes on, because recovery waits until full bandwidth has been found.
  tr.Ack({1, 3}, {2});
  tr.Ack({5}, {4});
  EXPECT_EQ(s->recoveryState(), v2::bbrRecoveryState::NOT_IN_RECOVERY);
  EXPECT_EQ(s->mode(), v2::bbrMode::STARTUP);
}

TEST(CongestionBbrV2, ProbeBandwidthNeverStartsDraining) {
  auto s = v2::newBbrSender(1280, 40960, 25'600'000, "");
  std::set<int> seen;
  for (int i = 0; i < 3000; ++i) {
    s->enterProbeBandwidthMode(kT0);
    seen.insert(s->cycleCurrentOffset());
  }
  EXPECT_EQ(seen, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(CongestionBbrV2, SamplerForgetsOldRecordsAfterEachEvent) {
  auto s = v2::newBbrSender(1280, 40960, 25'600'000, "");
  CongestionTrace tr(*s);
  for (int i = 0; i < 100; ++i) tr.Send();
  tr.Ack({100});
  // An ack of 100 keeps records from 100 − 2 on, though 1 to 97 were neither acked nor lost. An
  // event with losses alone, like that of 57 below, drops everything up to and including the lost
  // number.
  EXPECT_EQ(s->sampler().connectionStateMap.FirstPacket(), 98);
  auto t = v2::newBbrSender(1280, 40960, 25'600'000, "");
  CongestionTrace tl(*t);
  for (int i = 0; i < 60; ++i) tl.Send();
  tl.Ack({}, {57});
  EXPECT_EQ(t->sampler().connectionStateMap.FirstPacket(), 58);
}

TEST(CongestionBbrV2, DatagramSizeRescalesWindows) {
  auto s = v2::newBbrSender(1280, 40960, 25'600'000, "");
  // The window still stands at its initial 32 datagrams and is rescaled with them: 32 × 1452 =
  // 46,464. The minimum of 4 and the maximum of 20,000 datagrams follow as well.
  s->SetMaxDatagramSize(1452);
  EXPECT_EQ(s->initialCongestionWindow(), 46464);
  EXPECT_EQ(s->GetCongestionWindow(), 46464);
  EXPECT_EQ(s->minCongestionWindow(), 5808);
  EXPECT_EQ(s->maxCongestionWindow(), 29'040'000);
  EXPECT_EQ(s->pacer().maxDatagramSize(), 1452);
}

// --- sampler and queues ---

TEST(CongestionQueue, EmplaceWithGapsAndRemoveUpTo) {
  PacketNumberIndexedQueue<int> q;
  EXPECT_FALSE(q.Emplace(-1, 0));
  EXPECT_TRUE(q.Emplace(10, 100));
  // Jumping from 10 to 13 adds empty slots for 11 and 12, so Len is 4 with 2 entries present.
  // Lookups give null for gaps and for numbers out of range alike.
  EXPECT_TRUE(q.Emplace(13, 130));
  EXPECT_EQ(q.Len(), 4u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(*q.getEntryWraper(10), 100);
  EXPECT_EQ(q.getEntryWraper(11), nullptr);
  EXPECT_EQ(q.getEntryWraper(12), nullptr);
  EXPECT_EQ(q.getEntryWraper(14), nullptr);
  EXPECT_EQ(q.getEntryWraper(9), nullptr);
  // Numbers must rise, so 12 is refused after 13 even though its slot is empty.
  EXPECT_FALSE(q.Emplace(12, 120));
  q.RemoveUpTo(12);  // 10, 11 and then the absent 12
  EXPECT_EQ(q.FirstPacket(), 13);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  q.RemoveUpTo(14);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_TRUE(q.Emplace(5, 50));  // an empty queue takes any number
}

TEST(CongestionQueue, RingGrowsByDoublingInOrder) {
  RingBuffer<int> r(256);
  for (int i = 0; i < 10; ++i) r.PushBack(-1);
  for (int i = 0; i < 10; ++i) r.PopFront();  // the head sits mid-ring
  // With the head moved by ten, the values 246 to 255 wrap to the front of the storage. Growing
  // must unroll them, since a plain copy of the storage would break the order that At() checks
  // below.
  for (int i = 0; i < 256; ++i) r.PushBack(i);
  EXPECT_EQ(r.Len(), 256u);
  EXPECT_EQ(r.Capacity(), 256u);
  r.PushBack(256);
  EXPECT_EQ(r.Capacity(), 512u);
  EXPECT_EQ(r.Len(), 257u);
  for (int i = 0; i < 257; ++i) ASSERT_EQ(r.At(size_t(i)), i);
  EXPECT_EQ(r.Back(), 256);
}

TEST(CongestionSampler, A0CandidateBelowTheSendTimeTotal) {
  v2::bandwidthSampler s(10);
  for (ByteCount total : {100, 200, 300}) s.a0Candidates.PushBack({kT0 + total, total});
  v2::ackPoint a0;
  // The last candidate below the given total is chosen, 200 for 250, and older ones are dropped.
  // The chosen one stays queued, so a later call can still use it.
  ASSERT_TRUE(s.chooseA0Point(250, &a0));
  EXPECT_EQ(a0.totalBytesAcked, 200);
  EXPECT_EQ(s.a0Candidates.Len(), 2u);  // the 100 candidate is gone
  ASSERT_TRUE(s.chooseA0Point(1000, &a0));
  EXPECT_EQ(a0.totalBytesAcked, 300);
  EXPECT_EQ(s.a0Candidates.Len(), 1u);
}

TEST(CongestionSampler, AggregationBeyondTheBandwidth) {
  v2::MaxAckHeightTracker t(10);
  EXPECT_EQ(t.Update(80'000'000, false, 1, kT0, 1000), 0);  // the first epoch begins
  // Set by hand, the epoch total already exceeds the 200,000 bytes the bandwidth explains, so the
  // epoch goes on: 210,000 + 40,000 − 200,000 = 50,000 extra.
  t.aggregationEpochBytes = 210000;
  // 20 ms at 80 Mbit/s explains 200,000 bytes.
  EXPECT_EQ(t.Update(80'000'000, false, 1, kT0 + 20 * kMillisecond, 40000), 50000);
  EXPECT_EQ(t.Get(), 50000);
  v2::MaxAckHeightTracker same(10);
  same.Update(80'000'000, false, 1, kT0, 1000);
  EXPECT_EQ(same.Update(80'000'000, false, 1, kT0, 500), 1500);  // same instant: all of it
  v2::MaxAckHeightTracker slow(10);
  slow.Update(80'000'000, false, 1, kT0, 1000);
  // This epoch held just 1000 bytes against 200,000 expected, so nothing has piled up and the ack
  // opens a fresh epoch with its own 40,000.
  EXPECT_EQ(slow.Update(80'000'000, false, 1, kT0 + 20 * kMillisecond, 40000), 0);  // a new epoch
  EXPECT_EQ(slow.aggregationEpochBytes, 40000);
}

TEST(CongestionSampler, EventSendStateAndEmptySamples) {
  v2::bandwidthSampler s(10);
  for (PacketNumber n = 1; n <= 5; ++n) s.OnPacketSent(kT0 + n, n, 1000, n * 1000, true);
  v2::packetSample first = s.onPacketAcknowledged(kT0 + kMillisecond, 1);
  EXPECT_FALSE(first.stateAtSend.isValid);  // sent before any ack
  EXPECT_EQ(first.bandwidth, 0u);
  AckedPacketInfo acked[] = {{2, 1000, 0}};
  LostPacketInfo lost[] = {{4, 1000}};
  // The event acks 2 and loses 4, and the reported state is that of the higher number. Its bytes
  // in flight are the 4000 passed at sending plus its own 1000.
  auto e = s.OnCongestionEvent(kT0 + 2 * kMillisecond, acked, lost, 0, kInfiniteBandwidth, 1);
  EXPECT_TRUE(e.lastPacketSendState.isValid);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 4000);  // the lost packet's, numbered above
  EXPECT_EQ(e.lastPacketSendState.bytesInFlight, 5000);
  EXPECT_EQ(s.totalBytesLost, 1000);
}

// --- Brutal ---

TEST(CongestionBrutal, RefusesATargetWithoutRate) {
  for (int64_t bps : {0, -1, -12'500'000}) EXPECT_FALSE(NewBrutalSender(bps).ok()) << bps;
  EXPECT_TRUE(NewBrutalSender(1).ok());
}

TEST(CongestionBrutal, WindowAndRateFollowTheAckRate) {
  struct Case {
    size_t acked, lost;
    double ackRate;
    int64_t pacer;
    ByteCount window;
  } cases[] = {
      {0, 0, 1.0, 12'500'000, 937'500},
      {40, 5, 1.0, 12'500'000, 937'500},  // under 50 packets: not measured
      {90, 30, 0.8, 15'625'000, 1'171'875},  // 0.75 raised to 0.8
      {95, 5, 0.95, 13'157'894, 986'842},
  };
  // Rate and window are divided by the ack rate to make up for losses. With a smoothed RTT of 50
  // ms the base window is 12,500,000 × 0.05 × 1.5 = 937,500; at 0.95 it becomes 986,842, fraction
  // cut.
  for (const auto& c : cases) {
    auto s = *NewBrutalSender(12'500'000);
    RttStats rtt{40 * kMillisecond, 50 * kMillisecond, 40 * kMillisecond};
    s->SetRTTStatsProvider(&rtt);
    std::vector<AckedPacketInfo> acked(c.acked, AckedPacketInfo{1, 1200, 0});
    std::vector<LostPacketInfo> lost(c.lost, LostPacketInfo{2, 1200});
    if (c.acked + c.lost) s->OnCongestionEventEx(0, kT0, acked, lost);
    EXPECT_DOUBLE_EQ(s->ackRate(), c.ackRate) << c.acked << "/" << c.lost;
    EXPECT_EQ(s->PacerRate(), c.pacer) << c.acked << "/" << c.lost;
    EXPECT_EQ(s->GetCongestionWindow(), c.window) << c.acked << "/" << c.lost;
  }
}

TEST(CongestionBrutal, SlotsCountTheLastFiveSeconds) {
  auto s = *NewBrutalSender(12'500'000);
  std::vector<AckedPacketInfo> hundredAcked(100, AckedPacketInfo{1, 1200, 0});
  std::vector<LostPacketInfo> hundredLost(100, LostPacketInfo{2, 1200});
  s->OnCongestionEventEx(0, 1001 * kSecond, hundredAcked, {});
  // The slot is the second modulo 5, so 1002 uses slot 2. With 100 acked and 100 lost, the
  // measured 0.5 is raised to 0.8.
  s->OnCongestionEventEx(0, 1002 * kSecond + 5, {}, hundredLost);
  EXPECT_DOUBLE_EQ(s->ackRate(), 0.8);
  std::vector<AckedPacketInfo> one(1, AckedPacketInfo{3, 1200, 0});
  // 1007 also maps to slot 2 and must clear it before counting, or the 100 losses of 1002 would
  // carry over into the new second.
  s->OnCongestionEventEx(0, 1007 * kSecond, one, {});
  const auto& slot = s->slots()[2];
  EXPECT_EQ(slot.Timestamp, 1007);  // restarted for 1007
  EXPECT_EQ(slot.AckCount, 1u);
  EXPECT_EQ(slot.LossCount, 0u);
  EXPECT_DOUBLE_EQ(s->ackRate(), 1.0);  // 1001 no longer counts
}

TEST(CongestionBrutal, WithoutRtt) {
  auto s = *NewBrutalSender(1'000'000);
  RttStats rtt;
  s->SetRTTStatsProvider(&rtt);
  // Without an RTT the window cannot be derived from the rate, so a fixed 10,240 bytes lets the
  // first packets out.
  EXPECT_EQ(s->GetCongestionWindow(), 10240);
  EXPECT_TRUE(s->CanSend(10239));
  EXPECT_FALSE(s->CanSend(10240));
  EXPECT_EQ(s->pacer().Budget(kT0), 12520);
  EXPECT_TRUE(s->HasPacingBudget(kT0));
  s->SetMaxDatagramSize(1200);  // any size, also a smaller one
  EXPECT_EQ(s->pacer().maxDatagramSize(), 1200);
}

// --- names ---

TEST(CongestionNames, PickTheSender) {
  // Names match exactly, including case, and an unknown one yields null rather than a default
  // sender, so the caller has to check.
  for (const char* other : {"BBR", "Cubic", "NEW_RENO", "", "reno", "bbr2", "brutal"})
    EXPECT_EQ(NewCongestionController(other, 1280, 32, ""), nullptr) << other;

  // The 100 has no effect here, as cubic starts at 32 datagrams. For the second BBR version below,
  // 10 does give 10 × 1280 = 12,800.
  auto cubic = NewCongestionController("cubic", 1280, 100, "");
  ASSERT_NE(dynamic_cast<CubicSender*>(cubic.get()), nullptr);
  EXPECT_EQ(cubic->GetCongestionWindow(), 32 * 1280);
  auto reno = NewCongestionController("new_reno", 1400, 0, "");
  // Cubic and Reno share one class, so the cast alone does not show which was built.
  ASSERT_NE(dynamic_cast<CubicSender*>(reno.get()), nullptr);
  EXPECT_EQ(reno->GetCongestionWindow(), 32 * 1400);
  // A Reno loss is the double-precision 0.7 cut: 44,800 × 0.7 is just
  // under 31,360.
  reno->OnPacketSent(kT0, 1400, 1, 1400, true);
  reno->OnCongestionEvent(1, 1400, 1400);
  EXPECT_EQ(reno->GetCongestionWindow(), 31359);

  auto v1 = NewCongestionController("bbr_yuld_v1", 1400, 0, "");
  ASSERT_NE(dynamic_cast<v1::bbrSender*>(v1.get()), nullptr);
  EXPECT_EQ(v1->GetCongestionWindow(), 40960);  // 32 × 1280 whatever the packet size

  for (const char* name : {"bbr", "bbr_yuld_v2"}) {
    auto bbr = NewCongestionController(name, 1280, 10, "aggressive");
    auto* b = dynamic_cast<v2::bbrSender*>(bbr.get());
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->GetCongestionWindow(), 12800);
    EXPECT_EQ(b->maxCongestionWindow(), 25'600'000);
    EXPECT_EQ(b->profile(), "aggressive");
  }
}

}  // namespace
}  // namespace krav::transport::quic::congestion
