/*
 * Converts between host:port text and a typed binary address, and carries datagrams over a byte
 * stream with that address in each frame. Sending runs from WriteTo through WriteDatagram, which
 * encodes the address and writes the whole frame from one buffer. Receiving takes the lengths and
 * the address first and leaves the payload in the stream, so exactly that many bytes must be
 * consumed before the next header can be read.
 */
#include "transport/sudoku/address.hpp"

#include "common/log/log.hpp"
#include "net/conn/io.hpp"
#include "net/deadline/pipe.hpp"
#include "transport/sudoku/codec.hpp"
#include "transport/sudoku/kip.hpp"

#include <charconv>
#include <cstring>

namespace krav::transport::sudoku {
namespace {

std::string joinHost(std::string_view host, uint16_t port) {
  std::string s;
  // A colon means an IPv6 literal, which needs brackets to keep the port apart: ::1 with port 53
  // becomes [::1]:53.
  if (host.find(':') != std::string_view::npos) {
    s = "[" + std::string(host) + "]";
  } else {
    s = std::string(host);
  }
  return s + ":" + std::to_string(port);
}

std::string ipText(const uint8_t* p, size_t n) {
  IpAddr ip = IpAddr::FromBytes(p, n);
  if (ip.Is4In6()) ip = ip.Unmap();
  return ip.String();
}

// A byte source over a span, for the byte-form decoder.
struct spanReader {
  std::span<const uint8_t> b;
  size_t off = 0;
  bool take(uint8_t* out, size_t n) {
    // off never passes b.size(), so the subtraction cannot wrap. A take that fails consumes
    // nothing.
    if (b.size() - off < n) return false;
    if (n) std::memcpy(out, b.data() + off, n);
    off += n;
    return true;
  }
};

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp.ok()) return hp.error();
  auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number up to 65535: an empty port, "80x" and "65536" all fail here.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 || portText.empty())
    return errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", portText);
  std::string_view h = host;
  // The binary form has no field for an IPv6 zone, so fe80::1%eth0 is encoded as fe80::1.
  if (auto pct = h.find('%'); pct != std::string_view::npos) h = h.substr(0, pct);
  std::vector<uint8_t> out;
  // Text that does not parse as an IP literal is sent as a domain name, without being resolved
  // here.
  if (auto ip = IpAddr::Parse(h); ip.ok()) {
    IpAddr a = *ip;
    if (a.Is4() || a.Is4In6()) {
      auto b4 = a.Unmap().As4();
      out.push_back(1);
      out.insert(out.end(), b4.begin(), b4.end());
    } else {
      auto b16 = a.As16();
      out.push_back(4);
      out.insert(out.end(), b16.begin(), b16.end());
    }
  } else {
    // The domain's length travels in a single byte.
    if (h.size() > 255) return errorf("domain too long");
    out.push_back(3);
    out.push_back(uint8_t(h.size()));
    out.insert(out.end(), h.begin(), h.end());
  }
  // Port 443 goes out as 01 BB.
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
  return out;
}

// Reads the type, then just the bytes that type calls for, so whatever follows the address stays
// in the stream for the next reader.
awaitable<Result<std::string>> DecodeAddress(StreamConn& r) {
  uint8_t t = 0;
  if (auto st = co_await net::ReadFull(r, std::span<uint8_t>(&t, 1)); !st.ok()) co_return st.error();
  // The longest read is a 255-byte domain plus its two port bytes, 257 in all.
  uint8_t buf[258];
  std::string host;
  switch (t) {
    case 1:
    case 4: {
      size_t n = t == 1 ? 4 : 16;
      // Address and port come in one read: 6 bytes for IPv4, 18 for IPv6.
      if (auto st = co_await net::ReadFull(r, std::span<uint8_t>(buf, n + 2)); !st.ok()) co_return st.error();
      host = ipText(buf, n);
      co_return joinHost(host, uint16_t(buf[n] << 8 | buf[n + 1]));
    }
    case 3: {
      uint8_t len = 0;
      if (auto st = co_await net::ReadFull(r, std::span<uint8_t>(&len, 1)); !st.ok()) co_return st.error();
      if (auto st = co_await net::ReadFull(r, std::span<uint8_t>(buf, size_t(len) + 2)); !st.ok())
        co_return st.error();
      host.assign(reinterpret_cast<const char*>(buf), len);
      co_return joinHost(host, uint16_t(buf[len] << 8 | buf[len + 1]));
    }
    default:
      co_return errorf("unknown address type: {}", t);
  }
}

Result<std::string> DecodeAddressBytes(std::span<const uint8_t> b) {
  spanReader r{b};
  uint8_t t = 0, buf[258];
  // Empty input reports a plain end of file; input cut off after the type byte reports an
  // unexpected one.
  if (!r.take(&t, 1)) return ErrEof();
  switch (t) {
    case 1:
    case 4: {
      size_t n = t == 1 ? 4 : 16;
      if (!r.take(buf, n + 2)) return net::ErrUnexpectedEof();
      return joinHost(ipText(buf, n), uint16_t(buf[n] << 8 | buf[n + 1]));
    }
    case 3: {
      uint8_t len = 0;
      // The order matters: the first take sets len, which sizes the second.
      if (!r.take(&len, 1) || !r.take(buf, size_t(len) + 2)) return net::ErrUnexpectedEof();
      return joinHost(std::string_view(reinterpret_cast<const char*>(buf), len), uint16_t(buf[len] << 8 | buf[len + 1]));
    }
    default:
      return errorf("unknown address type: {}", t);
  }
}

