/*
 * Turns messages or a byte stream into numbered segments and back, resending what the peer has not
 * confirmed. Send cuts data into sndQueue_; Flush moves it to sndBuf_ as the window allows and
 * packs it behind pending acks for the output callback. Input drops confirmed segments from
 * sndBuf_ and sorts arrivals in rcvBuf_ until moveReady can pass them in order to rcvQueue_ for
 * Recv. Nothing here locks or reads a clock, so calls must be serialized and share one millisecond
 * clock.
 */
#include "transport/kcptun/kcp.hpp"
#include "transport/kcptun/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::kcptun {

namespace kcptun_kcp {

constexpr uint32_t kRtoNdl = 30, kRtoMin = 100, kRtoDef = 200, kRtoMax = 60000;
constexpr uint32_t kAskSend = 1, kAskTell = 2;
constexpr uint32_t kWndSnd = 32, kWndRcv = 32, kMtuDef = 1400, kInterval = 100;
constexpr uint32_t kDeadLink = 20, kThreshInit = 2, kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000, kProbeLimit = 120000;


}  // namespace kcptun_kcp
using namespace kcptun_kcp;

bool DecodeSegment(std::span<const uint8_t> in, KcpSegment& seg, size_t& used) {
  if (in.size() < kKcpOverhead) return false;
  const uint8_t* p = in.data();
  seg.conv = LoadLE32(p);
  seg.cmd = p[4];
  seg.frg = p[5];
  seg.wnd = uint16_t(p[6] | p[7] << 8);
  seg.ts = LoadLE32(p + 8);
  seg.sn = LoadLE32(p + 12);
  seg.una = LoadLE32(p + 16);
  uint32_t len = LoadLE32(p + 20);
  if (in.size() - kKcpOverhead < len) return false;
  seg.data.assign(p + kKcpOverhead, p + kKcpOverhead + len);
  used = kKcpOverhead + len;
  return true;
}

void EncodeSegmentHeader(const KcpSegment& seg, uint8_t* p) {
  StoreLE32(p, seg.conv);
  p[4] = seg.cmd;
  p[5] = seg.frg;
  p[6] = uint8_t(seg.wnd);
  p[7] = uint8_t(seg.wnd >> 8);
  StoreLE32(p + 8, seg.ts);
  StoreLE32(p + 12, seg.sn);
  StoreLE32(p + 16, seg.una);
  StoreLE32(p + 20, uint32_t(seg.data.size()));
}

Kcp::Kcp(uint32_t conv, Output output)
    : conv_(conv), mtu_(kMtuDef), mss_(kMtuDef - kKcpOverhead), ssthresh_(kThreshInit), rxRto_(kRtoDef),
      rxMinrto_(kRtoMin), sndWnd_(kWndSnd), rcvWnd_(kWndRcv), rmtWnd_(kWndRcv), interval_(kInterval),
      deadLink_(kDeadLink), buffer_(kMtuDef), output_(std::move(output)) {}

void Kcp::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = uint32_t(nodelay);
    rxMinrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = uint32_t(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::WndSize(int snd, int rcv) {
  if (snd > 0) sndWnd_ = uint32_t(snd);
  if (rcv > 0) rcvWnd_ = uint32_t(rcv);
}

bool Kcp::SetMtu(int mtu) {
  // Segments are cut to mss_ in Send and not cut again later, so the MTU and the reserved bytes
  // are to be settled before data is queued.
  if (mtu < 50 || size_t(mtu) <= reserved_ + kKcpOverhead) return false;
  mtu_ = uint32_t(mtu);
  mss_ = mtu_ - kKcpOverhead - uint32_t(reserved_);
  buffer_.assign(mtu_, 0);
  return true;
}

bool Kcp::ReserveBytes(int n) {
  if (n < 0 || uint32_t(n) >= mtu_ - kKcpOverhead) return false;
  reserved_ = size_t(n);
  mss_ = mtu_ - kKcpOverhead - uint32_t(n);
  return true;
}

bool Kcp::Send(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  if (stream_ && !sndQueue_.empty()) {
    auto& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      size_t extend = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + extend);
      data = data.subspan(extend);
    }
    if (data.empty()) return true;
  }
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  if (count > 255) return false;
  for (size_t i = 0; i < count; i++) {
    size_t size = std::min<size_t>(data.size(), mss_);
    KcpSegment seg;
    seg.data.assign(data.begin(), data.begin() + size);
    // frg counts the fragments still to follow, and zero ends a message: 3000 bytes at an mss of
    // 1376 become 1376, 1376 and 248 bytes with frg 2, 1 and 0. It is one byte wide, hence the
    // limit above. In stream mode each segment stands alone.
    seg.frg = stream_ ? 0 : uint8_t(count - i - 1);
    sndQueue_.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return true;
}

