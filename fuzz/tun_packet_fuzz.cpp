// Packets from the TUN device are outside input: the parser must never read
// past what it was given, and the system stack's address rewrite must keep
// a packet parseable with the new ends and its checksum as valid as before,
// as must the MSS raise of lwIP's SYN answers.
#include "fuzz_check.hpp"
#include "listener/tun/nat.hpp"
#include "listener/tun/packet.hpp"

#include <vector>

namespace tun_packet_fuzz {

namespace {

using namespace krav;
using namespace krav::listener::tun;

bool ChecksumValid(std::span<const uint8_t> pkt, const PacketView& v) {
  size_t len = v.length - v.transportOffset;
  uint32_t sum = 0;
  sum = ChecksumAdd(sum, {v.src.data(), v.src.size()});
  sum = ChecksumAdd(sum, {v.dst.data(), v.dst.size()});
  sum += v.proto;
  sum += static_cast<uint32_t>(len);
  sum = ChecksumAdd(sum, pkt.subspan(v.transportOffset, len));
  return ChecksumFold(sum) == 0xffff;
}

}  // namespace

int TestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so reads past it are caught.
  std::vector<uint8_t> pkt(data, data + size);
  auto v = ParsePacket(pkt);
  if (!v) return 0;
  FUZZ_CHECK(v->version == 4 || v->version == 6);
  FUZZ_CHECK(v->transportOffset <= v->length && v->length <= size);
  FUZZ_CHECK(v->payloadOffset + v->payloadLength <= v->length);
  FUZZ_CHECK(v->src.IsValid() && v->dst.IsValid());
  if (v->IsEchoRequest()) {
    auto reply = BuildEchoReply(pkt, *v);
    auto r = ParsePacket(reply);
    FUZZ_CHECK(r && r->src == v->dst && r->dst == v->src && r->icmpSeq == v->icmpSeq);
  }
  if (v->proto != kProtoTCP && v->proto != kProtoUDP) return 0;
  const bool udpWithout = v->proto == kProtoUDP && v->version == 4 && pkt[v->transportOffset + 6] == 0 &&
                          pkt[v->transportOffset + 7] == 0;
  const bool valid = !udpWithout && ChecksumValid(pkt, *v);

  // The stack's two rewrites: a client packet towards the listening socket
  // under its NAT port, and the answer back to the original ends.
  TcpNat nat;
  auto now = TcpNat::Clock::now();
  auto port = nat.Lookup(v->Source(), v->Destination(), now);
  FUZZ_CHECK(port.has_value());
  auto flow = nat.Reverse(*port, now);
  FUZZ_CHECK(flow && flow->source == v->Source() && flow->destination == v->Destination());
  const IpAddr listen = v->version == 4 ? IpAddr::V4(198, 18, 0, 1) : *IpAddr::Parse("fdfe:dcba:9876::1");
  const IpAddr peer = v->version == 4 ? IpAddr::V4(198, 18, 0, 2) : *IpAddr::Parse("fdfe:dcba:9876::2");
  RewriteAddrs(pkt, *v, {peer, *port}, {listen, 4242});
  auto w = ParsePacket(pkt);
  FUZZ_CHECK(w && w->src == peer && w->srcPort == *port && w->dst == listen && w->dstPort == 4242);
  FUZZ_CHECK(w->length == v->length && w->payloadLength == v->payloadLength);
  if (valid) FUZZ_CHECK(ChecksumValid(pkt, *w));
  RewriteAddrs(pkt, *w, flow->destination, flow->source);
  auto back = ParsePacket(pkt);
  FUZZ_CHECK(back && back->Source() == v->Destination() && back->Destination() == v->Source());
  if (valid) FUZZ_CHECK(ChecksumValid(pkt, *back));
  // lwIP's SYN answers get a larger MSS: only that option's value changes.
  if (v->proto == kProtoTCP) {
    const std::vector<uint8_t> before = pkt;
    const bool raised = RaiseMss(pkt, *back, 8960);
    auto again = ParsePacket(pkt);
    FUZZ_CHECK(again && again->length == back->length && again->payloadOffset == back->payloadOffset);
    if (valid) FUZZ_CHECK(ChecksumValid(pkt, *again));
    if (!raised) FUZZ_CHECK(pkt == before);
    if (raised) FUZZ_CHECK(MssOf(pkt, *again) == std::optional<uint16_t>(8960));
  }
  return 0;
}

}  // namespace tun_packet_fuzz
