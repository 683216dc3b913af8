/*
 * Parses, rewrites and builds raw IP packets. ParsePacket checks the lengths and records offsets
 * in a view; the functions that take a view index the packet by it without checking again, so it
 * has to belong to the very bytes it is used with. Rewrites patch the checksums from the changed
 * bytes alone, while the builders sum the whole message through ChecksumAdd and ChecksumFold.
 */
#include "listener/tun/packet.hpp"

#include <bit>
#include <cstring>

namespace krav::listener::tun {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The transport checksum's pseudo header.
uint32_t pseudoSum(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t length) {
  uint32_t sum = 0;
  sum = ChecksumAdd(sum, {src.data(), src.size()});
  sum = ChecksumAdd(sum, {dst.data(), dst.size()});
  sum += proto;
  sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  return sum;
}

// RFC 1624: the checksum at p after the covered bytes changed from old to
// new (both of even length).
void updateChecksum(uint8_t* p, std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes) {
  // Takes the old words out by adding their complements, then adds the new ones. With a checksum
  // of 0x1234 and a word going from 0x0a00 to 0x0b00, 0xedcb + 0xf5ff + 0x0b00 folds to 0xeecb,
  // whose complement is 0x1134.
  uint32_t sum = static_cast<uint16_t>(~get16(p));
  for (size_t i = 0; i + 1 < oldBytes.size(); i += 2) sum += static_cast<uint16_t>(~get16(&oldBytes[i]));
  sum = ChecksumAdd(sum, newBytes);
  put16(p, static_cast<uint16_t>(~ChecksumFold(sum)));
}

size_t addrOffset(int version, bool source) {
  if (version == 4) return source ? 12 : 16;
  return source ? 8 : 24;
}

std::vector<uint8_t> ipHeader(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t payload) {
  std::vector<uint8_t> out;
  // The source's family alone picks the layout, so both addresses must be of the same one.
  if (src.Is4()) {
    out.assign(20, 0);
    out[0] = 0x45;
    // IPv4's length field counts the header, IPv6's below only what follows it.
    put16(&out[2], static_cast<uint16_t>(20 + payload));
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = proto;
    std::memcpy(&out[12], src.data(), 4);
    std::memcpy(&out[16], dst.data(), 4);
    // Summed last, when the other fields are set and the checksum field is still zero from assign.
    put16(&out[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, out))));
  } else {
    out.assign(40, 0);
    out[0] = 0x60;
    put16(&out[4], static_cast<uint16_t>(payload));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(&out[8], src.data(), 16);
    std::memcpy(&out[24], dst.data(), 16);
  }
  return out;
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> data) {
  // Four bytes at a time in the host's order into 64 bits (the ones'
  // complement sum does not depend on the order, RFC 1071; no carry is
  // lost below 16 GiB), swapped once at the end: segments of super-packets
  // are summed in full.
  const uint8_t* p = data.data();
  // An odd length counts as if a zero byte followed, so of a sum made in several calls only the
  // last piece may be odd.
  size_t n = data.size();
  uint64_t acc = 0;
  for (; n >= 16; p += 16, n -= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3];
  }
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  uint32_t tail = 0;
  std::memcpy(&tail, p, n);  // an odd last byte keeps its place in its word
  acc += tail;
  // Two rounds are needed: the first can itself carry into bit 32, the second then cannot.
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  uint32_t folded = static_cast<uint32_t>((acc & 0xffff) + (acc >> 16));
  folded = (folded & 0xffff) + (folded >> 16);
  folded = (folded & 0xffff) + (folded >> 16);
  uint16_t host = static_cast<uint16_t>(folded);
  // The bytes 12 34 were read as 0x3412 on a little-endian host; the swap gives 0x1234, the
  // network-order value the callers add to.
  if constexpr (std::endian::native == std::endian::little) host = static_cast<uint16_t>(host << 8 | host >> 8);
  sum += host;
  // Fold early so repeated calls cannot overflow.
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Not complemented; callers do that when they write a finished checksum. 0x1fffe, for example,
  // becomes 0xfffe + 1 = 0xffff.
  return static_cast<uint16_t>(sum);
}

