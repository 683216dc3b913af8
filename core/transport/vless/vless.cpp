#include "transport/vless/vless.hpp"

#include "common/buf/buffer.hpp"
#include "net/conn/io.hpp"
#include "transport/vless/vision/vision.hpp"

#include <algorithm>
#include <cstring>

namespace krav::transport::vless {

const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& ErrPacketTooLarge() {
  static const Error& e = *new Error(Error::New("packet too large"));
  return e;
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (sent_.load()) co_return co_await conn_->Write(b);
  auto guard = co_await writeMu_.Lock();
  if (sent_.load()) co_return co_await conn_->Write(b);
  auto request = EncodeRequest(client_, dst_, b);
  auto w = co_await conn_->Write(request);
  if (!w.ok()) co_return w.error();
  sent_ = true;
  co_return b.size();
}

awaitable<Status> Conn::readResponse() {
  uint8_t head[2];
  if (auto st = co_await net::ReadFull(*conn_, head); !st.ok()) co_return st.error();
  auto parsed = ParseResponse(head);
  if (!parsed.ok()) co_return parsed.error();
  if (parsed->addons > 0) (void)co_await net::Discard(*conn_, parsed->addons);
  received_ = true;
  co_return Status();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!received_.load())
    if (auto st = co_await readResponse(); !st.ok()) co_return st.error();
  co_return co_await conn_->Read(b);
}

Result<StreamConnPtr> NewConn(StreamConnPtr conn, const Client& client, const DstAddr& dst) {
  auto c = std::make_shared<Conn>(conn, client, dst);
  if (client.addons && client.addons->Flow == kXRV) {
    auto v = vision::NewConn(c, conn, client.uuid);
    if (!v.ok()) return v.error();
    return StreamConnPtr(*v);
  }
  return StreamConnPtr(c);
}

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

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr) {
  if (b.size() > 65535) co_return ErrPacketTooLarge();
  // Length and datagram in one write, so that concurrent writers cannot
  // interleave them.
  std::vector<uint8_t> out(2 + b.size());
  out[0] = uint8_t(b.size() >> 8);
  out[1] = uint8_t(b.size());
  if (!b.empty()) std::memcpy(out.data() + 2, b.data(), b.size());
  auto guard = co_await writeMu_.Lock();
  auto w = co_await conn_->Write(out);
  if (!w.ok()) co_return w.error();
  co_return b.size();
}

awaitable<Result<PacketRead>> PacketConn::WaitReadFrom() {
  auto n = co_await readLength();
  if (!n.ok()) co_return n.error();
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
  out.release = [block]() mutable { block->Release(); };
  co_return out;
}

}  // namespace krav::transport::vless