int Kcp::PeekSize() const {
  if (rcvQueue_.empty()) return -1;
  const auto& first = rcvQueue_.front();
  if (first.frg == 0) return int(first.data.size());
  // The first fragment's frg tells how many follow, so frg 2 needs 3 queued segments before the
  // message is whole.
  if (rcvQueue_.size() < size_t(first.frg) + 1) return -1;
  int length = 0;
  for (const auto& seg : rcvQueue_) {
    length += int(seg.data.size());
    if (seg.frg == 0) break;
  }
  return length;
}

void Kcp::moveReady() {
  // Stops at the first gap or when the reader's queue is full. What stays in rcvBuf_ is picked up
  // by the next call, from Recv or parseData, and the una we announce stands still until then.
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    rcvQueue_.push_back(std::move(rcvBuf_.front()));
    rcvBuf_.pop_front();
    rcvNxt_++;
  }
}

int Kcp::Recv(std::span<uint8_t> out) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (size_t(peek) > out.size()) return -2;
  bool fastRecover = rcvQueue_.size() >= rcvWnd_;
  size_t n = 0;
  while (!rcvQueue_.empty()) {
    auto seg = std::move(rcvQueue_.front());
    rcvQueue_.pop_front();
    if (!seg.data.empty()) std::memcpy(out.data() + n, seg.data.data(), seg.data.size());
    n += seg.data.size();
    if (seg.frg == 0) break;
  }
  moveReady();
  // Tell the peer our window opened again.
  if (rcvQueue_.size() < rcvWnd_ && fastRecover) probe_ |= kAskTell;
  return int(n);
}

// Keeps the smoothed round trip and its deviation in integers. A first sample of 100 ms gives 100
// and 50, so with an interval of 100 the timeout is 100 + max(100, 200) = 300 ms. A next sample of
// 60 gives 95 and 47, hence 283 ms.
void Kcp::updateAck(int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rxSrtt_;
    rxSrtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rxSrtt_ - rxRttvar_)
      rxRttvar_ += (delta - rxRttvar_) >> 5;
    else
      rxRttvar_ += (delta - rxRttvar_) >> 2;
  }
  uint32_t rto = uint32_t(rxSrtt_) + std::max(interval_, uint32_t(rxRttvar_) << 2);
  rxRto_ = std::clamp(rto, rxMinrto_, kRtoMax);
}

void Kcp::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void Kcp::parseAck(uint32_t sn) {
  // The signed difference keeps the order right when sequence numbers wrap: 2 counts as 4 after
  // 0xfffffffe. Acks outside the range in flight are ignored.
  if (TimeDiff(sn, sndUna_) < 0 || TimeDiff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sndBuf_) {
    if (sn == seg.sn) {
      // Left in place until una passes it: no shifting of a large window.
      seg.acked = true;
      seg.data.clear();
      seg.data.shrink_to_fit();
      break;
    }
    if (TimeDiff(sn, seg.sn) < 0) break;
  }
}

