#include "transport/trojan/trojan.hpp"

#include "common/buf/buffer.hpp"
#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace krav::transport::trojan {

namespace {


#define KRAV_TROJAN_ERROR(fn, text)             \
  const Error& fn() {                           \
    static const Error& e = *new Error(Error::New(text)); \
    return e;                                   \
  }
KRAV_TROJAN_ERROR(errReadAddr, "read addr error")
KRAV_TROJAN_ERROR(errParseAddr, "parse addr error")
KRAV_TROJAN_ERROR(errReadLength, "read length error")
KRAV_TROJAN_ERROR(errPacketInvalid, "packet invalid")
KRAV_TROJAN_ERROR(errReadCrlf, "read crlf error")
KRAV_TROJAN_ERROR(errReadPacket, "read packet error")
#undef KRAV_TROJAN_ERROR

// The source of a packet: IPv4 or IPv6 only.
AddrPtr sourceAddr(std::span<const uint8_t> a) {
  if (a.size() == 7 && a[0] == socks5::AtypIPv4)
    return std::make_shared<UdpAddr>(IpAddr::FromBytes(a.data() + 1, 4), uint16_t(a[5] << 8 | a[6]));
  if (a.size() == 19 && a[0] == socks5::AtypIPv6)
    return std::make_shared<UdpAddr>(IpAddr::FromBytes(a.data() + 1, 16), uint16_t(a[17] << 8 | a[18]));
  return nullptr;
}

// Reads and drops n bytes of the current packet.
awaitable<Status> discard(StreamConn& r, size_t n) {
  uint8_t scratch[2048];
  while (n > 0) {
    size_t step = std::min(n, sizeof scratch);
    auto st = co_await net::ReadFull(r, std::span<uint8_t>(scratch, step));
    if (!st.ok()) co_return st.error();
    n -= step;
  }
  co_return Status();
}

}  // namespace

const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::New("packet too large"));
  return e;
}

Key NewKey(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  Key key{};
  for (unsigned i = 0; i < len && 2 * i + 1 < key.size(); ++i) {
    key[2 * i] = uint8_t(hex[digest[i] >> 4]);
    key[2 * i + 1] = uint8_t(hex[digest[i] & 15]);
  }
  return key;
}

std::vector<uint8_t> EncodeHeader(uint8_t command, std::span<const uint8_t> socksAddr, const Key& key) {
  std::vector<uint8_t> out;
  out.reserve(KeyLength + 5 + socksAddr.size());
  out.insert(out.end(), key.begin(), key.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  out.insert(out.end(), socksAddr.begin(), socksAddr.end());
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

awaitable<Status> WriteHeader(StreamConn& w, uint8_t command, std::span<const uint8_t> socksAddr, const Key& key) {
  auto b = buf::Buffer::NewSize(KeyLength + 5 + socksAddr.size());
  auto head = EncodeHeader(command, socksAddr, key);
  std::copy(head.begin(), head.end(), b.Extend(head.size()).begin());
  co_return co_await w.WriteBuffer(std::move(b));
}

awaitable<Result<size_t>> WritePacket(StreamConn& w, std::span<const uint8_t> socksAddr,
                                      std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPacketPayload) co_return ErrPacketTooLarge();
  auto b = buf::Buffer::NewSize(socksAddr.size() + 4 + payload.size());
  auto out = b.Extend(socksAddr.size() + 4 + payload.size());
  std::copy(socksAddr.begin(), socksAddr.end(), out.begin());
  size_t at = socksAddr.size();
  out[at] = uint8_t(payload.size() >> 8);
  out[at + 1] = uint8_t(payload.size());
  out[at + 2] = '\r';
  out[at + 3] = '\n';
  std::copy(payload.begin(), payload.end(), out.begin() + at + 4);
  auto st = co_await w.WriteBuffer(std::move(b));
  if (!st.ok()) co_return st.error();
  co_return payload.size();
}

awaitable<Result<ReadPacketResult>> ReadPacket(StreamConn& r, std::span<uint8_t> buf) {
  if (buf.size() < kMinReadBuffer) co_return errReadAddr();
  auto addr = co_await socks5::ReadAddr(r, buf);
  if (!addr.ok()) co_return errReadAddr();
  ReadPacketResult out;
  out.from = sourceAddr(*addr);
  if (!out.from) co_return errParseAddr();
  if (!(co_await net::ReadFull(r, buf.subspan(0, 2))).ok()) co_return errReadLength();
  size_t length = size_t(buf[0]) << 8 | buf[1];
  if (length > kMaxPacketPayload) co_return errPacketInvalid();
  if (!(co_await net::ReadFull(r, buf.subspan(0, 2))).ok()) co_return errReadCrlf();
  size_t n = std::min(length, buf.size());
  if (n > 0 && !(co_await net::ReadFull(r, buf.subspan(0, n))).ok()) co_return errReadPacket();
  out.n = n;
  out.remain = length - n;
  co_return out;
}

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto guard = co_await readMu_.Lock();
  auto got = co_await ReadPacket(*conn_, b);
  if (!got.ok()) co_return got.error();
  if (got->remain > 0) {
    // The caller's buffer was too short: the rest of this datagram goes, so
    // the next read starts at the next datagram.
    auto st = co_await discard(*conn_, got->remain);
    if (!st.ok()) co_return errReadPacket();
  }
  co_return std::pair<size_t, AddrPtr>(got->n, got->from);
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr || addr->empty()) co_return Error::New("address is invalid");
  co_return co_await WritePacket(*conn_, addr->Bytes(), b);
}

awaitable<Result<PacketRead>> PacketConn::WaitReadFrom() {
  auto guard = co_await readMu_.Lock();
  auto addr = co_await socks5::ReadAddr0(*conn_);
  if (!addr.ok()) co_return addr.error();
  AddrPtr from = sourceAddr(addr->Bytes());
  if (!from) co_return errParseAddr();
  auto block = std::make_shared<buf::Buffer>(buf::Buffer::NewPacket());
  auto head = block->FreeBytes().subspan(0, 4);
  auto st = co_await net::ReadFull(*conn_, head);
  if (!st.ok()) co_return st.error();
  size_t length = size_t(head[0]) << 8 | head[1];
  if (length > kMaxPacketPayload) co_return errPacketInvalid();
  PacketRead out;
  out.from = from;
  if (length == 0) co_return out;
  st = co_await net::ReadFull(*conn_, block->FreeBytes().subspan(0, length));
  if (!st.ok()) co_return st.error();
  block->Truncate(length);
  out.data = block->Bytes();
  out.release = [block]() mutable { block->Release(); };
  co_return out;
}

}  // namespace krav::transport::trojan
