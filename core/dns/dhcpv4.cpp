/*
 * Converts DHCPv4 messages between wire bytes and Message, builds the DISCOVER and extracts the
 * name servers from a reply. Parse checks the length once, copies the fixed fields by offset and
 * then runs up to three option areas through ReadOptions, which joins repeated codes. Serialize
 * goes the other way and splits long values again, but leaves sname and file as plain fields. The
 * functions keep no state between calls.
 */
#include "dns/dhcpv4.hpp"

#include "common/error.hpp"

#include <algorithm>

namespace krav::dns::dhcpv4 {

namespace {

constexpr std::array<uint8_t, 4> kCookie = {99, 130, 83, 99};

// Neither this nor Get16 and Get32 check bounds: Parse has already made sure of 240 bytes. The
// last fixed field, file, ends at 108 + 128 = 236, where the cookie starts.
template <size_t N>
void CopyOut(std::span<const uint8_t> wire, size_t at, std::array<uint8_t, N>& out) {
  std::copy_n(wire.begin() + at, N, out.begin());
}

uint16_t Get16(std::span<const uint8_t> w, size_t at) { return uint16_t(w[at] << 8 | w[at + 1]); }
uint32_t Get32(std::span<const uint8_t> w, size_t at) {
  // The bytes are widened before shifting, because a first byte of 128 or more shifted by 24 would
  // overflow a signed int.
  return uint32_t(w[at]) << 24 | uint32_t(w[at + 1]) << 16 | uint32_t(w[at + 2]) << 8 | w[at + 3];
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Adds one instance's bytes to the option of that code (joined, RFC 3396).
void Append(Message& m, uint8_t code, std::span<const uint8_t> value) {
  for (auto& [c, v] : m.options) {
    if (c == code) {
      v.insert(v.end(), value.begin(), value.end());
      return;
    }
  }
  m.options.emplace_back(code, std::vector<uint8_t>(value.begin(), value.end()));
}

// Reads the options of one area up to its end option or its end.
Error ReadOptions(std::span<const uint8_t> area, Message& m) {
  size_t at = 0;
  while (at < area.size()) {
    const uint8_t code = area[at++];
    // Pad and end are single bytes without a length, so both are handled before a length is read.
    // In 53, 1, 2, 255, 0 the option 53 gets the value 2, and the last byte is never looked at.
    if (code == OptPad) continue;
    if (code == OptEnd) break;
    if (at >= area.size()) return errorf("dhcpv4: option {} truncated", code);
    const size_t len = area[at++];
    // Comparing with the bytes that are left keeps the subspan inside the area. A length of 0 is
    // valid, and an area may also run out without an end option.
    if (len > area.size() - at) return errorf("dhcpv4: option {} truncated", code);
    Append(m, code, area.subspan(at, len));
    at += len;
  }
  return Error();
}

}  // namespace

const std::vector<uint8_t>* Message::Option(uint8_t code) const {
  for (const auto& [c, v] : options)
    if (c == code) return &v;
  return nullptr;
}

// A replaced option keeps its position, so the order on the wire does not change. Append, in
// contrast, extends the existing value.
void Message::SetOption(uint8_t code, std::vector<uint8_t> value) {
  for (auto& [c, v] : options) {
    if (c == code) {
      v = std::move(value);
      return;
    }
  }
  options.emplace_back(code, std::move(value));
}

std::optional<uint8_t> Message::Type() const {
  const auto* v = Option(OptMessageType);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

Result<Message> Parse(std::span<const uint8_t> wire) {
  if (wire.size() < kMinMessageSize) return Error::New("dhcpv4: message too short");
  Message m;
  m.op = wire[0];
  if (m.op != BootRequest && m.op != BootReply) return errorf("dhcpv4: bad op code {}", m.op);
  m.htype = wire[1];
  m.hlen = wire[2];
  m.hops = wire[3];
  m.xid = Get32(wire, 4);
  m.secs = Get16(wire, 8);
  m.flags = Get16(wire, 10);
  CopyOut(wire, 12, m.ciaddr);
  CopyOut(wire, 16, m.yiaddr);
  CopyOut(wire, 20, m.siaddr);
  CopyOut(wire, 24, m.giaddr);
  CopyOut(wire, 28, m.chaddr);
  CopyOut(wire, 44, m.sname);
  CopyOut(wire, 108, m.file);
  if (!std::equal(kCookie.begin(), kCookie.end(), wire.begin() + kHeaderSize))
    return Error::New("dhcpv4: bad magic cookie");
  if (Error e = ReadOptions(wire.subspan(kMinMessageSize), m)) return e;

  // Option 52 moves more options into file (1), sname (2) or both (3), read
  // in that order after the main area.
  auto overload = std::find_if(m.options.begin(), m.options.end(), [](const auto& o) { return o.first == OptOverload; });
  if (overload != m.options.end()) {
    if (overload->second.size() != 1 || overload->second[0] < 1 || overload->second[0] > 3)
      return Error::New("dhcpv4: bad overload option");
    // Copied first, because erasing the option invalidates the iterator. The value is a bit set: 3
    // has both bits, so both areas are read.
    const uint8_t which = overload->second[0];
    m.options.erase(overload);
    if (which & 1) {
      if (Error e = ReadOptions(m.file, m)) return e;
      m.file.fill(0);
    }
    if (which & 2) {
      if (Error e = ReadOptions(m.sname, m)) return e;
      m.sname.fill(0);
    }
    // An overloaded area may name the overload again: it has no meaning there.
    std::erase_if(m.options, [](const auto& o) { return o.first == OptOverload; });
  }
  return m;
}

std::vector<uint8_t> Serialize(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(kMinSendSize, kMinMessageSize + 64));
  out.push_back(m.op);
  out.push_back(m.htype);
  out.push_back(m.hlen);
  out.push_back(m.hops);
  Put16(out, uint16_t(m.xid >> 16));
  Put16(out, uint16_t(m.xid));
  Put16(out, m.secs);
  Put16(out, m.flags);
  for (const auto* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), m.chaddr.begin(), m.chaddr.end());
  out.insert(out.end(), m.sname.begin(), m.sname.end());
  out.insert(out.end(), m.file.begin(), m.file.end());
  out.insert(out.end(), kCookie.begin(), kCookie.end());
  for (const auto& [code, value] : m.options) {
    // Pad and end are framing that is written separately. An overload option would make the reader
    // look for options in sname and file, which hold plain data here.
    if (code == OptPad || code == OptEnd || code == OptOverload) continue;
    // An empty option is still one instance.
    size_t at = 0;
    // A value of 300 bytes becomes instances of 255 and 45 bytes, and one of 510 becomes two of
    // 255 with no empty one after them. The loop tests at its end so that an empty value is still
    // written once, with length 0.
    do {
      const size_t n = std::min<size_t>(255, value.size() - at);
      out.push_back(code);
      out.push_back(uint8_t(n));
      out.insert(out.end(), value.begin() + at, value.begin() + at + n);
      at += n;
    } while (at < value.size());
  }
  out.push_back(OptEnd);
  // The filler is zero, the pad code. With a 6-byte hardware address a DISCOVER takes 240 bytes
  // plus 24 of options, so 36 bytes are added.
  if (out.size() < kMinSendSize) out.resize(kMinSendSize, 0);
  return out;
}

Message NewDiscover(std::span<const uint8_t> hardwareAddr, uint32_t xid) {
  Message m;
  m.op = BootRequest;
  m.htype = 1;
  // An empty address is accepted: hlen is then 0 and the client identifier holds only the type
  // byte.
  const size_t n = std::min<size_t>(hardwareAddr.size(), m.chaddr.size());
  m.hlen = uint8_t(n);
  std::copy_n(hardwareAddr.begin(), n, m.chaddr.begin());
  m.xid = xid;
  // Asks the server to broadcast its OFFER, because the interface may not yet have an address to
  // which a unicast reply could be delivered.
  m.flags = kBroadcastFlag;
  m.SetOption(OptMessageType, {Discover});
  std::vector<uint8_t> id = {m.htype};
  id.insert(id.end(), hardwareAddr.begin(), hardwareAddr.begin() + n);
  m.SetOption(OptClientIdentifier, std::move(id));
  // Our receive buffer is 576 bytes, the least a server must honour.
  m.SetOption(OptMaxMessageSize, {0x02, 0x40});
  m.SetOption(OptParameterRequestList,
              {OptSubnetMask, OptRouter, OptDomainNameServer, OptDomainName, OptBroadcastAddress});
  return m;
}

std::vector<IpAddr> DomainNameServers(const Message& m) {
  std::vector<IpAddr> out;
  const auto* v = m.Option(OptDomainNameServer);
  // An uneven length rejects the whole option, which also keeps the four reads per step in bounds.
  // Eight bytes give two addresses, and an empty value gives none.
  if (!v || v->size() % 4 != 0) return out;
  for (size_t at = 0; at < v->size(); at += 4) out.push_back(IpAddr::V4((*v)[at], (*v)[at + 1], (*v)[at + 2], (*v)[at + 3]));
  return out;
}

}  // namespace krav::dns::dhcpv4
