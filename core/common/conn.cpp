/*
 * Supplies default behaviour for stream and datagram connections. Buffer and batch transfers are
 * built from the single Read, Write, ReadFrom and WriteTo operations, while address, deadline and
 * close-write calls pass down the Upstream() chain until a layer answers them itself or the chain
 * ends in a null address or an error.
 */
#include "common/conn.hpp"

#include "common/buf/buffer.hpp"

namespace krav {

namespace {

constexpr size_t kMaxDatagram = 65535;

Error NoUpstream(const char* op) { return errorf("{} is not supported by this connection", op); }

}  // namespace

// Allocated once and not destroyed, so the reference stays valid even during process exit.
const Error& ErrCloseWriteUnsupported() {
  static const Error& e = *new Error(Error::New("close write is not supported"));
  return e;
}

awaitable<Status> StreamConn::ReadBuffer(buf::Buffer& b) {
  auto room = b.FreeBytes();
  // A read into no room would report nothing forever.
  if (room.empty()) co_return errorf("read buffer: no free space");
  auto n = co_await Read(room);
  if (!n.ok()) co_return n.error();
  // Read filled the room directly, so this only commits the bytes. On an error the buffer's
  // positions stay as they were.
  b.Extend(*n);
  co_return Status();
}

awaitable<Status> StreamConn::WriteBuffer(buf::Buffer&& b) {
  // The coroutine frame holds just a reference to b. Moving it into a local keeps the bytes alive
  // across each co_await and gives the block back on every return.
  buf::Buffer owned = std::move(b);
  auto data = owned.Bytes();
  while (!data.empty()) {
    auto n = co_await Write(data);
    if (!n.ok()) co_return n.error();
    // A zero count would loop forever, and a count beyond the data would put subspan out of range.
    // Partial writes are fine: 10 bytes may go as 4, then 6.
    if (*n == 0 || *n > data.size()) co_return errorf("short write");
    data = data.subspan(*n);
  }
  co_return Status();
}

// By default nothing is cached: false is returned and out is untouched.
bool StreamConn::ReadCached(buf::Buffer& out) {
  (void)out;
  return false;
}

// The default ignores err and reports success.
awaitable<Status> StreamConn::HandshakeFailure(Error err) {
  (void)err;
  co_return Status();
}

Error StreamConn::CloseWrite() {
  if (auto up = Upstream()) return up->CloseWrite();
  return ErrCloseWriteUnsupported();
}

AddrPtr StreamConn::LocalAddr() const {
  auto up = Upstream();
  return up ? up->LocalAddr() : nullptr;
}

AddrPtr StreamConn::RemoteAddr() const {
  auto up = Upstream();
  return up ? up->RemoteAddr() : nullptr;
}

Error StreamConn::SetDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetDeadline(t);
  return NoUpstream("SetDeadline");
}

Error StreamConn::SetReadDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetReadDeadline(t);
  return NoUpstream("SetReadDeadline");
}

Error StreamConn::SetWriteDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetWriteDeadline(t);
  return NoUpstream("SetWriteDeadline");
}

awaitable<Result<size_t>> DatagramConn::WriteToBatch(std::span<const OutDatagram> batch) {
  size_t sent = 0;
  for (const OutDatagram& d : batch) {
    auto w = co_await WriteTo(d.data, d.to);
    if (!w.ok()) {
      // A failure after some datagrams went out is reported as a short count: if the third of five
      // fails, the result is 2. The error itself is returned only when the first one fails.
      if (sent == 0) co_return w.error();
      break;
    }
    ++sent;
  }
  co_return sent;
}

awaitable<Result<PacketRead>> DatagramConn::WaitReadFrom() {
  std::shared_ptr<uint8_t[]> block(new uint8_t[kMaxDatagram]);
  auto r = co_await ReadFrom(std::span<uint8_t>(block.get(), kMaxDatagram));
  if (!r.ok()) co_return r.error();
  auto [n, from] = std::move(*r);
  PacketRead out;
  out.data = std::span<const uint8_t>(block.get(), std::min(n, kMaxDatagram));
  // The lambda shares ownership of the block that out.data points into, so the data outlives this
  // coroutine. Calling release drops that share, and the span must not be used afterwards.
  out.release = [block]() mutable { block.reset(); };
  out.from = std::move(from);
  co_return out;
}

awaitable<Result<size_t>> DatagramConn::ReadBatch(std::span<DatagramSlot> slots) {
  if (slots.empty()) co_return size_t(0);
  // One ReadFrom fills the first slot only, so the result is 1 however many slots are given.
  auto r = co_await ReadFrom(slots[0].buf);
  if (!r.ok()) co_return r.error();
  slots[0].n = std::min(r->first, slots[0].buf.size());
  // A missing address, or one without an address and port, leaves a default AddrPort in the slot.
  auto ap = r->second ? r->second->GetAddrPort() : std::nullopt;
  slots[0].from = ap ? *ap : AddrPort{};
  co_return size_t(1);
}

awaitable<Result<size_t>> DatagramConn::WriteBatch(const uint8_t* data, std::span<const size_t> lens, AddrPtr to) {
  size_t sent = 0;
  for (size_t len : lens) {
    // The datagrams lie back to back in data, so sent is both the next offset and the result in
    // bytes: lens of 100 and 50 send from offsets 0 and 100 and return 150. Unlike WriteToBatch,
    // any failure returns the error, even after earlier sends.
    auto w = co_await WriteTo(std::span<const uint8_t>(data + sent, len), to);
    if (!w.ok()) co_return w.error();
    sent += len;
  }
  co_return sent;
}

AddrPtr DatagramConn::LocalAddr() const {
  auto up = Upstream();
  return up ? up->LocalAddr() : nullptr;
}

Error DatagramConn::SetDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetDeadline(t);
  return NoUpstream("SetDeadline");
}

Error DatagramConn::SetReadDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetReadDeadline(t);
  return NoUpstream("SetReadDeadline");
}

Error DatagramConn::SetWriteDeadline(TimePoint t) {
  if (auto up = Upstream()) return up->SetWriteDeadline(t);
  return NoUpstream("SetWriteDeadline");
}

}  // namespace krav
