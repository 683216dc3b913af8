// The congestion senders on one synthetic trace — a 10 µs tick, 1452-byte
// packets sent while window and pacer allow, acked one ~20 ms round trip
// later (at most two per ack), one in a hundred lost — beside ngtcp2's own
// CUBIC fed the same trace through its callbacks. Items are packet events
// (a send, an ack or a loss of one packet); the time per item is the
// sender's cost per packet event. Memory taken after the warm-up shows as
// alloc_bytes (0 expected).
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/controllers.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#if KRAV_BENCH_NGTCP2_CC
extern "C" {
#include "ngtcp2_cc.h"
#include "ngtcp2_log.h"
}
#endif

namespace {

namespace cc = krav::transport::quic::congestion;

constexpr cc::ByteCount kPacket = 1452;
constexpr cc::Duration kGap = 10'000;          // ns between packets
constexpr cc::Duration kRtt = 20'000'000;      // ns
constexpr int64_t kRttPackets = kRtt / kGap;   // packets in flight
constexpr int64_t kLossEvery = 100;
constexpr cc::Time kNever = INT64_MAX;

size_t Allocated() { return mallinfo2().uordblks; }

// The trace's state for one sender: the packets in flight (a ring of
// numbers and send times), the clock, the events handled.
struct Trace {
  static constexpr size_t kRing = 1 << 16;
  std::vector<std::pair<int64_t, cc::Time>> ring = std::vector<std::pair<int64_t, cc::Time>>(kRing);
  size_t head = 0, tail = 0;
  int64_t next = 1;  // next packet number
  cc::Time now = 1'000'000'000;
  cc::ByteCount inFlight = 0;
  int64_t events = 0;
  std::array<cc::AckedPacketInfo, 2> acked{};
  std::array<cc::LostPacketInfo, 2> lost{};
  // A round trip that wanders by up to 1 ms, so the minimum is renewed now and then.
  cc::Duration Rtt(int64_t n) const { return kRtt + (n * 7919 % 1000) * 1000; }
};

// One step: the acks now due (at most two packets, one in a hundred lost
// instead), then a packet when window and pacer allow; a blocked sender's
// clock jumps to its next ack or pacer time, so every step has events.
template <class Sender>
void Step(Sender& s, Trace& t) {
  size_t na = 0, nl = 0;
  cc::ByteCount prior = t.inFlight;
  while (na + nl < 2 && t.head != t.tail) {
    auto [p, sent] = t.ring[t.head];
    if (sent + t.Rtt(p) > t.now) break;
    t.head = (t.head + 1) % Trace::kRing;
    if (p % kLossEvery == 0)
      t.lost[nl++] = {p, kPacket};
    else
      t.acked[na++] = {p, kPacket, 0};
    t.inFlight -= kPacket;
  }
  if (na + nl > 0) {
    s.Ack(prior, t.now, std::span(t.acked.data(), na), std::span(t.lost.data(), nl));
    t.events += int64_t(na + nl);
  }
  cc::Time next = kNever;
  if (s.CanSend(t.inFlight, t.now, &next) && (t.tail + 1) % Trace::kRing != t.head) {
    int64_t n = t.next++;
    t.inFlight += kPacket;
    s.Sent(t.now, t.inFlight, n);
    t.ring[t.tail] = {n, t.now};
    t.tail = (t.tail + 1) % Trace::kRing;
    t.events++;
    t.now += kGap;
    return;
  }
  if (na + nl > 0) return;  // more acks may be due at this instant
  if (t.head != t.tail) next = std::min(next, t.ring[t.head].second + t.Rtt(t.ring[t.head].first));
  t.now = std::max(t.now + 1, next == kNever ? t.now + kGap : next);
}

// Our senders, in the QUIC layer's order.
struct Ours {
  cc::SendAlgorithm& s;
  cc::RttStats& rtt;
  bool CanSend(cc::ByteCount inFlight, cc::Time now, cc::Time* next) {
    if (!s.CanSend(inFlight)) return false;
    cc::Time at = s.TimeUntilSend(inFlight);
    if (at <= now || s.HasPacingBudget(now)) return true;
    *next = at;
    return false;
  }
  void Sent(cc::Time now, cc::ByteCount inFlight, int64_t n) { s.OnPacketSent(now, inFlight, n, kPacket, true); }
  void Ack(cc::ByteCount prior, cc::Time now, std::span<const cc::AckedPacketInfo> acked,
           std::span<const cc::LostPacketInfo> lost) {
    if (!acked.empty()) {
      rtt.latestRtt = kRtt + (acked.back().packetNumber * 7919 % 1000) * 1000;
      rtt.minRtt = std::min(rtt.minRtt, rtt.latestRtt);
      rtt.smoothedRtt = (7 * rtt.smoothedRtt + rtt.latestRtt) / 8;
      s.MaybeExitSlowStart();
    }
    for (const auto& l : lost) s.OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
    for (const auto& a : acked) s.OnPacketAcked(a.packetNumber, a.bytesAcked, prior, now);
    s.OnCongestionEventEx(prior, now, acked, lost);
  }
};

void RunSender(benchmark::State& state, std::unique_ptr<cc::SendAlgorithm> s) {
  cc::RttStats rtt{kRtt, kRtt, kRtt};
  s->SetRTTStatsProvider(&rtt);
  s->SetMaxDatagramSize(kPacket);
  Ours o{*s, rtt};
  Trace t;
  for (int i = 0; i < 400'000; ++i) Step(o, t);  // warm-up: rings at their size
  size_t before = Allocated();
  int64_t events = t.events;
  for (auto _ : state) Step(o, t);
  state.counters["alloc_bytes"] = double(Allocated() - before);
  state.counters["cwnd"] = double(s->GetCongestionWindow());
  state.SetItemsProcessed(t.events - events);
}

void BM_CongestionCubic(benchmark::State& state) { RunSender(state, cc::NewCongestionController("cubic", 1280, 0, "")); }
void BM_CongestionNewReno(benchmark::State& state) {
  RunSender(state, cc::NewCongestionController("new_reno", 1280, 0, ""));
}
void BM_CongestionBbrV1(benchmark::State& state) {
  RunSender(state, cc::NewCongestionController("bbr_yuld_v1", 1280, 0, ""));
}
void BM_CongestionBbrV2(benchmark::State& state) {
  RunSender(state, cc::NewCongestionController("bbr", 1280, 0, "standard"));
}
void BM_CongestionBbrV2Conservative(benchmark::State& state) {
  RunSender(state, cc::NewCongestionController("bbr", 1280, 0, "conservative"));
}
void BM_CongestionBrutal(benchmark::State& state) { RunSender(state, std::move(*cc::NewBrutalSender(12'500'000))); }
BENCHMARK(BM_CongestionCubic);
BENCHMARK(BM_CongestionNewReno);
BENCHMARK(BM_CongestionBbrV1);
BENCHMARK(BM_CongestionBbrV2);
BENCHMARK(BM_CongestionBbrV2Conservative);
BENCHMARK(BM_CongestionBrutal);

#if KRAV_BENCH_NGTCP2_CC
// ngtcp2's CUBIC as its connection drives it: each sent packet; per ack a
// new RTT sample, each acked packet, one congestion event for its losses,
// then the ack.
struct Ngtcp2 {
  ngtcp2_cc& c;
  ngtcp2_conn_stat& cs;
  bool CanSend(cc::ByteCount inFlight, cc::Time, cc::Time*) { return uint64_t(inFlight) < cs.cwnd; }
  void Sent(cc::Time now, cc::ByteCount inFlight, int64_t n) {
    ngtcp2_cc_pkt pkt{};
    pkt.pkt_num = n;
    pkt.pktlen = kPacket;
    pkt.pktns_id = NGTCP2_PKTNS_ID_APPLICATION;
    pkt.sent_ts = uint64_t(now);
    pkt.tx_in_flight = uint64_t(inFlight);
    cs.bytes_in_flight = uint64_t(inFlight);
    if (c.on_pkt_sent) c.on_pkt_sent(&c, &cs, &pkt);
  }
  void Ack(cc::ByteCount prior, cc::Time now, std::span<const cc::AckedPacketInfo> acked,
           std::span<const cc::LostPacketInfo> lost) {
    ngtcp2_cc_ack ack{};
    ack.prior_bytes_in_flight = uint64_t(prior);
    ack.rtt = UINT64_MAX;
    if (!acked.empty()) {
      cs.latest_rtt = uint64_t(kRtt + (acked.back().packetNumber * 7919 % 1000) * 1000);
      cs.min_rtt = std::min(cs.min_rtt, cs.latest_rtt);
      cs.smoothed_rtt = (7 * cs.smoothed_rtt + cs.latest_rtt) / 8;
      ack.rtt = cs.latest_rtt;
      ack.largest_acked_sent_ts = uint64_t(now) - cs.latest_rtt;
      if (c.new_rtt_sample) c.new_rtt_sample(&c, &cs, uint64_t(now));
    }
    cs.bytes_in_flight = uint64_t(prior);
    for (const auto& a : acked) {
      ngtcp2_cc_pkt p{};
      p.pkt_num = a.packetNumber;
      p.pktlen = kPacket;
      p.pktns_id = NGTCP2_PKTNS_ID_APPLICATION;
      p.sent_ts = uint64_t(now - kRtt);
      cs.bytes_in_flight -= kPacket;
      ack.bytes_delivered += kPacket;
      c.on_pkt_acked(&c, &cs, &p, uint64_t(now));
    }
    if (!lost.empty()) {
      cs.bytes_in_flight -= kPacket * lost.size();
      ack.bytes_lost += kPacket * lost.size();
      c.congestion_event(&c, &cs, uint64_t(now - kRtt), uint64_t(now));
    }
    c.on_ack_recv(&c, &cs, &ack, uint64_t(now));
  }
};

void BM_CongestionNgtcp2Cubic(benchmark::State& state) {
  ngtcp2_log log;
  ngtcp2_log_init(&log, nullptr, nullptr, 0, nullptr);
  ngtcp2_cc c{};
  const ngtcp2_mem* mem = ngtcp2_mem_default();
  if (ngtcp2_cc_cubic_cc_init(&c, &log, mem) != 0) {
    state.SkipWithError("ngtcp2_cc_cubic_cc_init");
    return;
  }
  ngtcp2_conn_stat cs{};
  cs.max_tx_udp_payload_size = kPacket;
  cs.cwnd = 10 * kPacket;
  cs.ssthresh = UINT64_MAX;
  cs.latest_rtt = cs.min_rtt = cs.smoothed_rtt = kRtt;
  cs.congestion_recovery_start_ts = UINT64_MAX;
  Trace t;
  c.reset(&c, &cs, uint64_t(t.now));
  Ngtcp2 o{c, cs};
  for (int i = 0; i < 400'000; ++i) Step(o, t);
  size_t before = Allocated();
  int64_t events = t.events;
  for (auto _ : state) Step(o, t);
  state.counters["alloc_bytes"] = double(Allocated() - before);
  state.counters["cwnd"] = double(cs.cwnd);
  state.SetItemsProcessed(t.events - events);
  ngtcp2_cc_cubic_cc_free(&c, mem);
}
BENCHMARK(BM_CongestionNgtcp2Cubic);
#endif

}  // namespace