awaitable<Status> WriteDatagram(StreamConn& w, std::string_view addr, std::span<const uint8_t> payload) {
  auto a = EncodeAddress(addr);
  if (!a.ok()) co_return wrapf(a.error(), "encode address: {}", a.error());
  // Both lengths are sent as 16-bit fields, so neither part may exceed 65535 bytes.
  if (a->empty() || a->size() > 65535) co_return errorf("address too long: {}", a->size());
  if (payload.size() > 65535) co_return errorf("payload too large: {}", payload.size());
  // A 7-byte IPv4 address with a 300-byte payload gives the header 00 07 01 2C.
  std::array<uint8_t, 4> h = {uint8_t(a->size() >> 8), uint8_t(a->size()), uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  // One write per datagram: the record layer then seals it as one record.
  std::vector<uint8_t> msg(4 + a->size() + payload.size());
  std::memcpy(msg.data(), h.data(), 4);
  std::memcpy(msg.data() + 4, a->data(), a->size());
  if (!payload.empty()) std::memcpy(msg.data() + 4 + a->size(), payload.data(), payload.size());
  co_return co_await writeFull(w, msg);
}

// Returns with the stream standing at the first payload byte; the caller has to read or discard
// the returned number of bytes.
awaitable<Result<std::pair<std::string, size_t>>> readDatagramHeaderAndAddress(StreamConn& r) {
  uint8_t h[4];
  if (auto st = co_await net::ReadFull(r, h); !st.ok()) co_return st.error();
  size_t alen = size_t(h[0]) << 8 | h[1], plen = size_t(h[2]) << 8 | h[3];
  if (alen == 0) co_return errorf("invalid address length: {}", alen);
  std::vector<uint8_t> a(alen);
  if (auto st = co_await net::ReadFull(r, a); !st.ok()) co_return st.error();
  auto addr = DecodeAddressBytes(a);
  if (!addr.ok()) co_return wrapf(addr.error(), "decode address: {}", addr.error());
  co_return std::pair{std::move(*addr), plen};
}

awaitable<Result<Datagram>> ReadDatagram(StreamConn& r) {
  auto h = co_await readDatagramHeaderAndAddress(r);
  if (!h.ok()) co_return h.error();
  // The payload is sized from the 16-bit length field, so a frame allocates at most 65535 bytes
  // for it.
  Datagram d{std::move(h->first), std::vector<uint8_t>(h->second)};
  if (!d.payload.empty())
    if (auto st = co_await net::ReadFull(r, d.payload); !st.ok()) co_return st.error();
  co_return d;
}

// Does no name lookup: a domain name comes back as an error, which ReadFrom takes as a reason to
// skip the datagram.
Result<AddrPort> parseDatagramUDPAddr(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp.ok()) return hp.error();
  auto ip = IpAddr::Parse(hp->first);
  if (!ip.ok()) return ip.error();
  unsigned port = 0;
  const auto& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535)
    return errorf("invalid port \"{}\"", p);
  return AddrPort{ip->Unmap(), uint16_t(port)};
}

awaitable<Result<std::pair<size_t, AddrPtr>>> UoTPacketConn::ReadFrom(std::span<uint8_t> b) {
  for (;;) {
    auto h = co_await readDatagramHeaderAndAddress(*conn_);
    if (!h.ok()) co_return h.error();
    auto [addr, plen] = std::move(*h);
    auto udp = parseDatagramUDPAddr(addr);
    // In both cases the payload is discarded first, so that the next read starts at a header. The
    // short buffer is tested before the address, so the log line is reached only when udp holds an
    // error.
    if (b.size() < plen || !udp.ok()) {
      if (auto st = co_await net::Discard(*conn_, plen); !st.ok()) co_return st.error();
      if (b.size() < plen) co_return net::deadline::ErrShortBuffer();
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", addr, udp.error());
      continue;
    }
    // An empty datagram is valid: it returns size 0 with its sender's address and does not mean
    // the end of the stream.
    if (plen)
      if (auto st = co_await net::ReadFull(*conn_, b.first(plen)); !st.ok()) co_return st.error();
    co_return std::pair<size_t, AddrPtr>{plen, std::make_shared<UdpAddr>(*udp)};
  }
}

awaitable<Result<size_t>> UoTPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  if (!to) co_return errorf("address is nil");
  // Held until the frame is fully written. Writing can suspend and take several partial writes,
  // between which another task's frame could otherwise slip in.
  auto g = co_await writeMu_.Lock();
  if (auto st = co_await WriteDatagram(*conn_, to->String(), b); !st.ok()) co_return st.error();
  // Counts the payload alone, not the header and address sent with it.
  co_return b.size();
}

}  // namespace krav::transport::sudoku