std::optional<PacketView> ParsePacket(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  PacketView v;
  v.version = data[0] >> 4;
  const uint8_t* p = data.data();
  if (v.version == 4) {
    if (data.size() < 20) return std::nullopt;
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    size_t total = get16(p + 2);
    // The buffer may be longer than the packet: the view ends at total, and what follows is
    // ignored.
    if (ihl < 20 || total < ihl || total > data.size()) return std::nullopt;
    // The mask takes the more-fragments bit and the offset. The don't-fragment bit, 0x4000, lies
    // outside it and passes.
    uint16_t frag = get16(p + 6);
    if ((frag & 0x3fff) != 0) return std::nullopt;  // a fragment: no whole transport header
    v.proto = p[9];
    v.src = IpAddr::FromBytes(p + 12, 4);
    v.dst = IpAddr::FromBytes(p + 16, 4);
    v.transportOffset = ihl;
    v.length = total;
  } else if (v.version == 6) {
    if (data.size() < 40) return std::nullopt;
    size_t total = 40 + static_cast<size_t>(get16(p + 4));
    if (total > data.size()) return std::nullopt;
    // Read as the transport protocol itself: a packet with extension headers has another number
    // here and is refused by the default case.
    v.proto = p[6];
    v.src = IpAddr::FromBytes(p + 8, 16);
    v.dst = IpAddr::FromBytes(p + 24, 16);
    v.transportOffset = 40;
    v.length = total;
  } else {
    return std::nullopt;
  }
  const uint8_t* t = p + v.transportOffset;
  const size_t room = v.length - v.transportOffset;
  switch (v.proto) {
    case kProtoTCP: {
      if (room < 20) return std::nullopt;
      size_t off = static_cast<size_t>(t[12] >> 4) * 4;
      // Keeps the options and the payload's start inside the packet, which mssOption and
      // SplitPacket rely on.
      if (off < 20 || off > room) return std::nullopt;
      v.srcPort = get16(t);
      v.dstPort = get16(t + 2);
      v.tcpFlags = t[13];
      v.payloadOffset = v.transportOffset + off;
      v.payloadLength = room - off;
      return v;
    }
    case kProtoUDP: {
      if (room < 8) return std::nullopt;
      // May be less than the room the IP header leaves. The payload follows this field, so
      // v.length can reach beyond the payload's end.
      size_t len = get16(t + 4);
      if (len < 8 || len > room) return std::nullopt;
      v.srcPort = get16(t);
      v.dstPort = get16(t + 2);
      v.payloadOffset = v.transportOffset + 8;
      v.payloadLength = len - 8;
      return v;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      if ((v.proto == kProtoICMP) != (v.version == 4)) return std::nullopt;
      if (room < 8) return std::nullopt;
      v.icmpType = t[0];
      v.icmpCode = t[1];
      // Read whatever the type is; these bytes are an id and a sequence number in echo messages.
      v.icmpId = get16(t + 4);
      v.icmpSeq = get16(t + 6);
      v.payloadOffset = v.transportOffset + 8;
      v.payloadLength = room - 8;
      return v;
    }
    default:
      return std::nullopt;
  }
}

// The cost does not depend on the payload, which is not read. Both new addresses must be of the
// packet's own family, as alen bytes are taken from each, and a view that is not TCP is treated as
// UDP.
void RewriteAddrs(std::span<uint8_t> packet, const PacketView& view, const AddrPort& src, const AddrPort& dst) {
  uint8_t* p = packet.data();
  uint8_t* t = p + view.transportOffset;
  const size_t alen = view.version == 4 ? 4 : 16;
  // Old and new bytes of every field the transport checksum covers.
  uint8_t oldBytes[36], newBytes[36];
  std::memcpy(oldBytes, p + addrOffset(view.version, true), alen);
  std::memcpy(oldBytes + alen, p + addrOffset(view.version, false), alen);
  std::memcpy(oldBytes + 2 * alen, t, 4);
  std::memcpy(newBytes, src.addr.data(), alen);
  std::memcpy(newBytes + alen, dst.addr.data(), alen);
  put16(newBytes + 2 * alen, src.port);
  put16(newBytes + 2 * alen + 2, dst.port);
  const size_t n = 2 * alen + 4;
  // The IPv4 header checksum covers the addresses but not the ports, hence the shorter range.
  if (view.version == 4) updateChecksum(p + 10, {oldBytes, 2 * alen}, {newBytes, 2 * alen});
  if (view.proto == kProtoTCP) {
    updateChecksum(t + 16, {oldBytes, n}, {newBytes, n});
  } else if (get16(t + 6) != 0 || view.version == 6) {
    // Not reached for an IPv4 datagram with a zero field: it was sent without a checksum and stays
    // so.
    updateChecksum(t + 6, {oldBytes, n}, {newBytes, n});
    if (get16(t + 6) == 0) put16(t + 6, 0xffff);
  }
  // Written only now, since the old bytes had to be read first.
  std::memcpy(p + addrOffset(view.version, true), newBytes, alen);
  std::memcpy(p + addrOffset(view.version, false), newBytes + alen, alen);
  std::memcpy(t, newBytes + 2 * alen, 4);
}

