// The TUN device's segmentation offloads. Opened with IFF_VNET_HDR and
// TUNSETOFFLOAD, the device puts a virtio-net header before every packet
// and hands over super-packets: one IP header for up to 64 KiB of a TCP
// stream (or of UDP datagrams of one size), segmented by the kernel only
// where it leaves the machine, with a transport checksum left partial (the
// pseudo header's sum alone). The system stack rewrites such a packet's
// ends in place and writes it back whole with its header; whatever needs
// real packets (lwIP, the UDP flows) gets the segments of the splitter,
// each with full checksums.
//
// Everything here reads outside input: offsets and lengths are checked
// against the bytes at hand, and what does not describe a packet is
// refused (the caller drops it).
#pragma once

#include "listener/tun/packet.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace krav::listener::tun {

// struct virtio_net_hdr, as the device reads and writes it (the host's
// byte order: the device is left in its legacy mode).
// A 32-bit big-endian field (TCP's sequence and acknowledgment numbers).
inline uint32_t LoadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetDataValid = 2;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcp4 = 1;
inline constexpr uint8_t kGsoUdp = 3;  // IPv4 fragmentation: never enabled, refused
inline constexpr uint8_t kGsoTcp6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  bool NeedsCsum() const { return flags & kVnetNeedsCsum; }
  bool Gso() const { return (gsoType & ~kGsoEcn) != kGsoNone; }
  // Neither segmentation nor a checksum to finish: a plain packet.
  bool Plain() const { return !Gso() && !NeedsCsum(); }
};

// The header at the start of data; none when data is shorter.
std::optional<VnetHeader> ReadVnetHeader(std::span<const uint8_t> data);
void WriteVnetHeader(const VnetHeader& h, uint8_t* out);

// Whether the system stack may carry the packet whole: a TCP packet whose
// header's segmentation and checksum offsets match what parsed.
bool PassesWhole(const VnetHeader& h, const PacketView& v);

// After the ends of such a packet were rewritten: its partial checksum
// made again from the new pseudo header (v: its view, same offsets).
void RefreshPartialChecksum(std::span<uint8_t> packet, const PacketView& v);

// Finishes a checksum left partial in a packet without segmentation;
// false when the header's offsets do not lie within the packet.
bool CompleteChecksum(std::span<uint8_t> packet, const VnetHeader& h);

// The packets a read carried, each handed to out (valid until out
// returns): a plain packet as it is, a partial checksum finished, a
// super-packet cut into segments of at most gsoSize payload bytes with
// their own lengths, IPv4 ids, sequence numbers, flags (FIN and PSH on the
// last, CWR on the first) and full checksums. scratch holds the segment
// under construction. False, and nothing handed over, when the header does
// not describe the packet.
using PacketSink = std::function<void(std::span<uint8_t> packet)>;
bool SplitPacket(std::span<uint8_t> packet, const VnetHeader& h, std::vector<uint8_t>& scratch,
                 const PacketSink& out);

// The other way: consecutive TCP segments of one flow (as lwIP sends
// them, full checksums each) joined into super-packets of up to 64 KiB,
// written with their header so the kernel takes one packet where it would
// take many. A segment that cannot join (another flow, a gap, flags beyond
// ACK and PSH, a different header) first writes what is held; a push
// joins, and the kernel's cut gives it to the run's last segment. Held
// segments wait for the next Add or Flush; not thread-safe.
//
// partial: the segments' TCP checksums hold the pseudo header's sum alone
// (lwIP made none), so every packet, one alone too, goes with a header
// that asks the kernel to finish it; otherwise one alone goes plain.
class SegmentCoalescer {
 public:
  using Writer = std::function<void(std::span<const uint8_t> packet, const VnetHeader* header)>;
  explicit SegmentCoalescer(Writer write, bool partial = false) : write_(std::move(write)), partial_(partial) {}
  // pkt: a parsed packet (v its view) of exactly v.length bytes.
  void Add(std::span<const uint8_t> pkt, const PacketView& v) {
    Add(pkt.first(v.payloadOffset), pkt.subspan(v.payloadOffset, v.payloadLength), v);
  }
  // The same packet in two pieces: its headers (v.payloadOffset bytes) and
  // its payload (v.payloadLength), each read only during the call.
  void Add(std::span<const uint8_t> head, std::span<const uint8_t> payload, const PacketView& v);
  void Flush();
  bool Holding() const { return segments_ > 0; }

 private:
  bool joins(std::span<const uint8_t> pkt, const PacketView& v) const;
  // Whether one more full segment fits the held run.
  bool room() const;
  // The most a super-packet takes: 64 KiB of IP payload and an IPv6 header.
  static constexpr size_t kLargest = 0xffff + 40;
  static bool opens(const PacketView& v) { return v.proto == kProtoTCP && (v.tcpFlags & ~0x08) == kTcpAck && v.payloadLength > 0; }

  // One packet out on its own: plain, or asking for its sum (partial_).
  void writeAlone(std::span<const uint8_t> packet, const PacketView& v);

  Writer write_;
  const bool partial_;
  std::vector<uint8_t> held_;
  std::vector<uint8_t> alone_;  // a packet written on its own, joined from its pieces
  PacketView first_;
  size_t segments_ = 0;
  size_t segmentSize_ = 0;
  uint32_t nextSeq_ = 0;
  bool open_ = false;  // the next segment of the flow may still join
};

// The same for UDP: consecutive datagrams from one end to another, of one
// size (the last may be shorter), joined into a super-packet of up to 64
// datagrams and 64 KiB with a UDP segmentation header (the kernel cuts it
// into the datagrams again). A datagram alone goes as a plain packet with
// its full checksum. For devices whose kernel takes UDP segmentation; not
// thread-safe.
class DatagramCoalescer {
 public:
  using Writer = SegmentCoalescer::Writer;
  explicit DatagramCoalescer(Writer write) : write_(std::move(write)) {}
  void Add(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);
  void Flush();
  bool Holding() const { return datagrams_ > 0; }

 private:
  static constexpr size_t kMaxDatagrams = 64;
  Writer write_;
  std::vector<uint8_t> held_;
  AddrPort src_, dst_;
  size_t datagrams_ = 0;
  size_t size_ = 0;  // each datagram's payload
  bool open_ = false;
};

}  // namespace krav::listener::tun