void Kcp::parseFastack(uint32_t sn, uint32_t ts) {
  if (TimeDiff(sn, sndUna_) < 0 || TimeDiff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sndBuf_) {
    if (TimeDiff(sn, seg.sn) < 0) break;
    // Counts how often a later segment was acknowledged first. A copy sent after the acknowledged
    // one has a newer ts and is not counted, as it was not overtaken.
    if (sn != seg.sn && TimeDiff(seg.ts, ts) <= 0) seg.fastack++;
  }
}

int Kcp::parseUna(uint32_t una) {
  int count = 0;
  while (!sndBuf_.empty() && TimeDiff(una, sndBuf_.front().sn) > 0) {
    sndBuf_.pop_front();
    count++;
  }
  return count;
}

void Kcp::parseData(KcpSegment&& seg) {
  uint32_t sn = seg.sn;
  if (TimeDiff(sn, rcvNxt_ + rcvWnd_) >= 0 || TimeDiff(sn, rcvNxt_) < 0) return;
  // Searched from the back, since new arrivals mostly belong at the end. With 5, 6 and 9 held, 7
  // goes in before 9, and a second 6 is dropped.
  auto it = rcvBuf_.end();
  bool repeat = false;
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (TimeDiff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcvBuf_.insert(it, std::move(seg));
  moveReady();
}

int Kcp::Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay, uint32_t now) {
  uint32_t prevUna = sndUna_;
  if (data.size() < kKcpOverhead) return -1;
  uint32_t latest = 0;
  bool gotAck = false, windowSlides = false;
  while (data.size() >= kKcpOverhead) {
    KcpSegment seg;
    size_t used = 0;
    if (LoadLE32(data.data()) != conv_) return -1;
    if (!DecodeSegment(data, seg, used)) return -2;
    data = data.subspan(used);
    if (seg.cmd != kCmdPush && seg.cmd != kCmdAck && seg.cmd != kCmdWask && seg.cmd != kCmdWins) return -3;
    // Only packets off the wire say what the peer's window is now.
    if (regular) rmtWnd_ = seg.wnd;
    if (parseUna(seg.una) > 0) windowSlides = true;
    shrinkBuf();
    if (seg.cmd == kCmdAck) {
      parseAck(seg.sn);
      parseFastack(seg.sn, seg.ts);
      gotAck = true;
      latest = seg.ts;
    } else if (seg.cmd == kCmdPush) {
      if (TimeDiff(seg.sn, rcvNxt_ + rcvWnd_) < 0) {
        // Acknowledged even when it lies below rcvNxt_: a repeat means our earlier ack may have
        // been lost, and the peer would go on resending.
        acklist_.push_back({seg.sn, seg.ts});
        if (TimeDiff(seg.sn, rcvNxt_) >= 0) parseData(std::move(seg));
      }
    } else if (seg.cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
  }
  if (gotAck && regular && TimeDiff(now, latest) >= 0) updateAck(TimeDiff(now, latest));

  if (!nocwnd_ && TimeDiff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // incr_ is the window in bytes and carries the fractions of a segment. At an mss of 1376 and
      // incr_ 2752, one step adds 688 + 86 bytes.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = mss > 0 ? (incr_ + mss - 1) / mss : incr_ + mss - 1;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }

  if (windowSlides)
    Flush(false, now);
  else if (ackNoDelay && !acklist_.empty())
    Flush(true, now);
  return 0;
}

uint16_t Kcp::wndUnused() const {
  return rcvQueue_.size() < rcvWnd_ ? uint16_t(rcvWnd_ - rcvQueue_.size()) : 0;
}

uint32_t Kcp::Flush(bool ackOnly, uint32_t now) {
  KcpSegment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = wndUnused();
  seg.una = rcvNxt_;

  size_t pos = reserved_;
  // Sends the packet when the next piece would not fit. buffer_ is reused at once, so the output
  // callback must be done with the bytes when it returns.
  auto makeSpace = [&](size_t space) {
    if (pos + space > mtu_) {
      output_(std::span<uint8_t>(buffer_.data(), pos));
      pos = reserved_;
    }
  };
  auto flushBuffer = [&] {
    if (pos > reserved_) output_(std::span<uint8_t>(buffer_.data(), pos));
    pos = reserved_;
  };

  for (size_t i = 0; i < acklist_.size(); i++) {
    makeSpace(kKcpOverhead);
    // Acks below rcv_nxt are covered by una, but the last one still goes.
    if (TimeDiff(acklist_[i].sn, rcvNxt_) >= 0 || i + 1 == acklist_.size()) {
      seg.sn = acklist_[i].sn;
      seg.ts = acklist_[i].ts;
      EncodeSegmentHeader(seg, buffer_.data() + pos);
      pos += kKcpOverhead;
    }
  }
  acklist_.clear();
  if (ackOnly) {
    flushBuffer();
    return interval_;
  }

  if (rmtWnd_ == 0) {
    // The first pass with a zero window starts a wait of 7 s; each probe then lengthens the wait
    // by half, to 10.5 s, 15.75 s and so on up to 120 s. Without probes a lost window update could
    // stall the transfer.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (TimeDiff(now, tsProbe_) >= 0) {
      if (probeWait_ < kProbeInit) probeWait_ = kProbeInit;
      probeWait_ += probeWait_ / 2;
      if (probeWait_ > kProbeLimit) probeWait_ = kProbeLimit;
      tsProbe_ = now + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    makeSpace(kKcpOverhead);
    EncodeSegmentHeader(seg, buffer_.data() + pos);
    pos += kKcpOverhead;
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    makeSpace(kKcpOverhead);
    EncodeSegmentHeader(seg, buffer_.data() + pos);
    pos += kKcpOverhead;
  }
  probe_ = 0;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);

  size_t newSegs = 0;
  // With sndUna_ at 10 and a window of 4, numbers 10 to 13 may be in flight and 14 waits. The
  // number is assigned here, so queued data has none yet.
  while (!sndQueue_.empty() && TimeDiff(sndNxt_, sndUna_ + cwnd) < 0) {
    auto s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
    newSegs++;
  }

  uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xffffffffu;
  uint64_t change = 0, lost = 0;
  int32_t minrto = int32_t(interval_);
  for (auto& s : sndBuf_) {
    if (s.acked) continue;
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent) {
      needsend = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      change++;
    } else if (s.fastack > 0 && newSegs == 0) {
      // Early retransmit: nothing new to send behind it.
      needsend = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      change++;
    } else if (TimeDiff(now, s.resendts) >= 0) {
      needsend = true;
      // Backs off by a step rather than doubling: with rxRto_ steady at 200 ms the timeouts go
      // 200, 400, 600, or 200, 300, 400 when nodelay_ is set.
      s.rto += nodelay_ == 0 ? rxRto_ : rxRto_ / 2;
      s.fastack = 0;
      s.resendts = now + s.rto;
      lost++;
    }
    if (needsend) {
      s.xmit++;
      s.ts = now;
      s.wnd = seg.wnd;
      s.una = seg.una;
      makeSpace(kKcpOverhead + s.data.size());
      EncodeSegmentHeader(s, buffer_.data() + pos);
      pos += kKcpOverhead;
      if (!s.data.empty()) std::memcpy(buffer_.data() + pos, s.data.data(), s.data.size());
      pos += s.data.size();
      if (s.xmit >= deadLink_) state_ = 0xffffffffu;
    }
    int32_t rto = TimeDiff(s.resendts, now);
    if (rto > 0 && rto < minrto) minrto = rto;
  }
  flushBuffer();

  if (!nocwnd_) {
    if (change > 0) {
      // A fast resend halves the threshold from what is in flight. A timeout, handled below, goes
      // further and restarts from one segment: a window of 32 gives a threshold of 16 and cwnd_ 1.
      uint32_t inflight = sndNxt_ - sndUna_;
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    if (lost > 0) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // cwnd_ starts at 0, so with congestion control on, the first full Flush sends no data; it
    // opens the window to 1 here for the next one.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return uint32_t(minrto);
}

}  // namespace krav::transport::kcptun
