/*
 * Carries UDP datagrams over a byte stream, one frame per datagram. On the client side PacketConn
 * writes and reads frames, holding the version 2 header back until the first WriteTo. On the
 * server side ReadRequest takes that header once, and ReadServerDatagram then takes one datagram
 * per call. Two address numberings meet here: the marker and the request keep SOCKS5 types, while
 * frames use 0, 1 and 2. Nothing marks a frame's start, so a read that stops midway leaves the
 * stream out of step.
 */
#include "transport/uot/uot.hpp"

#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"

#include <cstring>

namespace krav::transport::uot {

namespace {

// SOCKS5 types 1, 4, 3 become 0, 1, 2.
Result<std::vector<uint8_t>> uotAddr(const AddrPtr& to) {
  auto a = socks5::ParseAddrToSocksAddr(to);
  if (!a) return errorf("invalid target address: {}", to ? to->String() : "<nil>");
  std::vector<uint8_t> out(a->Bytes().begin(), a->Bytes().end());
  switch (out[0]) {
    case socks5::AtypIPv4: out[0] = 0; break;
    case socks5::AtypIPv6: out[0] = 1; break;
    default: out[0] = 2; break;
  }
  return out;
}

// Returns the address with its type byte, a name's length byte and the port still in place, so the
// result is again a complete SOCKS5 address.
awaitable<Result<std::vector<uint8_t>>> readSocksAddr(StreamConn& c) {
  uint8_t type;
  if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(&type, 1)); !st.ok()) co_return st.error();
  std::vector<uint8_t> a = {type};
  size_t n = 0;
  if (type == socks5::AtypIPv4) {
    n = 4;
  } else if (type == socks5::AtypIPv6) {
    n = 16;
  } else if (type == socks5::AtypDomainName) {
    uint8_t l;
    if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(&l, 1)); !st.ok()) co_return st.error();
    a.push_back(l);
    n = l;
  } else {
    co_return errorf("unknown address type {}", type);
  }
  size_t at = a.size();
  // The two extra bytes take in the port. For a name of 11 bytes, at is 2 and the result is 15
  // bytes long.
  a.resize(at + n + 2);
  if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(a.data() + at, n + 2)); !st.ok()) co_return st.error();
  co_return a;
}

}  // namespace

// Any version other than 1 gets the version 2 marker. The version 1 name has 20 characters, which
// makes 24 bytes with the type, length and port.
std::vector<uint8_t> MarkerSocksAddr(int version) {
  std::string_view name = version == 1 ? kMagicAddress : kMagicAddressV2;
  std::vector<uint8_t> out = {socks5::AtypDomainName, uint8_t(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), {0, 0});
  return out;
}

// Must run before the first ReadServerDatagram, since the header sits in front of the first
// datagram. Any non-zero flag counts as connect, and the destination is read in both cases.
awaitable<Result<Request>> ReadRequest(StreamConn& c) {
  uint8_t flag;
  if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(&flag, 1)); !st.ok()) co_return st.error();
  auto dst = co_await readSocksAddr(c);
  if (!dst.ok()) co_return dst.error();
  co_return Request{flag != 0, std::move(*dst)};
}

// Without withAddr the read begins at the length field, and addr and host keep their defaults.
awaitable<Result<ServerDatagram>> ReadServerDatagram(StreamConn& c, bool withAddr) {
  ServerDatagram d;
  if (withAddr) {
    uint8_t family;
    if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(&family, 1)); !st.ok()) co_return st.error();
    if (family == 0 || family == 1) {
      uint8_t ip[16];
      size_t n = family == 0 ? 4 : 16;
      if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(ip, n)); !st.ok()) co_return st.error();
      d.addr.addr = IpAddr::FromBytes(ip, n).Unmap();
    } else if (family == 2) {
      uint8_t l;
      if (auto st = co_await net::ReadFull(c, std::span<uint8_t>(&l, 1)); !st.ok()) co_return st.error();
      d.host.resize(l);
      auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(d.host.data()), l);
      if (auto st = co_await net::ReadFull(c, span); !st.ok()) co_return st.error();
      // host stays filled only for a real name. Clearing it for an IP text lets a caller tell the
      // two cases apart by host alone.
      if (auto ip = IpAddr::Parse(d.host); ip.ok()) {
        d.addr.addr = ip->Unmap();
        d.host.clear();
      }
    } else {
      co_return errorf("unknown address type {}", family);
    }
    uint8_t port[2];
    if (auto st = co_await net::ReadFull(c, port); !st.ok()) co_return st.error();
    d.addr.port = uint16_t(port[0] << 8 | port[1]);
  }
  uint8_t len[2];
  if (auto st = co_await net::ReadFull(c, len); !st.ok()) co_return st.error();
  d.payload.resize(size_t(len[0]) << 8 | len[1]);
  if (!d.payload.empty())
    if (auto st = co_await net::ReadFull(c, d.payload); !st.ok()) co_return st.error();
  co_return d;
}

