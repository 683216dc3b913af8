/*
 * Converts between the protocol's messages and bytes: stream requests and responses, and UDP
 * messages with their fragments. The stream parsers have three outcomes, an error for bytes that
 * can never become valid, an empty result while more are needed, and a value with the count of
 * bytes it used, so a caller can append and parse again from the start. A datagram cannot grow, so
 * ParseUdpMessage treats missing bytes as an error. Defragger keeps unlocked state between calls
 * and is meant for one caller at a time.
 */
#include "transport/hysteria2/wire.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::hysteria2 {

namespace {

// Packets in progress at a time: a peer that starts more loses the new ones.
constexpr size_t kMaxInProgress = 1024;

const uint8_t* AsBytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A varint-prefixed text; nullopt while incomplete.
Result<std::optional<std::pair<std::string, size_t>>> ReadText(std::span<const uint8_t> b, size_t max,
                                                               const char* what) {
  auto len = ReadVarint(b);
  if (!len) return std::optional<std::pair<std::string, size_t>>();
  // Checked before waiting for the text, so an excessive length fails as soon as its varint is in,
  // and the sum below cannot overflow.
  if (len->first > max) return errorf("{} longer than {} bytes", what, max);
  size_t n = size_t(len->first), at = len->second;
  if (b.size() < at + n) return std::optional<std::pair<std::string, size_t>>();
  // The second value is the offset just past the text, prefix included: 6 for five characters
  // behind a one-byte length.
  return std::optional(std::pair(std::string(reinterpret_cast<const char*>(b.data() + at), n), at + n));
}

// Padding: only its length matters.
Result<std::optional<size_t>> SkipPadding(std::span<const uint8_t> b) {
  auto len = ReadVarint(b);
  if (!len) return std::optional<size_t>();
  if (len->first > kMaxPaddingLength) return errorf("padding longer than {} bytes", kMaxPaddingLength);
  // Counted from the start of b, so the caller adds it to its own position.
  size_t end = len->second + size_t(len->first);
  if (b.size() < end) return std::optional<size_t>();
  return std::optional(end);
}

void PutText(std::vector<uint8_t>& out, std::span<const uint8_t> t) {
  PutVarint(out, t.size());
  out.insert(out.end(), t.begin(), t.end());
}

}  // namespace

// Two bits of the first byte hold the length, leaving 6, 14, 30 or 62 for the value: 63 takes one
// byte, 64 two, 16384 four.
size_t VarintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// Big-endian, with the length code in the top two bits. 300 is 0x012c, takes two bytes and becomes
// 0x41 0x2c. Values must stay below 2^62, or the prefix would overlap them.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  size_t n = VarintLen(v);
  uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = uint8_t(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? uint8_t(byte | prefix) : byte);
  }
}

std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // The top two bits give 1, 2, 4 or 8 bytes. For 0x41 0x2c that is 2; v starts as 1 and ends as 1
  // << 8 | 0x2c = 300. A longer form than necessary is accepted too.
  size_t n = size_t(1) << (b[0] >> 6);
  if (b.size() < n) return std::nullopt;
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return std::pair(v, n);
}

std::vector<uint8_t> EncodeTcpRequest(std::string_view address, std::span<const uint8_t> padding) {
  std::vector<uint8_t> out;
  out.reserve(VarintLen(kTcpRequestType) + 2 + address.size() + 2 + padding.size());
  PutVarint(out, kTcpRequestType);
  PutText(out, {AsBytes(address), address.size()});
  PutText(out, padding);
  return out;
}

std::vector<uint8_t> EncodeTcpResponse(bool ok, std::string_view message, std::span<const uint8_t> padding) {
  std::vector<uint8_t> out;
  out.push_back(ok ? 0 : 1);
  PutText(out, {AsBytes(message), message.size()});
  PutText(out, padding);
  return out;
}

Result<std::optional<Parsed<TcpRequest>>> ParseTcpRequest(std::span<const uint8_t> b) {
  using Out = std::optional<Parsed<TcpRequest>>;
  auto type = ReadVarint(b);
  if (!type) return Out();
  if (type->first != kTcpRequestType) return errorf("unknown request type {:#x}", type->first);
  size_t at = type->second;
  auto addr = ReadText(b.subspan(at), kMaxAddressLength, "address");
  if (!addr.ok()) return addr.error();
  if (!*addr) return Out();
  at += (*addr)->second;
  auto pad = SkipPadding(b.subspan(at));
  if (!pad.ok()) return pad.error();
  if (!*pad) return Out();
  // The count covers type, address and padding; what follows is payload. An eight-character
  // address and 64 bytes of padding use 2 + 9 + 66 = 77, as a length of 64 already needs a
  // two-byte varint.
  return Out(Parsed<TcpRequest>{TcpRequest{std::move((*addr)->first)}, at + **pad});
}

Result<std::optional<Parsed<TcpResponse>>> ParseTcpResponse(std::span<const uint8_t> b) {
  using Out = std::optional<Parsed<TcpResponse>>;
  if (b.empty()) return Out();
  if (b[0] > 1) return errorf("unknown response status {}", b[0]);
  auto msg = ReadText(b.subspan(1), kMaxMessageLength, "message");
  if (!msg.ok()) return msg.error();
  if (!*msg) return Out();
  // ReadText counted from behind the status byte, hence the 1.
  size_t at = 1 + (*msg)->second;
  auto pad = SkipPadding(b.subspan(at));
  if (!pad.ok()) return pad.error();
  if (!*pad) return Out();
  return Out(Parsed<TcpResponse>{TcpResponse{b[0] == 0, std::move((*msg)->first)}, at + **pad});
}

