/*
 * Builds and parses the byte formats of the tunnel: varints, capsules, HTTP/3 frames and settings,
 * HTTP datagrams, and the IP and ICMP headers of the packets carried. Capsules and frames share
 * one type-length-value reader, which returns 0 until a whole element has arrived, so a caller
 * adds bytes and tries again. The readers of frames and datagrams return views into the caller's
 * buffer, which must outlive them. ComposeDatagram edits a packet in place, while TooBigICMP
 * builds a new packet that answers one too large to send. No state is kept between calls.
 */
#include "transport/masque/wire.hpp"

#include <algorithm>

namespace krav::transport::masque {

// Two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the value.
size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// Writes the shortest form, high byte first. 300 is 0x012c and takes two bytes, 0x41 0x2c. The
// value must be below 2^62, because the mask on the first byte drops the two top bits.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  const size_t n = VarintLen(v);
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    if (i == 0) byte = static_cast<uint8_t>((byte & 0x3f) | prefix);
    out.push_back(byte);
  }
}

// Returns the bytes used, or 0 when b ends before the varint does, in which case v is left
// untouched. The top two bits of the first byte give the length as a power of two: 0x41 has 01
// there, so two bytes are read.
size_t ReadVarint(std::span<const uint8_t> b, uint64_t& v) {
  if (b.empty()) return 0;
  const size_t n = size_t{1} << (b[0] >> 6);
  if (b.size() < n) return 0;
  uint64_t x = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) x = (x << 8) | b[i];
  v = x;
  return n;
}