namespace {

// Where the MSS option of a SYN's header starts (from the TCP header).
std::optional<size_t> mssOption(std::span<const uint8_t> packet, const PacketView& view) {
  if (view.proto != kProtoTCP || !(view.tcpFlags & kTcpSyn)) return std::nullopt;
  const uint8_t* t = packet.data() + view.transportOffset;
  const size_t end = view.payloadOffset - view.transportOffset;  // the header's length, checked by the parser
  for (size_t o = 20; o < end;) {
    const uint8_t kind = t[o];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-op
      ++o;
      continue;
    }
    // A length of 0 would keep the loop in place, and one past the end would lead into the
    // payload; either ends the search.
    if (o + 1 >= end || t[o + 1] < 2 || o + t[o + 1] > end) break;
    // The bounds test above puts the two value bytes inside the header. For the options 02 04 05
    // b4 right behind the fixed header, o is 20 and MssOf reads 0x05b4, which is 1460.
    if (kind == 2 && t[o + 1] == 4) return o;
    o += t[o + 1];
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> MssOf(std::span<const uint8_t> packet, const PacketView& view) {
  auto o = mssOption(packet, view);
  if (!o) return std::nullopt;
  return get16(packet.data() + view.transportOffset + *o + 2);
}

bool RaiseMss(std::span<uint8_t> packet, const PacketView& view, uint16_t mss) {
  auto at = mssOption(packet, view);
  if (!at) return false;
  uint8_t* t = packet.data() + view.transportOffset;
  const size_t o = *at;
  // A value already large enough is left alone and reported like a missing option: nothing
  // changed.
  if (get16(t + o + 2) >= mss) return false;
  // The 16-bit words that cover the value, for the checksum update (the
  // header's length is a multiple of 4, so they lie within it).
  const size_t from = (o + 2) & ~size_t{1}, to = (o + 5) & ~size_t{1};
  // At o = 20 the value fills one word, bytes 22 and 23. At o = 21, behind a no-op, it straddles
  // two, so bytes 22 to 25 are compared.
  uint8_t before[4], after[4];
  std::memcpy(before, t + from, to - from);
  put16(t + o + 2, mss);
  std::memcpy(after, t + from, to - from);
  updateChecksum(t + 16, {before, to - from}, {after, to - from});
  return true;
}

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  const size_t udpLen = 8 + payload.size();
  std::vector<uint8_t> out = ipHeader(src.addr, dst.addr, kProtoUDP, udpLen);
  const size_t t = out.size();
  // The new bytes are zero, so the checksum field adds nothing when the datagram is summed.
  out.resize(t + udpLen);
  put16(&out[t], src.port);
  put16(&out[t + 2], dst.port);
  put16(&out[t + 4], static_cast<uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(&out[t + 8], payload.data(), payload.size());
  uint32_t sum = pseudoSum(src.addr, dst.addr, kProtoUDP, udpLen);
  sum = ChecksumAdd(sum, {&out[t], udpLen});
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(sum));
  // Zero would say that there is no checksum, so 0xffff stands for it.
  put16(&out[t + 6], c == 0 ? 0xffff : c);
  return out;
}

std::vector<uint8_t> BuildICMPPacket(const IpAddr& from, const IpAddr& to, std::span<const uint8_t> icmp) {
  const uint8_t proto = from.Is4() ? kProtoICMP : kProtoICMPv6;
  std::vector<uint8_t> out = ipHeader(from, to, proto, icmp.size());
  const size_t t = out.size();
  out.insert(out.end(), icmp.begin(), icmp.end());
  // Too short to have a checksum field.
  if (icmp.size() < 4) return out;
  // The message may carry an old checksum, as the copy from BuildEchoReply does.
  put16(&out[t + 2], 0);
  // ICMPv6 sums a pseudo header too; ICMP for IPv4 does not.
  uint32_t sum = from.Is4() ? 0 : pseudoSum(from, to, proto, icmp.size());
  sum = ChecksumAdd(sum, {&out[t], icmp.size()});
  put16(&out[t + 2], static_cast<uint16_t>(~ChecksumFold(sum)));
  return out;
}

std::vector<uint8_t> BuildEchoReply(std::span<const uint8_t> request, const PacketView& view) {
  // Ends at view.length, so bytes behind the IP packet are not echoed.
  std::vector<uint8_t> icmp(request.begin() + static_cast<std::ptrdiff_t>(view.transportOffset),
                            request.begin() + static_cast<std::ptrdiff_t>(view.length));
  // The echo reply types of ICMP and ICMPv6. Code, id, sequence and data go back as they came. The
  // request's type is not tested here, so the caller must pass an echo request.
  icmp[0] = view.version == 4 ? 0 : 129;
  return BuildICMPPacket(view.dst, view.src, icmp);
}

}  // namespace krav::listener::tun