// Must agree with what EncodeUdpMessage writes before the data, since FragmentUdpMessage sizes by
// it: a ten-character address makes 8 + 1 + 10 = 19.
size_t UdpHeaderSize(std::string_view address) { return 8 + VarintLen(address.size()) + address.size(); }

// Appends to out and leaves what is there. p is valid only until PutText, which may move the
// buffer.
void EncodeUdpMessage(const UdpMessage& m, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + 8);
  uint8_t* p = out.data() + at;
  p[0] = uint8_t(m.SessionID >> 24);
  p[1] = uint8_t(m.SessionID >> 16);
  p[2] = uint8_t(m.SessionID >> 8);
  p[3] = uint8_t(m.SessionID);
  p[4] = uint8_t(m.PacketID >> 8);
  p[5] = uint8_t(m.PacketID);
  p[6] = m.FragID;
  p[7] = m.FragCount;
  PutText(out, {AsBytes(m.Address), m.Address.size()});
  out.insert(out.end(), m.Data.begin(), m.Data.end());
}

Result<UdpMessage> ParseUdpMessage(std::span<const uint8_t> b) {
  // Eight fixed bytes and at least one for the address length.
  if (b.size() < 9) return errorf("short UDP message");
  UdpMessage m;
  m.SessionID = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  m.PacketID = uint16_t(b[4] << 8 | b[5]);
  m.FragID = b[6];
  m.FragCount = b[7];
  // Lets Defragger use FragID as an index into FragCount slots.
  if (m.FragCount == 0 || m.FragID >= m.FragCount) return errorf("bad fragment {} of {}", m.FragID, m.FragCount);
  auto addr = ReadText(b.subspan(8), kMaxAddressLength, "address");
  if (!addr.ok()) return addr.error();
  if (!*addr) return errorf("short UDP message");
  m.Address = std::move((*addr)->first);
  // A view into b, not a copy: the datagram's buffer must outlive the message.
  m.Data = b.subspan(8 + (*addr)->second);
  return m;
}

Result<std::vector<std::vector<uint8_t>>> FragmentUdpMessage(const UdpMessage& m, size_t maxSize) {
  std::vector<std::vector<uint8_t>> out;
  size_t header = UdpHeaderSize(m.Address);
  if (header + m.Data.size() <= maxSize) {
    UdpMessage one = m;
    one.FragID = 0;
    one.FragCount = 1;
    out.emplace_back().reserve(header + m.Data.size());
    EncodeUdpMessage(one, out.back());
    return out;
  }
  // Keeps room at 1 or more, as it is the divisor below.
  if (maxSize <= header) return errorf("UDP message too large");
  size_t room = maxSize - header;
  // Rounded up, and each fragment repeats the full header. With maxSize 1200, a 19-byte header and
  // 3000 bytes of data, room is 1181 and the three fragments carry 1181, 1181 and 638.
  size_t count = (m.Data.size() + room - 1) / room;
  // The count has to fit the one-byte FragCount field.
  if (count > 255) return errorf("UDP message too large");
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UdpMessage f = m;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    f.Data = m.Data.subspan(i * room, std::min(room, m.Data.size() - i * room));
    out.emplace_back().reserve(header + f.Data.size());
    EncodeUdpMessage(f, out.back());
  }
  return out;
}

std::optional<Defragger::Packet> Defragger::Feed(const UdpMessage& m) {
  if (m.FragCount <= 1) {
    // A whole message also discards any half-gathered packet of its session.
    sessions_.erase(m.SessionID);
    return Packet{m.SessionID, m.Address, std::vector<uint8_t>(m.Data.begin(), m.Data.end())};
  }
  if (m.FragID >= m.FragCount) return std::nullopt;
  auto it = sessions_.find(m.SessionID);
  if (it == sessions_.end()) {
    if (sessions_.size() >= kMaxInProgress) return std::nullopt;
    it = sessions_.emplace(m.SessionID, InProgress{}).first;
  }
  InProgress& p = it->second;
  // A session gathers one packet at a time: a fragment with another id or count throws away what
  // was there and starts over. Count 0 marks an entry just made.
  if (p.Count == 0 || p.PacketID != m.PacketID || p.Count != m.FragCount) {
    p = InProgress{};
    p.PacketID = m.PacketID;
    p.Count = m.FragCount;
    p.Frags.resize(m.FragCount);
    p.Got.assign(m.FragCount, false);
  }
  if (m.FragID == 0) p.Address = m.Address;
  if (p.Got[m.FragID]) return std::nullopt;  // a repeat
  p.Got[m.FragID] = true;
  p.Frags[m.FragID].assign(m.Data.begin(), m.Data.end());
  ++p.Have;
  p.Bytes += m.Data.size();
  if (p.Have < p.Count) return std::nullopt;
  // Fragment 0 decides the address; if it gave none, that of the completing fragment is used.
  Packet out{m.SessionID, p.Address.empty() ? m.Address : p.Address, {}};
  out.Data.reserve(p.Bytes);
  for (auto& f : p.Frags) out.Data.insert(out.Data.end(), f.begin(), f.end());
  // Comes last because p refers into the entry.
  sessions_.erase(it);
  return out;
}

}  // namespace krav::transport::hysteria2
