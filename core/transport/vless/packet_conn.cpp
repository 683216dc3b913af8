// The UDP framing of a VLESS request: each datagram behind a 2-byte
// length.
#include "common/buf/buffer.hpp"
#include "net/conn/io.hpp"
#include "transport/vless/vless.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vless {

// The Error is allocated once and deliberately never freed, so the reference stays valid even
// while other statics are being destroyed at exit.
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::New("packet too large"));
  return e;
}

// Big-endian, so the bytes 01 02 mean 258 and the largest datagram is 65535. It takes the two
// bytes off the stream, so the caller must consume exactly that many bytes next. Reads take no
// lock here: one ReadFrom or WaitReadFrom has to finish before another starts.
awaitable<Result<size_t>> PacketConn::readLength() {
  uint8_t two[2];
  if (auto st = co_await net::ReadFull(*conn_, two); !st.ok()) co_return st.error();
  co_return size_t(two[0]) << 8 | two[1];
}

awaitable<Result<std::pair<size_t, AddrPtr>>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto n = co_await readLength();
  if (!n.ok()) co_return n.error();
  if (*n > b.size()) {
    // Consumed and dropped, so the stream stays at a datagram boundary.
    if (auto st = co_await net::Discard(*conn_, *n); !st.ok()) co_return st.error();
    co_return ErrShortBuffer();
  }
  if (*n > 0)
    if (auto st = co_await net::ReadFull(*conn_, b.first(*n)); !st.ok()) co_return st.error();
  co_return std::pair<size_t, AddrPtr>(*n, remote_);
}

// The address argument is ignored, as the stream carries datagrams for a single remote. The
// returned size leaves out the 2-byte length.
awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr) {
  if (b.size() > 65535) co_return ErrPacketTooLarge();
  // Length and datagram in one write, so that concurrent writers cannot
  // interleave them.
  std::vector<uint8_t> out(2 + b.size());
  out[0] = uint8_t(b.size() >> 8);
  out[1] = uint8_t(b.size());
  if (!b.empty()) std::memcpy(out.data() + 2, b.data(), b.size());
  // The guard lives until the coroutine ends, so it stays held while the write is suspended.
  auto guard = co_await writeMu_.Lock();
  auto w = co_await conn_->Write(out);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

awaitable<Result<PacketRead>> PacketConn::WaitReadFrom() {
  auto n = co_await readLength();
  if (!n.ok()) co_return n.error();
  // An empty datagram still asks for a buffer of one byte, so a zero size is never requested;
  // Truncate below brings the length back to 0.
  auto block = std::make_shared<buf::Buffer>(buf::Buffer::NewSize(std::max<size_t>(*n, 1)));
  if (*n > 0) {
    auto st = co_await net::ReadFull(*conn_, block->FreeBytes().subspan(0, *n));
    if (!st.ok()) {
      block->Release();
      co_return st.error();
    }
  }
  block->Truncate(*n);
  PacketRead out;
  out.from = remote_;
  out.data = block->Bytes();
  // The closure shares ownership of the block, keeping it alive for the reader of out.data until
  // release is called. The error path above has to release it by hand, since no PacketRead is
  // returned there.
  out.release = [block]() mutable { block->Release(); };
  co_return out;
}

}  // namespace krav::transport::vless