std::shared_ptr<PacketConn> PacketConn::Client(StreamConnPtr c, int version, const AddrPtr& destination) {
  std::vector<uint8_t> header;
  if (version == 2) {
    // The flag 0 says the flow is not connected, which matches WriteTo putting an address in front
    // of every datagram.
    header.push_back(0);
    if (auto a = socks5::ParseAddrToSocksAddr(destination)) header.insert(header.end(), a->Bytes().begin(), a->Bytes().end());
  }
  return std::make_shared<PacketConn>(std::move(c), std::move(header));
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  // The length field has two bytes. This check and the address check come before header_ is taken,
  // so a refused datagram leaves the header for the next one.
  if (b.size() > 0xFFFF) co_return Error::New("packet too large");
  auto a = uotAddr(to);
  if (!a.ok()) co_return a.error();
  std::vector<uint8_t> out = std::move(header_);
  // A moved-from vector has no promised content, so the clear is what guarantees that the header
  // goes out once.
  header_.clear();
  out.insert(out.end(), a->begin(), a->end());
  out.push_back(uint8_t(b.size() >> 8));
  out.push_back(uint8_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  // Header, address, length and payload leave in a single Write. The returned count covers only
  // the payload, as callers of a datagram socket expect.
  auto w = co_await c_->Write(out);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  uint8_t type;
  if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(&type, 1)); !st.ok()) co_return st.error();
  size_t ipLen = 0;
  std::string name;
  if (type == 0) {
    ipLen = 4;
  } else if (type == 1) {
    ipLen = 16;
  } else if (type == 2) {
    uint8_t l;
    if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(&l, 1)); !st.ok()) co_return st.error();
    name.resize(l);
    if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(reinterpret_cast<uint8_t*>(name.data()), l)); !st.ok())
      co_return st.error();
  } else {
    co_return errorf("unknown address type {}", type);
  }
  uint8_t ip[16];
  if (ipLen)
    if (auto st = co_await net::ReadFull(*c_, std::span<uint8_t>(ip, ipLen)); !st.ok()) co_return st.error();
  uint8_t pl[4];
  // The port and the length arrive together: 00 35 01 00 is port 53 with 256 bytes of payload.
  if (auto st = co_await net::ReadFull(*c_, pl); !st.ok()) co_return st.error();
  uint16_t port = uint16_t(pl[0] << 8 | pl[1]);
  size_t n = size_t(pl[2] << 8 | pl[3]);
  // The whole payload is read even if b is smaller, so the next call starts at a frame boundary.
  // What does not fit in b is dropped, as with a short UDP receive.
  std::vector<uint8_t> payload(n);
  if (auto st = co_await net::ReadFull(*c_, payload); !st.ok()) co_return st.error();
  size_t k = std::min(n, b.size());
  std::memcpy(b.data(), payload.data(), k);
  AddrPtr from;
  if (ipLen) {
    from = std::make_shared<UdpAddr>(IpAddr::FromBytes(ip, ipLen).Unmap(), port);
  } else {
    auto parsed = IpAddr::Parse(name);
    // A name that is no IP text is an error, but by now its frame is fully consumed and the next
    // ReadFrom can go on.
    if (!parsed.ok()) co_return errorf("unresolved source address: {}", name);
    from = std::make_shared<UdpAddr>(parsed->Unmap(), port);
  }
  co_return std::pair<size_t, AddrPtr>{k, std::move(from)};
}

}  // namespace krav::transport::uot
