/*
 * Translates protocol messages to bytes and back, and splits and rejoins UDP messages too large
 * for one datagram. Encoders append fields in a fixed order that the matching parser must read
 * back identically, since nothing on the wire names a field. Stream parsers run a cursor that
 * remembers running out of bytes, so a caller can retry with a longer buffer. A datagram is whole
 * or invalid, so unpacking it returns an error instead. Outgoing messages go through fragmentation
 * and then packing, incoming ones through unpacking and then the defragmenter; the port list
 * parser stands apart.
 */
#include "transport/hysteria/wire.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <charconv>

namespace krav::transport::hysteria {

namespace {

void HyPut16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void HyPut32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
void HyPut64(std::vector<uint8_t>& o, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
}
// The length prefix has two bytes, so t must not exceed 65535 bytes.
void HyPutText(std::vector<uint8_t>& o, std::string_view t) {
  HyPut16(o, uint16_t(t.size()));
  o.insert(o.end(), t.begin(), t.end());
}

// A cursor over bytes that may end early.
struct HyReader {
  std::span<const uint8_t> b;
  size_t at = 0;
  // Never cleared once set, which lets a parser read all its fields and check once at the end;
  // values read after that point are placeholders.
  bool short_ = false;
  uint64_t Num(int n) {
    // at never passes b.size(), so this subtraction cannot wrap. A failed read moves at to the
    // end, which makes later non-empty reads fail as well.
    if (b.size() - at < size_t(n)) {
      short_ = true;
      at = b.size();
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b[at++];
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (b.size() - at < n) {
      short_ = true;
      at = b.size();
      return {};
    }
    // The view points into b; the parsers copy it into a std::string so that their results outlive
    // the receive buffer.
    std::string_view s(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
    return s;
  }
  std::string_view Text() {
    size_t n = Num(2);
    if (short_) return {};
    return Bytes(n);
  }
};

}  // namespace

std::vector<uint8_t> EncodeClientHello(uint64_t sendBps, uint64_t recvBps, std::span<const uint8_t> auth) {
  std::vector<uint8_t> o;
  // 19 = version 1 + two rates of 8 + auth length 2.
  o.reserve(19 + auth.size());
  o.push_back(kProtocolVersion);
  HyPut64(o, sendBps);
  HyPut64(o, recvBps);
  HyPut16(o, uint16_t(auth.size()));
  o.insert(o.end(), auth.begin(), auth.end());
  return o;
}

std::vector<uint8_t> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  std::vector<uint8_t> o;
  o.reserve(5 + host.size());
  o.push_back(udp ? 1 : 0);
  HyPutText(o, host);
  HyPut16(o, port);
  return o;
}

std::vector<uint8_t> EncodeServerHello(const ServerHello& h) {
  std::vector<uint8_t> o;
  o.push_back(h.OK ? 1 : 0);
  HyPut64(o, h.SendBPS);
  HyPut64(o, h.RecvBPS);
  HyPutText(o, h.Message);
  return o;
}

std::vector<uint8_t> EncodeServerResponse(const ServerResponse& r) {
  std::vector<uint8_t> o;
  o.push_back(r.OK ? 1 : 0);
  HyPut32(o, r.UDPSessionID);
  HyPutText(o, r.Message);
  return o;
}

// The shortest complete hello is 19 bytes. With the message "ok" it takes 21, so if b holds 25,
// Used is 21 and the last 4 bytes belong to whatever follows on the stream.
std::optional<Parsed<ServerHello>> ParseServerHello(std::span<const uint8_t> b) {
  HyReader r{b};
  ServerHello h;
  h.OK = r.Num(1) == 1;
  h.SendBPS = r.Num(8);
  h.RecvBPS = r.Num(8);
  h.Message = std::string(r.Text());
  if (r.short_) return std::nullopt;
  return Parsed<ServerHello>{std::move(h), r.at};
}

std::optional<Parsed<ServerResponse>> ParseServerResponse(std::span<const uint8_t> b) {
  HyReader r{b};
  ServerResponse s;
  s.OK = r.Num(1) == 1;
  s.UDPSessionID = uint32_t(r.Num(4));
  s.Message = std::string(r.Text());
  if (r.short_) return std::nullopt;
  return Parsed<ServerResponse>{std::move(s), r.at};
}

// Version is handed back as read, without comparing it to kProtocolVersion.
std::optional<Parsed<ClientHello>> ParseClientHello(std::span<const uint8_t> b) {
  HyReader r{b};
  ClientHello h;
  h.Version = uint8_t(r.Num(1));
  h.SendBPS = r.Num(8);
  h.RecvBPS = r.Num(8);
  h.Auth = std::string(r.Text());
  if (r.short_) return std::nullopt;
  return Parsed<ClientHello>{std::move(h), r.at};
}

std::optional<Parsed<ClientRequest>> ParseClientRequest(std::span<const uint8_t> b) {
  HyReader r{b};
  ClientRequest q;
  q.UDP = r.Num(1) == 1;
  q.Host = std::string(r.Text());
  q.Port = uint16_t(r.Num(2));
  if (r.short_) return std::nullopt;
  return Parsed<ClientRequest>{std::move(q), r.at};
}

void UdpMessage::Pack(std::vector<uint8_t>& out) const {
  // Clearing keeps the capacity, so a caller can reuse one buffer for many messages.
  out.clear();
  out.reserve(Size());
  HyPut32(out, SessionID);
  HyPutText(out, Host);
  HyPut16(out, Port);
  HyPut16(out, MsgID);
  out.push_back(FragID);
  out.push_back(FragCount);
  HyPut16(out, uint16_t(Data.size()));
  out.insert(out.end(), Data.begin(), Data.end());
}

std::vector<uint8_t> UdpMessage::Pack() const {
  std::vector<uint8_t> o;
  Pack(o);
  return o;
}

Error UdpMessage::Unpack(std::span<const uint8_t> b) {
  HyReader r{b};
  SessionID = uint32_t(r.Num(4));
  Host = std::string(r.Text());
  Port = uint16_t(r.Num(2));
  MsgID = uint16_t(r.Num(2));
  FragID = uint8_t(r.Num(1));
  FragCount = uint8_t(r.Num(1));
  size_t d = r.Num(2);
  // By now the fields above have been overwritten, so after an error the object no longer holds
  // its earlier message.
  if (r.short_) return Error::New("unexpected EOF", ErrorKind::Eof);
  if (d != b.size() - r.at) return errorf("invalid data length");
  // No copy is made: b's storage must outlive each use of Data.
  Data = b.subspan(r.at);
  return {};
}

std::vector<UdpMessage> FragUdpMessage(const UdpMessage& m, size_t maxSize) {
  if (m.Size() <= maxSize) return {m};
  // At least one data byte per fragment, so the division below never sees zero, even when the
  // header alone fills maxSize.
  size_t f = maxSize > m.HeaderSize() ? maxSize - m.HeaderSize() : 1;
  size_t d = m.Data.size();
  // Rounds up: an 11-byte host makes a 25-byte header, so maxSize 1200 leaves f = 1175, and 3000
  // data bytes give 3 fragments of 1175, 1175 and 650.
  size_t count = (d + f - 1) / f;
  std::vector<UdpMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UdpMessage p = m;
    p.FragID = uint8_t(i);
    p.FragCount = uint8_t(count);
    p.Data = m.Data.subspan(i * f, std::min(f, d - i * f));
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<UdpMessage> Defragger::Feed(const UdpMessage& m) {
  if (m.FragCount <= 1) return m;
  // FragID comes from the peer and indexes frags_ below, which has FragCount slots for a new
  // message.
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    frags_[m.FragID].emplace(m.Data.begin(), m.Data.end());
    count_ = 1;
    return std::nullopt;
  }
  // The stored slot count may differ from this fragment's FragCount, hence the second bound.
  // Dropping repeats keeps count_ equal to the number of filled slots.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  frags_[m.FragID].emplace(m.Data.begin(), m.Data.end());
  // Fragments may arrive in any order, such as 2, 0, 1; equality means that each slot is filled,
  // so the loop below can dereference them all.
  if (++count_ != frags_.size()) return std::nullopt;
  joined_.clear();
  for (auto& f : frags_) joined_.insert(joined_.end(), f->begin(), f->end());
  UdpMessage whole = m;
  whole.FragID = 0;
  whole.FragCount = 1;
  whole.Data = joined_;
  return whole;
}

namespace {

// The whole item must be digits: "80x", " 80" and "70000" are refused, while "0" passes.
std::optional<uint16_t> HyPort(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view s) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  // <= lets an empty list or a trailing comma yield one empty item, which HyPort rejects: "443,"
  // is an error.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t dash = item.find('-');
    if (dash != std::string_view::npos) {
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      if (b.find('-') != std::string_view::npos) return errorf("invalid port range");
      auto lo = HyPort(a), hi = HyPort(b);
      if (!lo || !hi) return errorf("invalid port range");
      // Reversed bounds are accepted, so "1002-1000" gives 1000, 1001, 1002.
      unsigned from = std::min(*lo, *hi), to = std::max(*lo, *hi);
      // The counter is wider than a port because a 16-bit one would wrap after 65535 and never
      // exceed to.
      for (unsigned p = from; p <= to; ++p) ports.push_back(uint16_t(p));
    } else {
      auto p = HyPort(item);
      if (!p) return errorf("invalid port");
      ports.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ports.empty()) return errorf("invalid port");
  return ports;
}

}  // namespace krav::transport::hysteria
