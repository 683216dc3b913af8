/*
 * Builds and reads the client side of the Trojan stream: a request header made from the password
 * key, then UDP datagrams framed by address, length and CR LF. Writers assemble a whole frame in
 * one buffer and hand it over in a single write. Both packet readers share readHead, which drives
 * the incremental parser. PacketConn holds its read lock from the head to the end of the payload,
 * so concurrent readers cannot split a datagram.
 */
#include "transport/trojan/trojan.hpp"

#include "common/buf/buffer.hpp"
#include "net/conn/io.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/trojan/packet.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace krav::transport::trojan {

namespace {

const Error& errReadPacket() {
  static const Error& e = *new Error(Error::New("read packet error"));
  return e;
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
  // SHA-224 gives 28 bytes, written as 56 lower-case hex characters, high half first: 0xab becomes
  // "ab".
  for (unsigned i = 0; i < len && 2 * i + 1 < key.size(); ++i) {
    key[2 * i] = uint8_t(hex[digest[i] >> 4]);
    key[2 * i + 1] = uint8_t(hex[digest[i] & 15]);
  }
  return key;
}

std::vector<uint8_t> EncodeHeader(uint8_t command, std::span<const uint8_t> socksAddr, const Key& key) {
  std::vector<uint8_t> out;
  // The 5 extra bytes are two CR LF pairs and the command.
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
  // Refused before anything is written, so an oversized payload leaves the stream usable.
  if (payload.size() > kMaxPacketPayload) co_return ErrPacketTooLarge();
  auto b = buf::Buffer::NewSize(socksAddr.size() + 4 + payload.size());
  auto out = b.Extend(socksAddr.size() + 4 + payload.size());
  std::copy(socksAddr.begin(), socksAddr.end(), out.begin());
  size_t at = socksAddr.size();
  // The length goes out high byte first: 300 is sent as 0x01 0x2c.
  out[at] = uint8_t(payload.size() >> 8);
  out[at + 1] = uint8_t(payload.size());
  out[at + 2] = '\r';
  out[at + 3] = '\n';
  std::copy(payload.begin(), payload.end(), out.begin() + at + 4);
  auto st = co_await w.WriteBuffer(std::move(b));
  if (!st.ok()) co_return st.error();
  co_return payload.size();
}

// Reads a packet head into buf, as far as the parser asks; the error of the
// stage where a read ended, or the parser's.
static awaitable<Result<PacketHead>> readHead(StreamConn& r, std::span<uint8_t> buf) {
  PacketHead head;
  size_t have = 0;
  // For an IPv4 source the parser asks for 1, 7, 9 and then 11 bytes in all, and each read fetches
  // just the difference. Reading further would swallow payload bytes that the callers expect to
  // find on the stream.
  for (;;) {
    auto p = ParsePacketHead(buf.subspan(0, have), head);
    if (!p.ok()) co_return p.error();
    if (p->need == 0) co_return head;
    if (p->need > buf.size()) co_return StageError(p->stage);
    auto st = co_await net::ReadFull(r, buf.subspan(have, p->need - have));
    if (!st.ok()) co_return StageError(p->stage);
    have = p->need;
  }
}

awaitable<Result<ReadPacketResult>> ReadPacket(StreamConn& r, std::span<uint8_t> buf) {
  if (buf.size() < kMinReadBuffer) co_return StageError(PacketStage::Addr);
  auto head = co_await readHead(r, buf);
  if (!head.ok()) co_return head.error();
  ReadPacketResult out;
  out.from = head->from;
  // The payload overwrites the head in the same buffer, the address and length having been parsed
  // already. With a 300-byte buffer and a 1000-byte datagram, n is 300 and remain is 700, which
  // the caller must consume before the next packet.
  size_t n = std::min(head->length, buf.size());
  if (n > 0 && !(co_await net::ReadFull(r, buf.subspan(0, n))).ok()) co_return errReadPacket();
  out.n = n;
  out.remain = head->length - n;
  co_return out;
}

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto guard = co_await readMu_.Lock();
  auto got = co_await ReadPacket(*conn_, b);
  if (!got.ok()) co_return got.error();
  if (got->remain > 0) {
    // The caller's buffer was too short: the rest of this datagram goes, so
    // the next read starts at the next datagram.
    auto st = co_await net::Discard(*conn_, got->remain);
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
  // The block is shared so that the release callback keeps it alive for as long as out.data points
  // into it.
  auto block = std::make_shared<buf::Buffer>(buf::Buffer::NewPacket());
  auto head = co_await readHead(*conn_, block->FreeBytes().subspan(0, kMinReadBuffer));
  if (!head.ok()) co_return head.error();
  PacketRead out;
  out.from = head->from;
  // An empty datagram lends out no memory, so no release callback is set.
  if (head->length == 0) co_return out;
  // The head was read into free space without being committed, so the payload lands at the same
  // start, and Truncate then makes Bytes cover exactly the payload.
  auto st = co_await net::ReadFull(*conn_, block->FreeBytes().subspan(0, head->length));
  if (!st.ok()) co_return st.error();
  block->Truncate(head->length);
  out.data = block->Bytes();
  out.release = [block]() mutable { block->Release(); };
  co_return out;
}

}  // namespace krav::transport::trojan
