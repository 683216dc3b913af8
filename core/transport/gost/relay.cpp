/*
 * Encodes and parses the client side of the relay handshake and frames the datagrams that follow
 * it. A request is built whole in memory, each feature appended to one list whose total length
 * goes in the header, and then sent in one write. The answer is read exactly to its end, so no
 * payload byte is swallowed. After a UDP handshake, the packet connection puts a two-byte
 * big-endian length before every datagram, and both directions depend on never losing their place
 * in the stream.
 */
#include "transport/gost/relay.hpp"

#include "net/conn/io.hpp"

#include <charconv>
#include <cstring>

namespace krav::transport::gost {

namespace {

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed.
const Error& errShortWrite() {
  static const Error& e = *new Error(Error::New("short write"));
  return e;
}

void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Appends type, two-byte length and data. The network feature for TCP comes out as 04 00 02 00 00.
Status feature(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& data) {
  if (data.size() > 65535) return Error::New("gost relay feature payload too large");
  out.push_back(type);
  put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return Status();
}

Result<std::vector<uint8_t>> addressData(const std::string& target) {
  auto hp = SplitHostPort(target);
  if (!hp.ok()) return wrapf(hp.error(), "invalid relay target address {:?}: {}", target, hp.error());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit without an error, so "80x" is caught only by comparing
  // end with the end of the text.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return errorf("invalid relay target port in {:?}", target);
  std::vector<uint8_t> d;
  if (auto ip = IpAddr::Parse(host); ip.ok()) {
    IpAddr a = ip->Unmap();
    if (a.Is4()) {
      d.push_back(1);
      auto b = a.As4();
      d.insert(d.end(), b.begin(), b.end());
    } else {
      d.push_back(4);
      auto b = a.As16();
      d.insert(d.end(), b.begin(), b.end());
    }
  } else {
    if (host.size() > 255) return Error::New("relay target host too long");
    d.push_back(3);
    d.push_back(uint8_t(host.size()));
    d.insert(d.end(), host.begin(), host.end());
  }
  put16(d, port);
  return d;
}

awaitable<Status> writeAll(StreamConn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w.ok()) co_return w.error();
  if (*w < b.size()) co_return errShortWrite();
  co_return Status();
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  if (r.username.size() > 255 || r.password.size() > 255)
    return Error::New("gost relay username or password too long");
  std::vector<uint8_t> features;
  // One of the two is enough; the other is then sent with length 0.
  if (!r.username.empty() || !r.password.empty()) {
    std::vector<uint8_t> d;
    d.push_back(uint8_t(r.username.size()));
    d.insert(d.end(), r.username.begin(), r.username.end());
    d.push_back(uint8_t(r.password.size()));
    d.insert(d.end(), r.password.begin(), r.password.end());
    if (auto st = feature(features, kFeatureUserAuth, d); !st.ok()) return st.error();
  }
  if (r.target) {
    auto d = addressData(*r.target);
    if (!d.ok()) return d.error();
    if (auto st = feature(features, kFeatureAddr, *d); !st.ok()) return st.error();
  }
  if (auto st = feature(features, kFeatureNetwork, {uint8_t(r.network >> 8), uint8_t(r.network)}); !st.ok())
    return st.error();
  // Each feature fits its own length field, but their sum must also fit the header's two bytes.
  if (features.size() > 65535) return Error::New("gost relay feature list too large");
  std::vector<uint8_t> out = {kVersion, r.flags};
  put16(out, features.size());
  out.insert(out.end(), features.begin(), features.end());
  return out;
}

awaitable<Status> WriteRequest(StreamConn& c, const Request& r) {
  auto b = EncodeRequest(r);
  if (!b.ok()) co_return b.error();
  // One write: the header and the features leave together.
  co_return co_await writeAll(c, *b);
}

std::string_view StatusName(uint8_t status) {
  static constexpr std::string_view names[] = {"success",          "bad request",          "unauthorized",
                                               "forbidden",        "timeout",              "service unavailable",
                                               "host unreachable", "network unreachable",  "internal server error"};
  return status < std::size(names) ? names[status] : "unknown";
}

Result<size_t> ParseResponseHead(std::span<const uint8_t> h) {
  if (h.size() < 4) return net::ErrUnexpectedEof();
  if (h[0] != kVersion) return errorf("gost relay bad version: {}", int(h[0]));
  if (h[1] != 0) return errorf("gost relay connect failed with status 0x{:02x} ({})", int(h[1]), StatusName(h[1]));
  // The last two bytes are the feature length, high byte first: 01 00 01 02 gives 258.
  return size_t(h[2]) << 8 | h[3];
}

awaitable<Status> ReadResponse(StreamConn& c) {
  uint8_t head[4];
  if (auto st = co_await net::ReadFull(c, head); !st.ok()) co_return st.error();
  auto n = ParseResponseHead(head);
  if (!n.ok()) co_return n.error();
  // The features are not used but must be consumed, or they would be taken for payload. The head
  // promised them, so an end of stream here counts as unexpected.
  if (*n > 0)
    if (auto st = co_await net::Discard(c, *n); !st.ok())
      co_return st.error() == ErrEof() ? net::ErrUnexpectedEof() : st.error();
  co_return Status();
}

// Nothing here serialises readers, so only one read may run at a time.
awaitable<Result<std::pair<size_t, AddrPtr>>> RelayPacketConn::ReadFrom(std::span<uint8_t> b) {
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(*c_, head); !st.ok()) co_return st.error();
  const size_t n = size_t(head[0]) << 8 | head[1];
  if (n <= b.size()) {
    if (n > 0)
      if (auto st = co_await net::ReadFull(*c_, b.first(n)); !st.ok()) co_return st.error();
    co_return std::pair<size_t, AddrPtr>(n, targetAddr_);
  }
  // Read whole and cut to the caller's buffer, so the next read starts at
  // the next datagram.
  rbuf_.resize(n);
  // From here n is larger than b, so the copy below fills b completely and the tail is dropped.
  if (auto st = co_await net::ReadFull(*c_, rbuf_); !st.ok()) co_return st.error();
  std::memcpy(b.data(), rbuf_.data(), b.size());
  co_return std::pair<size_t, AddrPtr>(b.size(), targetAddr_);
}

awaitable<Result<size_t>> RelayPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  if (b.size() > kMaxDatagram) co_return errorf("gost relay udp packet too large: {}", b.size());
  if (to) {
    std::string given = to->String();
    // The comparison is textual, so both addresses must print the same way. A null address means
    // the bound target.
    if (given != target_) co_return errorf("gost relay udp association is bound to {}, got {}", target_, given);
  }
  // Held across the write, so that two datagrams cannot mix their lengths and bytes.
  auto guard = co_await writeMu_.Lock();
  std::vector<uint8_t> out;
  out.reserve(2 + b.size());
  put16(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
  if (auto st = co_await writeAll(*c_, out); !st.ok()) co_return st.error();
  co_return b.size();
}

}  // namespace krav::transport::gost
