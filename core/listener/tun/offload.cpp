/*
 * Converts between the kernel's super-packets and ordinary packets, both ways. Going in,
 * ReadVnetHeader decodes the device header and SplitPacket finishes a checksum or cuts segments,
 * rebuilding lengths and checksums in a scratch buffer. Going out, the two coalescers append
 * payloads behind the first packet's headers; Flush then patches those headers once for the whole
 * run and hands it to the writer. Both hold data between calls, so a caller has to Flush after its
 * last Add or the tail stays unsent.
 */
#include "listener/tun/offload.hpp"

#include <algorithm>
#include <cstring>

namespace krav::listener::tun {

namespace {

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void writeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  writeBe16(p, static_cast<uint16_t>(v >> 16));
  writeBe16(p + 2, static_cast<uint16_t>(v));
}

// The pseudo header's sum, the addresses read from the packet itself.
uint32_t pseudoSum(std::span<const uint8_t> packet, const PacketView& v, size_t transportLength) {
  const size_t alen = v.version == 4 ? 4 : 16;
  const size_t src = v.version == 4 ? 12 : 8;
  uint32_t sum = ChecksumAdd(0, packet.subspan(src, 2 * alen));  // source and destination lie side by side
  sum += v.proto;
  // The pseudo header's length is a 32-bit number, so its two halves are added as separate 16-bit
  // words.
  sum += static_cast<uint32_t>(transportLength >> 16) + static_cast<uint32_t>(transportLength & 0xffff);
  return sum;
}

// Whatever is not TCP is taken for UDP, so a view of another protocol must not get here.
size_t checksumField(const PacketView& v) { return v.transportOffset + (v.proto == kProtoTCP ? 16 : 6); }

}  // namespace

std::optional<VnetHeader> ReadVnetHeader(std::span<const uint8_t> data) {
  if (data.size() < kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  h.flags = data[0];
  h.gsoType = data[1];
  // Copied as they are: these fields are in host order, unlike those of the packet behind them,
  // and data need not be aligned.
  std::memcpy(&h.hdrLen, &data[2], 2);
  std::memcpy(&h.gsoSize, &data[4], 2);
  std::memcpy(&h.csumStart, &data[6], 2);
  std::memcpy(&h.csumOffset, &data[8], 2);
  return h;
}

void WriteVnetHeader(const VnetHeader& h, uint8_t* out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  std::memcpy(out + 2, &h.hdrLen, 2);
  std::memcpy(out + 4, &h.gsoSize, 2);
  std::memcpy(out + 6, &h.csumStart, 2);
  std::memcpy(out + 8, &h.csumOffset, 2);
}

bool PassesWhole(const VnetHeader& h, const PacketView& v) {
  if (v.proto != kProtoTCP) return false;
  if (h.Gso()) {
    const uint8_t type = h.gsoType & ~kGsoEcn;
    // The type has to agree with the IP version that was parsed; the ECN bit is masked off because
    // it may go with either.
    if (type != (v.version == 4 ? kGsoTcp4 : kGsoTcp6) || h.gsoSize == 0 || !h.NeedsCsum()) return false;
  }
  // 16 is the checksum's place in a TCP header. A packet that asks for neither segmentation nor a
  // checksum gets through both tests.
  if (h.NeedsCsum() && (h.csumStart != v.transportOffset || h.csumOffset != 16)) return false;
  return true;
}

void RefreshPartialChecksum(std::span<uint8_t> packet, const PacketView& v) {
  const size_t field = checksumField(v);
  // Stored without the complement: whoever finishes it sums from the transport header on, this
  // field included, and complements then. v.length must be the packet's present length, as it goes
  // into the sum.
  writeBe16(packet.data() + field, ChecksumFold(pseudoSum(packet, v, v.length - v.transportOffset)));
}

bool CompleteChecksum(std::span<uint8_t> packet, const VnetHeader& h) {
  // Within the IP packet's own length when its header gives one.
  size_t size = packet.size();
  // Bytes behind the IP packet must stay out of the sum. A length field larger than the buffer
  // changes nothing, since the smaller of the two counts.
  if (size >= 20 && packet[0] >> 4 == 4) size = std::min<size_t>(size, readBe16(&packet[2]));
  else if (size >= 40 && packet[0] >> 4 == 6) size = std::min<size_t>(size, 40 + size_t{readBe16(&packet[4])});
  const size_t start = h.csumStart, field = start + h.csumOffset;
  if (start >= size || field + 2 > size) return false;
  // The field is not zeroed first: it holds the pseudo header's sum, which has to be part of the
  // total.
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, packet.subspan(start, size - start))));
  // A zero field means "no checksum" in UDP, so a computed zero goes out as 0xffff, its equal in
  // ones' complement.
  writeBe16(&packet[field], c == 0 ? 0xffff : c);
  return true;
}

