// What the TUN device reads with its offloads on is outside input: a
// virtio-net header and up to 64 KiB after it. The splitter must never
// read past them, and every segment it hands over must parse, carry a part
// of the packet's payload in order and have valid checksums; a super-packet
// kept whole keeps its lengths through the rewrite of its partial checksum,
// and TCP segments joined again by the coalescer split back into the same.
#include "fuzz_check.hpp"
#include "listener/tun/offload.hpp"
#include "listener/tun/packet.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace tun_offload_fuzz {

namespace {

using namespace krav;
using namespace krav::listener::tun;

bool TransportChecksumValid(std::span<const uint8_t> pkt, const PacketView& v) {
  const size_t len = v.length - v.transportOffset;
  uint32_t sum = ChecksumAdd(0, {v.src.data(), v.src.size()});
  sum = ChecksumAdd(sum, {v.dst.data(), v.dst.size()});
  sum += v.proto;
  sum += static_cast<uint32_t>(len);
  return ChecksumFold(ChecksumAdd(sum, pkt.subspan(v.transportOffset, len))) == 0xffff;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  auto h = ReadVnetHeader({data, size});
  if (!h) return 0;
  // A copy of exactly the packet, so reads past it are caught.
  std::vector<uint8_t> pkt(data + kVnetHeaderSize, data + size);
  const std::vector<uint8_t> original = pkt;
  const auto whole = ParsePacket(original);

  std::vector<uint8_t> scratch;
  size_t segments = 0, payload = 0;
  std::vector<std::vector<uint8_t>> cut;
  const bool ok = SplitPacket(pkt, *h, scratch, [&](std::span<uint8_t> seg) {
    ++segments;
    cut.emplace_back(seg.begin(), seg.end());
    if (!h->Gso()) {
      FUZZ_CHECK(seg.size() == pkt.size());
      return;
    }
    auto v = ParsePacket(seg);
    FUZZ_CHECK(v.has_value());
    FUZZ_CHECK(v->length == seg.size());
    FUZZ_CHECK(whole && v->proto == whole->proto && v->src == whole->src && v->dst == whole->dst);
    FUZZ_CHECK(v->Source() == whole->Source() && v->Destination() == whole->Destination());
    FUZZ_CHECK(v->payloadLength <= h->gsoSize);
    const size_t headers = v->proto == kProtoTCP ? whole->payloadOffset : whole->transportOffset + 8;
    FUZZ_CHECK(payload + v->payloadLength <= whole->length - headers);
    FUZZ_CHECK(std::memcmp(seg.data() + v->payloadOffset, original.data() + headers + payload, v->payloadLength) == 0);
    payload += v->payloadLength;
    FUZZ_CHECK(TransportChecksumValid(seg, *v));
  });
  if (!ok) FUZZ_CHECK(segments == 0);
  if (ok) FUZZ_CHECK(segments >= 1);
  if (ok && h->Gso()) {
    const size_t headers = whole->proto == kProtoTCP ? whole->payloadOffset : whole->transportOffset + 8;
    FUZZ_CHECK(payload == whole->length - headers);
  }
  if (h->Gso()) FUZZ_CHECK(pkt == original);  // segments are built aside

  // Joined again and cut again: the same segments, bar their checksums'
  // form and the IPv4 ids (the kernel counts them from the first).
  if (ok && h->Gso() && whole->proto == kProtoTCP) {
    std::vector<std::pair<std::vector<uint8_t>, std::optional<VnetHeader>>> written;
    SegmentCoalescer c([&written](std::span<const uint8_t> p, const VnetHeader* w) {
      written.emplace_back(std::vector<uint8_t>(p.begin(), p.end()), w ? std::optional(*w) : std::nullopt);
    });
    for (auto& seg : cut) c.Add(seg, *ParsePacket(seg));
    c.Flush();
    std::vector<std::vector<uint8_t>> again;
    for (auto& [p, w] : written) {
      if (!w) {
        again.push_back(p);
        continue;
      }
      std::vector<uint8_t> s2;
      FUZZ_CHECK(SplitPacket(p, *w, s2, [&again](std::span<uint8_t> seg) { again.emplace_back(seg.begin(), seg.end()); }));
    }
    FUZZ_CHECK(again.size() == cut.size());
    for (size_t i = 0; i < cut.size(); ++i) {
      auto a = ParsePacket(again[i]), b = ParsePacket(cut[i]);
      FUZZ_CHECK(a && b && a->length == b->length && a->tcpFlags == b->tcpFlags);
      FUZZ_CHECK(std::memcmp(again[i].data() + a->transportOffset, cut[i].data() + b->transportOffset,
                             a->length - a->transportOffset) == 0);
    }
  }

  // Kept whole by the system stack: the partial checksum is made again in
  // place, nothing else changes.
  if (whole && PassesWhole(*h, *whole)) {
    std::vector<uint8_t> kept = original;
    RefreshPartialChecksum(kept, *whole);
    auto again = ParsePacket(kept);
    FUZZ_CHECK(again && again->length == whole->length && again->payloadOffset == whole->payloadOffset);
    const size_t field = whole->transportOffset + 16;
    for (size_t i = 0; i < kept.size(); ++i)
      if (i != field && i != field + 1) FUZZ_CHECK(kept[i] == original[i]);
  }
  return 0;
}

}  // namespace tun_offload_fuzz
