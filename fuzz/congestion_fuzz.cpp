// The congestion senders under random event sequences that keep the QUIC
// layer's order (rising packet numbers with gaps, rising times, losses
// older than acks, rising datagram sizes): none stops, divides by zero or
// leaves its window bounds, and the pacer always has a rate and a time.
#include "fuzz_check.hpp"
#include "testing/congestion_trace.hpp"
#include "transport/quic/congestion/bbr_v1.hpp"
#include "transport/quic/congestion/bbr_v2.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/controllers.hpp"
#include "transport/quic/congestion/cubic.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace congestion_fuzz {

namespace cc = krav::transport::quic::congestion;

namespace {

// Reads the input front to back. Past the end Byte gives 0 and moves nothing, so an operation cut
// short still finishes on zeros: a last byte of 0x00 skips one number and sends one 1-byte packet.
struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t U16() { return uint32_t(Byte()) << 8 | Byte(); }
};

// The kind must be the one the sender was built with, since it picks the bounds and the cast.
// Floors use the first datagram size and ceilings the current one, which only grows for kinds 0 to
// 3: for kind 0 with 1200 grown to 1452, the window must lie in 2400..29,040,000.
void CheckWindow(cc::SendAlgorithm& s, int kind, cc::ByteCount firstSize, cc::ByteCount size, int64_t bps,
                 const cc::RttStats& rtt) {
  cc::ByteCount w = s.GetCongestionWindow();
  switch (kind) {
    case 0:
    case 1:
      FUZZ_CHECK(w >= 2 * firstSize);
      FUZZ_CHECK(w <= 20000 * size);
      break;
    case 2:
      FUZZ_CHECK(w >= 4 * firstSize);
      FUZZ_CHECK(w <= 10000 * size);
      break;
    case 3: {
      // An unchecked downcast: it holds only because kind 3 is built as "bbr".
      auto& b = static_cast<cc::v2::bbrSender&>(s);
      FUZZ_CHECK(w >= b.minCongestionWindow());
      FUZZ_CHECK(w <= b.maxCongestionWindow());
      break;
    }
    default: {
      // Brutal: rate × RTT, at most 1.5 ÷ 0.8 of it; a tiny rate over a
      // tiny RTT may round to nothing.
      cc::Duration r = std::max(rtt.latestRtt, rtt.smoothedRtt);
      FUZZ_CHECK(w >= 0);
      // With bps 1,000,001 and r at 100 ms, the window may reach 187,501 bytes. The + 1 leaves
      // room for rounding. With no RTT yet there is nothing to multiply, so the window must be
      // exactly 10240.
      FUZZ_CHECK(r > 0 ? double(w) <= 1.5 * double(r) / 1e9 * double(bps) / 0.8 + 1 : w == 10240);
      break;
    }
  }
}

}  // namespace