bool SplitPacket(std::span<uint8_t> packet, const VnetHeader& h, std::vector<uint8_t>& scratch,
                 const PacketSink& out) {
  if (!h.Gso()) {
    if (h.NeedsCsum() && !CompleteChecksum(packet, h)) return false;
    out(packet);
    return true;
  }
  auto v = ParsePacket(packet);
  if (!v) return false;
  const uint8_t type = h.gsoType & ~kGsoEcn;
  const bool tcp = type == kGsoTcp4 || type == kGsoTcp6;
  if (tcp) {
    if (v->proto != kProtoTCP || (type == kGsoTcp4) != (v->version == 4)) return false;
  } else if (type != kGsoUdpL4 || v->proto != kProtoUDP) {
    return false;
  }
  // With a size of zero each chunk would be empty and the loop below would not end.
  if (h.gsoSize == 0) return false;
  // UDP's own length field may count the whole super-packet or one
  // datagram: the IP length is what holds.
  const size_t headers = tcp ? v->payloadOffset : v->transportOffset + 8;
  // Cannot underflow: ParsePacket has checked that the headers lie within v->length.
  const size_t payload = v->length - headers;
  const size_t mss = h.gsoSize;
  const uint8_t* src = packet.data();
  const uint32_t seq = tcp ? LoadBe32(src + v->transportOffset + 4) : 0;
  const uint16_t id = v->version == 4 ? readBe16(src + 4) : 0;
  // Sized once for the largest segment; a shorter last one uses the front of it.
  scratch.resize(headers + std::min(mss, payload));
  size_t off = 0;
  // 3000 payload bytes with a gsoSize of 1400 go out as 1400, 1400 and 200 bytes from offsets 0,
  // 1400 and 2800, with the IPv4 ids id, id + 1 and id + 2. An empty payload still gives one
  // segment of headers alone. The counter cannot wrap even for a size of 1, as the IP length
  // fields keep the payload below 65536 bytes.
  for (uint16_t i = 0;; ++i) {
    const size_t chunk = std::min(mss, payload - off);
    const bool first = i == 0, last = off + chunk >= payload;
    uint8_t* seg = scratch.data();
    // Taken from the untouched source each round, so flags cleared for one segment are back for
    // the next.
    std::memcpy(seg, src, headers);
    if (chunk) std::memcpy(seg + headers, src + headers + off, chunk);
    const size_t len = headers + chunk;
    if (v->version == 4) {
      writeBe16(seg + 2, static_cast<uint16_t>(len));
      writeBe16(seg + 4, static_cast<uint16_t>(id + i));
      // The copied header brings the super-packet's checksum along; the field has to be zero while
      // the new one is summed.
      writeBe16(seg + 10, 0);
      writeBe16(seg + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {seg, v->transportOffset}))));
    } else {
      writeBe16(seg + 4, static_cast<uint16_t>(len - 40));
    }
    uint8_t* t = seg + v->transportOffset;
    const size_t tlen = len - v->transportOffset;
    std::span<uint8_t> segment(seg, len);
    if (tcp) {
      put32(t + 4, seq + static_cast<uint32_t>(off));
      uint8_t flags = t[13];
      if (!last) flags &= static_cast<uint8_t>(~(kTcpFin | 0x08));  // FIN and PSH end the run
      if (!first) flags &= static_cast<uint8_t>(~0x80);             // CWR starts it
      t[13] = flags;
      writeBe16(t + 16, 0);
      writeBe16(t + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pseudoSum(segment, *v, tlen), {t, tlen}))));
    } else {
      writeBe16(t + 4, static_cast<uint16_t>(tlen));
      writeBe16(t + 6, 0);
      uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pseudoSum(segment, *v, tlen), {t, tlen})));
      writeBe16(t + 6, c == 0 ? 0xffff : c);
    }
    out(segment);
    off += chunk;
    if (last) break;
  }
  return true;
}

