// The KCP reliable-delivery engine: segments, windows, acknowledgements and
// retransmission, the same behaviour and wire layout as kcptun's engine so
// that both ends agree on every byte. Pure state: the caller gives it the
// clock and takes its packets through the output callback.
//
// Segment: conv(4) cmd(1) frg(1) wnd(2) ts(4) sn(4) una(4) len(4), little
// endian, then len bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace krav::transport::kcptun {

inline constexpr size_t kKcpOverhead = 24;
inline constexpr size_t kKcpSnOffset = 12;
inline constexpr uint8_t kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84;

struct KcpSegment {
  uint32_t conv = 0;
  uint8_t cmd = 0, frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0;
  uint32_t rto = 0, xmit = 0, resendts = 0, fastack = 0;
  bool acked = false;
  std::vector<uint8_t> data;
};

// Decodes one segment header; false when fewer than 24 bytes remain or the
// length runs past the input.
bool DecodeSegment(std::span<const uint8_t> in, KcpSegment& seg, size_t& used);
void EncodeSegmentHeader(const KcpSegment& seg, uint8_t* out);

inline int32_t TimeDiff(uint32_t later, uint32_t earlier) { return int32_t(later - earlier); }

class Kcp {
 public:
  // output gets a buffer whose first `reserved` bytes are left for the
  // caller's headers, and its full length.
  using Output = std::function<void(std::span<uint8_t> packet)>;

  Kcp(uint32_t conv, Output output);

  // Stream mode merges writes into full segments.
  void SetStreamMode(bool on) { stream_ = on; }
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int snd, int rcv);
  bool SetMtu(int mtu);
  bool ReserveBytes(int n);

  // Queues data; false when it would need more than 255 fragments.
  bool Send(std::span<const uint8_t> data);
  // Size of the next message, -1 when none is complete.
  int PeekSize() const;
  // Moves received bytes out; -1 none, -2 buffer too small.
  int Recv(std::span<uint8_t> out);
  // One packet's segments; regular is false for FEC-recovered data (their
  // window and timestamps are not trusted). 0 on success.
  int Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay, uint32_t now);
  // Sends what is due; returns the time to the next call, in ms.
  uint32_t Flush(bool ackOnly, uint32_t now);

  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  uint32_t SndWnd() const { return sndWnd_; }
  uint32_t RmtWnd() const { return rmtWnd_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Conv() const { return conv_; }
  uint32_t Interval() const { return interval_; }
  // Set once a segment was sent dead-link times without an answer.
  bool Dead() const { return state_ != 0; }
  uint32_t RxRto() const { return rxRto_; }

 private:
  void updateAck(int32_t rtt);
  void shrinkBuf();
  void parseAck(uint32_t sn);
  void parseFastack(uint32_t sn, uint32_t ts);
  int parseUna(uint32_t una);
  void parseData(KcpSegment&& seg);
  uint16_t wndUnused() const;
  void moveReady();

  uint32_t conv_, mtu_, mss_, state_ = 0;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t ssthresh_;
  int32_t rxRttvar_ = 0, rxSrtt_ = 0;
  uint32_t rxRto_, rxMinrto_;
  uint32_t sndWnd_, rcvWnd_, rmtWnd_, cwnd_ = 0, probe_ = 0;
  uint32_t interval_;
  uint32_t nodelay_ = 0;
  uint32_t tsProbe_ = 0, probeWait_ = 0;
  uint32_t deadLink_, incr_ = 0;
  int32_t fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false;

  std::deque<KcpSegment> sndQueue_, rcvQueue_, sndBuf_, rcvBuf_;
  struct AckItem {
    uint32_t sn, ts;
  };
  std::vector<AckItem> acklist_;
  std::vector<uint8_t> buffer_;
  size_t reserved_ = 0;
  Output output_;
};

}  // namespace krav::transport::kcptun