// The first byte picks the sender and the second a datagram size of 1200..1455; some kinds take
// more bytes for their setup. The rest is a list of operations, with the bounds checked after each
// one.
int TestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int kind = in.Byte() % 5;
  const char* profiles[] = {"standard", "aggressive", "conservative"};
  cc::ByteCount datagram = 1200 + in.Byte();
  const cc::ByteCount firstDatagram = datagram;
  std::unique_ptr<cc::SendAlgorithm> sender;
  int64_t bps = 0;
  switch (kind) {
    case 0: sender = cc::NewCongestionController("cubic", datagram, 0, ""); break;
    case 1: sender = cc::NewCongestionController("new_reno", datagram, 0, ""); break;
    case 2: sender = cc::NewCongestionController("bbr_yuld_v1", datagram, 8 + in.Byte() % 64, ""); break;
    case 3: sender = cc::NewCongestionController("bbr", datagram, 8 + in.Byte() % 64, profiles[in.Byte() % 3]); break;
    default: {
      // The 1 keeps the rate above zero when the input gives 0 or has run out.
      bps = 1 + int64_t(in.U16()) * 1000;
      auto b = cc::NewBrutalSender(bps);
      FUZZ_CHECK(b.ok());
      sender = std::move(*b);
      datagram = 1252;
      break;
    }
  }
  FUZZ_CHECK(sender);
  krav::testsupport::CongestionTrace tr(*sender);
  // Retransmittable packets not yet acked or lost, oldest in front. The others are never put here,
  // so no ack or loss names them.
  std::deque<cc::PacketNumber> outstanding;
  int ops = 0;
  while (!in.Empty() && ops++ < 4096) {
    uint8_t op = in.Byte();
    // The remainder picks the operation and the top bit of the same byte a variant: 0x07 and 0x85
    // are both bursts, but in the second only every other packet is retransmittable.
    switch (op % 7) {
      case 0: {  // a burst of packets, now and then a skipped number
        int count = 1 + in.Byte() % 16;
        for (int i = 0; i < count; ++i) {
          if (in.Byte() % 8 == 0) tr.Skip();
          bool retransmittable = (op & 0x80) == 0 || i % 2 == 0;
          cc::ByteCount bytes = 1 + (cc::ByteCount(in.U16()) % datagram);
          cc::PacketNumber n = tr.Send(bytes, retransmittable);
          if (retransmittable) outstanding.push_back(n);
        }
        break;
      }
      case 1:
        tr.Advance(cc::Duration(in.U16()) * 2000);  // up to ~131 ms
        if (op & 0x80) tr.Advance(cc::Duration(in.Byte()) * cc::kSecond / 8);  // long pauses cross minRtt expiry
        break;
      case 2: {
        cc::Duration min = cc::Duration(in.U16()) * 1000;
        cc::Duration latest = min + cc::Duration(in.U16()) * 1000;
        // A smoothed RTT of 0 beside a set latest one makes the Brutal check fall back on the
        // latest.
        cc::Duration smoothed = (op & 0x80) ? 0 : min + (latest - min) / 2;
        tr.SetRtt(latest, smoothed, min);
        break;
      }
      case 3: {  // an ack: the oldest few lost, the next few acked, some left over
        size_t lost = in.Byte() % 4, acked = in.Byte() % 16;
        std::vector<cc::PacketNumber> lostList, ackedList;
        // Losses leave the queue before acks are picked, which keeps every lost number below the
        // acked ones.
        for (size_t i = 0; i < lost && !outstanding.empty(); ++i) {
          lostList.push_back(outstanding.front());
          outstanding.pop_front();
        }
        std::deque<cc::PacketNumber> kept;
        for (size_t i = 0; i < acked && !outstanding.empty(); ++i) {
          if (in.Byte() % 5 == 0)
            kept.push_back(outstanding.front());
          else
            ackedList.push_back(outstanding.front());
          outstanding.pop_front();
        }
        // Going from the back restores rising order: with 5 and 7 kept, 7 goes in front first,
        // then 5. Kept packets may be lost or acked later.
        while (!kept.empty()) {
          outstanding.push_front(kept.back());
          kept.pop_back();
        }
        tr.Ack(ackedList, lostList, (op & 0x80) == 0);
        break;
      }
      case 4: {  // the loss timer
        std::vector<cc::PacketNumber> lostList;
        for (size_t i = 1 + in.Byte() % 4; i > 0 && !outstanding.empty(); --i) {
          lostList.push_back(outstanding.front());
          outstanding.pop_front();
        }
        tr.Ack({}, lostList);
        break;
      }
      case 5:
        if (datagram < 65527) {
          // The size never shrinks, and a step of 0 hands the sender the same size again.
          datagram = std::min<cc::ByteCount>(65527, datagram + in.Byte());
          sender->SetMaxDatagramSize(datagram);
        }
        break;
      default: {
        cc::Time at = sender->TimeUntilSend(tr.InFlight());
        FUZZ_CHECK(at >= 0);
        (void)sender->HasPacingBudget(tr.Now());
        (void)sender->CanSend(tr.InFlight());
        break;
      }
    }
    CheckWindow(*sender, kind, firstDatagram, datagram, bps, tr.rtt);
    FUZZ_CHECK(sender->PacerRate() > 0);
    FUZZ_CHECK(sender->PacerMaxBurst() > 0);
    FUZZ_CHECK(sender->TimeUntilSend(tr.InFlight()) >= 0);
  }
  return 0;
}

}  // namespace congestion_fuzz