bool SegmentCoalescer::joins(std::span<const uint8_t> pkt, const PacketView& v) const {
  // A segment longer than the first cannot join, since the kernel cuts at the first one's size. A
  // shorter one can, as the last.
  if (!open_ || !opens(v) || v.version != first_.version || v.transportOffset != first_.transportOffset ||
      v.payloadOffset != first_.payloadOffset || v.payloadLength > segmentSize_)
    return false;
  if (v.Source() != first_.Source() || v.Destination() != first_.Destination()) return false;
  const uint8_t* a = held_.data();
  const uint8_t* b = pkt.data();
  // The IP fields that go into every segment the kernel cuts: TOS or
  // traffic class and flow label, fragment flags, TTL or hop limit.
  if (v.version == 4) {
    if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) return false;
  } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7]) {
    return false;
  }
  const size_t t = v.transportOffset;
  // Only the very next byte of the stream continues the run; a repeated segment or a gap does not.
  if (LoadBe32(b + t + 4) != nextSeq_) return false;
  // Acknowledgement, window, urgent pointer and options as the first's.
  if (std::memcmp(a + t + 8, b + t + 8, 4) != 0 || std::memcmp(a + t + 14, b + t + 14, 2) != 0 ||
      std::memcmp(a + t + 18, b + t + 18, v.payloadOffset - t - 18) != 0)
    return false;
  // The 16-bit IP length field sets the limit: IPv4 counts its header in it, IPv6 leaves its 40
  // bytes out.
  return held_.size() + v.payloadLength - (v.version == 4 ? 0 : 40) <= 0xffff;
}

bool SegmentCoalescer::room() const {
  // For IPv4 with 40 header bytes and segments of 1460, 44 of them make 64280 bytes; another would
  // make 65740, so the run is full.
  return held_.size() + segmentSize_ - (first_.version == 4 ? 0 : 40) <= 0xffff;
}

void SegmentCoalescer::writeAlone(std::span<const uint8_t> packet, const PacketView& v) {
  if (!partial_ || v.proto != kProtoTCP) return write_(packet, nullptr);
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.csumStart = static_cast<uint16_t>(v.transportOffset);
  h.csumOffset = 16;
  write_(packet, &h);
}

void SegmentCoalescer::Add(std::span<const uint8_t> head, std::span<const uint8_t> payload, const PacketView& v) {
  // joins reads the headers alone.
  if (Holding() && joins(head, v)) {
    // Only the payload is added: the run keeps the first segment's headers, which joins has
    // compared.
    held_.insert(held_.end(), payload.begin(), payload.end());
    ++segments_;
    nextSeq_ += static_cast<uint32_t>(v.payloadLength);
    // A push goes to the run's last segment (the kernel's cut puts it
    // there): lwIP pushes at the end of every write, and a run the pushes
    // ended would be one relay piece at most.
    if (v.tcpFlags & 0x08) held_[v.transportOffset + 13] |= 0x08;
    // A short segment ends the run, and so does one that leaves no room
    // for another.
    if (v.payloadLength < segmentSize_ || !room()) Flush();
    return;
  }
  // What is held goes out first, so packets leave in the order they were added.
  Flush();
  if (!opens(v)) {
    if (payload.empty()) return writeAlone(head, v);
    alone_.assign(head.begin(), head.end());
    alone_.insert(alone_.end(), payload.begin(), payload.end());
    writeAlone(alone_, v);
    return;
  }
  held_.assign(head.begin(), head.end());
  held_.insert(held_.end(), payload.begin(), payload.end());
  // Grown once to the largest run. The clear in Flush keeps the capacity, so later appends do not
  // reallocate.
  if (held_.capacity() < kLargest) held_.reserve(kLargest);
  first_ = v;
  segments_ = 1;
  segmentSize_ = v.payloadLength;
  nextSeq_ = LoadBe32(head.data() + v.transportOffset + 4) + static_cast<uint32_t>(v.payloadLength);
  open_ = true;
}