std::vector<uint8_t> DatagramCapsule(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(1 + VarintLen(packet.size()) + packet.size());
  out.push_back(0x00);
  AppendVarint(out, packet.size());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::vector<uint8_t> RouteAdvertisementCapsule(std::span<const IPRange> ranges) {
  std::vector<uint8_t> value;
  for (const IPRange& r : ranges) {
    // The address length is not written to the capsule; a reader derives it from the version byte,
    // so the two must agree.
    const size_t n = r.version == 6 ? 16 : 4;
    value.push_back(r.version);
    value.insert(value.end(), r.start.begin(), r.start.begin() + n);
    value.insert(value.end(), r.end.begin(), r.end.begin() + n);
    value.push_back(r.protocol);
  }
  std::vector<uint8_t> out;
  AppendVarint(out, kCapsuleRouteAdvertisement);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<uint8_t> DefaultRouteAdvertisement() {
  IPRange v4;
  v4.version = 4;
  // The start addresses are left at their defaults; only the first 4 bytes of the end address are
  // set, as no more are sent for IPv4.
  for (size_t i = 0; i < 4; ++i) v4.end[i] = 0xff;
  IPRange v6;
  v6.version = 6;
  v6.end.fill(0xff);
  const IPRange ranges[] = {v4, v6};
  return RouteAdvertisementCapsule(ranges);
}

namespace {

// Type, length and value, as capsules and HTTP/3 frames share them.
Result<size_t> readTypeLengthValue(std::span<const uint8_t> b, WireFrame& out, const char* what) {
  uint64_t type = 0;
  uint64_t length = 0;
  const size_t t = ReadVarint(b, type);
  if (t == 0) return size_t{0};
  const size_t l = ReadVarint(b.subspan(t), length);
  if (l == 0) return size_t{0};
  // Checked before waiting for the value, so an oversized element is refused as soon as its head
  // is read instead of being buffered. It also bounds the cast to size_t below.
  if (length > kMaxWireLength) return errorf("connect-ip: {} of {} bytes exceeds {}", what, length, kMaxWireLength);
  const size_t head = t + l;
  // The subtraction cannot wrap, since both varints were read from b; adding length to head
  // instead would need its own overflow check. out is written only once the whole value is there.
  if (b.size() - head < length) return size_t{0};
  out.type = type;
  out.value = b.subspan(head, static_cast<size_t>(length));
  return head + static_cast<size_t>(length);
}

}  // namespace

Result<size_t> ReadCapsule(std::span<const uint8_t> b, WireFrame& out) {
  return readTypeLengthValue(b, out, "capsule");
}

Result<size_t> ReadH3Frame(std::span<const uint8_t> b, WireFrame& out) {
  return readTypeLengthValue(b, out, "HTTP/3 frame");
}

// The payload must be a complete frame's, so a varint cut short is an error here, not a request
// for more bytes. An empty payload gives an empty list; repeated ids are all kept, in order.
Result<std::vector<Setting>> ReadSettings(std::span<const uint8_t> payload) {
  std::vector<Setting> settings;
  while (!payload.empty()) {
    uint64_t id = 0;
    uint64_t value = 0;
    const size_t a = ReadVarint(payload, id);
    const size_t b = a == 0 ? 0 : ReadVarint(payload.subspan(a), value);
    if (a == 0 || b == 0) return errorf("connect-ip: malformed SETTINGS frame");
    settings.emplace_back(id, value);
    payload = payload.subspan(a + b);
  }
  return settings;
}

// The payload is built first because its length has to precede it.
std::vector<uint8_t> SettingsFrame(std::span<const Setting> settings) {
  std::vector<uint8_t> payload;
  for (const auto& [id, value] : settings) {
    AppendVarint(payload, id);
    AppendVarint(payload, value);
  }
  std::vector<uint8_t> out;
  AppendVarint(out, kH3FrameSettings);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> ClientControlStreamPrefix() {
  const Setting settings[] = {{kSettingH3Datagram, 1}, {kSettingServiceDatagram, 1}};
  std::vector<uint8_t> out;
  // The stream type is sent once, at the very start of the stream, and HTTP/3 requires SETTINGS to
  // be the first frame after it.
  AppendVarint(out, kH3StreamControl);
  std::vector<uint8_t> frame = SettingsFrame(settings);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::vector<uint8_t> H3Datagram(uint64_t streamId, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(VarintLen(streamId / 4) + 1 + packet.size());
  // Client-opened bidirectional streams have ids divisible by 4, so the quarter loses nothing:
  // stream 8 is sent as 2. The zero byte that follows is the context ID that ReadH3Datagram
  // insists on.
  AppendVarint(out, streamId / 4);
  out.push_back(0x00);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Returns a view of the IP packet behind the two varints. It may be empty and its contents are not
// looked at; CheckIncomingPacket does that.
Result<std::span<const uint8_t>> ReadH3Datagram(std::span<const uint8_t> datagram, uint64_t streamId) {
  uint64_t quarter = 0;
  const size_t q = ReadVarint(datagram, quarter);
  if (q == 0) return errorf("connect-ip: malformed datagram: too short");
  if (quarter != streamId / 4) return errorf("connect-ip: datagram for unknown stream {}", quarter * 4);
  uint64_t context = 0;
  const size_t c = ReadVarint(datagram.subspan(q), context);
  if (c == 0) return errorf("connect-ip: malformed datagram: too short");
  if (context != 0) return errorf("connect-ip: datagram with unknown context ID {}", context);
  return datagram.subspan(q + c);
}

uint16_t IPv4HeaderChecksum(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < 20 && i + 1 < header.size(); i += 2) {
    // Bytes 10 and 11 hold the checksum itself, which counts as zero in the sum, so the old value
    // need not be cleared first.
    if (i == 10) continue;
    sum += (uint32_t{header[i]} << 8) | header[i + 1];
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The result is folded to 16 bits but not inverted, so it can be passed as sum for the next piece.
// Each piece but the last must have an even length, because an odd final byte is padded with a
// zero.
uint32_t OnesComplementSum(std::span<const uint8_t> b, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (uint32_t{b[i]} << 8) | b[i + 1];
  if (i < b.size()) sum += uint32_t{b[i]} << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

namespace {

void masquePutU16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

}  // namespace

Result<std::vector<uint8_t>> TooBigICMP(std::span<const uint8_t> packet) {
  // Guarantees at least 20 bytes for IPv4 and 40 for IPv6, which the address copies below rely on.
  if (Error e = CheckIncomingPacket(packet)) return e;
  if ((packet[0] >> 4) == 4) {
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > packet.size()) return errorf("connect-ip: malformed IPv4 header");
    // The invoking header and the first 8 bytes of its payload.
    const size_t quoted = std::min(packet.size(), ihl + 8);
    std::vector<uint8_t> out(20 + 8 + quoted, 0);
    out[0] = 0x45;
    masquePutU16(&out[2], static_cast<uint32_t>(out.size()));
    out[8] = 64;
    out[9] = 1;  // ICMP
    // The addresses are swapped, so the answer goes back to the packet's sender and appears to
    // come from its destination.
    std::copy(packet.begin() + 16, packet.begin() + 20, out.begin() + 12);
    std::copy(packet.begin() + 12, packet.begin() + 16, out.begin() + 16);
    // Has to follow every other header field, while the checksum bytes are still zero. The ICMP
    // sum below likewise needs the quoted bytes in place.
    masquePutU16(&out[10], ~OnesComplementSum(std::span(out).first(20)) & 0xffff);
    uint8_t* icmp = &out[20];
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed
    masquePutU16(&icmp[6], kTunnelMTU);
    std::copy(packet.begin(), packet.begin() + quoted, icmp + 8);
    masquePutU16(&icmp[2], ~OnesComplementSum(std::span(out).subspan(20)) & 0xffff);
    return out;
  }
  // As much of the invoking packet as keeps the answer within the minimum MTU.
  const size_t quoted = std::min(packet.size(), kTunnelMTU - 40 - 8);
  const size_t icmpLen = 8 + quoted;
  std::vector<uint8_t> out(40 + icmpLen, 0);
  out[0] = 0x60;
  masquePutU16(&out[4], static_cast<uint32_t>(icmpLen));
  out[6] = 58;  // ICMPv6
  out[7] = 64;
  std::copy(packet.begin() + 24, packet.begin() + 40, out.begin() + 8);
  std::copy(packet.begin() + 8, packet.begin() + 24, out.begin() + 24);
  uint8_t* icmp = &out[40];
  icmp[0] = 2;  // packet too big
  icmp[4] = static_cast<uint8_t>(kTunnelMTU >> 24);
  icmp[5] = static_cast<uint8_t>(kTunnelMTU >> 16);
  icmp[6] = static_cast<uint8_t>(kTunnelMTU >> 8);
  icmp[7] = static_cast<uint8_t>(kTunnelMTU);
  std::copy(packet.begin(), packet.begin() + quoted, icmp + 8);
  // Pseudo-header: addresses, upper-layer length, next header.
  uint32_t sum = OnesComplementSum(std::span(out).subspan(8, 32));
  // The IPv6 addresses take 32 bytes, an even length, so the sums can be chained; the length and
  // the next header value 58 are added as plain numbers.
  sum = OnesComplementSum(std::span(out).subspan(40), sum + static_cast<uint32_t>(icmpLen) + 58);
  masquePutU16(&icmp[2], ~sum & 0xffff);
  return out;
}

Error ComposeDatagram(std::span<uint8_t> packet) {
  // An empty packet passes unchanged here, unlike in CheckIncomingPacket.
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return errorf("connect-ip: IPv4 packet too short");
    // A TTL of 1 would reach 0 on this hop, so the packet is refused before anything in it is
    // changed.
    if (packet[8] <= 1) return errorf("connect-ip: datagram TTL too small: {}", packet[8]);
    --packet[8];
    const uint16_t sum = IPv4HeaderChecksum(packet);
    packet[10] = static_cast<uint8_t>(sum >> 8);
    packet[11] = static_cast<uint8_t>(sum);
    return {};
  }
  if (version == 6) {
    if (packet.size() < 40) return errorf("connect-ip: IPv6 packet too short");
    if (packet[7] <= 1) return errorf("connect-ip: datagram Hop Limit too small: {}", packet[7]);
    // The IPv6 header has no checksum, so nothing else needs updating.
    --packet[7];
    return {};
  }
  return errorf("connect-ip: unknown IP versions: {}", version);
}

// Checks only the version and the minimum header size; the length fields inside the packet are not
// compared with its real size.
Error CheckIncomingPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return errorf("connect-ip: empty packet");
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return errorf("connect-ip: malformed datagram: too short");
    return {};
  }
  if (version == 6) {
    if (packet.size() < 40) return errorf("connect-ip: malformed datagram: too short");
    return {};
  }
  return errorf("connect-ip: unknown IP versions: {}", version);
}

}  // namespace krav::transport::masque