void SegmentCoalescer::Flush() {
  if (!Holding()) return;
  if (segments_ == 1) {
    // Nothing was joined, so the packet's own lengths and checksum still hold.
    writeAlone(held_, first_);
  } else {
    uint8_t* p = held_.data();
    // first_ describes one segment; the copy takes the run's length, which the partial checksum
    // needs.
    PacketView v = first_;
    v.length = held_.size();
    if (v.version == 4) {
      writeBe16(p + 2, static_cast<uint16_t>(v.length));
      writeBe16(p + 10, 0);
      writeBe16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p, v.transportOffset}))));
    } else {
      writeBe16(p + 4, static_cast<uint16_t>(v.length - 40));
    }
    // Left partial: the kernel finishes it per segment, where it must.
    RefreshPartialChecksum(held_, v);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = v.version == 4 ? kGsoTcp4 : kGsoTcp6;
    h.hdrLen = static_cast<uint16_t>(v.payloadOffset);
    h.gsoSize = static_cast<uint16_t>(segmentSize_);
    h.csumStart = static_cast<uint16_t>(v.transportOffset);
    h.csumOffset = 16;
    // The run still counts as held here, so the writer must not call Add or Flush. The buffer is
    // reused once it returns.
    write_(held_, &h);
  }
  held_.clear();
  segments_ = 0;
  open_ = false;
}

// Unlike the TCP side, a run ended by a short datagram is not written at once but waits for the
// next Add or Flush. Payloads of 1200, 1200 and 500 bytes make one run; a fourth datagram starts
// another.
void DatagramCoalescer::Add(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  // An empty datagram never joins: the kernel's cut would not give it back.
  if (Holding() && open_ && src == src_ && dst == dst_ && !payload.empty() && payload.size() <= size_ &&
      datagrams_ < kMaxDatagrams &&
      held_.size() + payload.size() - (src.addr.Is4() ? 0 : 40) <= 0xffff) {
    held_.insert(held_.end(), payload.begin(), payload.end());
    ++datagrams_;
    if (payload.size() < size_) open_ = false;  // a short one ends the run
    return;
  }
  // Has to come before the fields below change, as it still reads the old run's addresses and
  // size.
  Flush();
  held_ = BuildUDP(src, dst, payload);
  src_ = src;
  dst_ = dst;
  datagrams_ = 1;
  size_ = payload.size();
  open_ = size_ > 0;
}

void DatagramCoalescer::Flush() {
  if (!Holding()) return;
  if (datagrams_ == 1) {
    write_(held_, nullptr);
  } else {
    uint8_t* p = held_.data();
    const bool v4 = src_.addr.Is4();
    PacketView v;
    v.version = v4 ? 4 : 6;
    v.proto = kProtoUDP;
    // BuildUDP writes neither IP options nor extension headers, so the offsets are fixed.
    v.transportOffset = v4 ? 20 : 40;
    v.payloadOffset = v.transportOffset + 8;
    v.length = held_.size();
    if (v4) {
      writeBe16(p + 2, static_cast<uint16_t>(v.length));
      writeBe16(p + 10, 0);
      writeBe16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {p, v.transportOffset}))));
    } else {
      writeBe16(p + 4, static_cast<uint16_t>(v.length - 40));
    }
    writeBe16(p + v.transportOffset + 4, static_cast<uint16_t>(v.length - v.transportOffset));
    // Replaces the full checksum BuildUDP made for the first datagram alone.
    RefreshPartialChecksum(held_, v);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = kGsoUdpL4;
    h.hdrLen = static_cast<uint16_t>(v.payloadOffset);
    h.gsoSize = static_cast<uint16_t>(size_);
    h.csumStart = static_cast<uint16_t>(v.transportOffset);
    h.csumOffset = 6;
    write_(held_, &h);
  }
  held_.clear();
  datagrams_ = 0;
  open_ = false;
}

}  // namespace krav::listener::tun
