/*
 * Adapts datagram connections so that a read can hand out a datagram in lent memory, with a
 * release callback, instead of filling the caller's span. NewEnhancePacketConn picks the adapter
 * by what the connection can do. The ref and thread-safe constructors build that adapter first and
 * wrap it, keeping a second pointer to the connection when it also moves packets as Buffers. Calls
 * pass through to the wrapped connection, with local copies of pointers where a wrapper may go
 * away during a wait. The thread-safe wrappers put a lock around writes only.
 */
#include "net/packet/packet.hpp"

#include "common/buf/allocator.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace krav::net::packet {

namespace {

// Holds a lent Buffer; release (from any task) or the last copy of it gives
// the buffer back exactly once.
struct LentBuffer {
  explicit LentBuffer(buf::Buffer b) : buffer(std::move(b)) {}
  void Release() {
    // exchange returns the old value: the first caller sees false and frees the buffer, a later or
    // simultaneous one sees true and leaves it alone.
    if (!released.exchange(true, std::memory_order_acq_rel)) {
      buffer.Release();
      buffer = buf::Buffer();  // unmanaged buffers are freed here
    }
  }
  buf::Buffer buffer;
  std::atomic<bool> released{false};
};

// Gives a block back on every way out unless it was taken.
struct BlockGuard {
  explicit BlockGuard(buf::Block b) : block(b) {}
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;
  ~BlockGuard() {
    if (block) (void)buf::Put(block);
  }
  // Leaves an empty block behind, so the destructor finds nothing to put back.
  buf::Block Take() { return std::exchange(block, buf::Block{}); }
  buf::Block block;
};

// Keeps the source as a SocksAddr only when it is an FQDN whose name passes IsDomainName.
// Everything else, a malformed name included, becomes a UdpAddr.
AddrPtr SourceOf(const SocksAddr& src) {
  if (src.IsFqdn() && IsDomainName(src.Fqdn())) return std::make_shared<const SocksAddr>(src);
  return std::make_shared<const UdpAddr>(src.Ip(), src.Port());
}

}  // namespace

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  // 254 characters are accepted only when the last is the root dot, which leaves 253 for the name
  // itself.
  if (s.size() == 254 && s.back() != '.') return false;
  // Answered before the loop, which would reject the lone dot as an empty label.
  if (s == ".") return true;
  bool non_numeric = false;
  char last = '.';
  size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;  // a label does not start with '-'
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;  // empty label, or one ending in '-'
      if (label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label may have no dot after it to trigger these checks, so they are repeated here.
  // After a trailing dot label is 0 and last is '.', so "a.b." passes.
  if (last == '-' || label > 63) return false;
  return non_numeric;
}

// Null tells the caller to fall back to ReadPacket with a buffer of its own.
std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(BufferPacketConn& conn) {
  if (auto* creator = dynamic_cast<PacketReadWaitCreator*>(&conn)) return creator->CreateReadWaiter();
  return nullptr;
}

// --- enhancePacketConn ---

awaitable<Result<std::pair<size_t, AddrPtr>>> enhancePacketConn::ReadFrom(std::span<uint8_t> b) {
  co_return co_await PacketConn->ReadFrom(b);
}

awaitable<Result<size_t>> enhancePacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  co_return co_await PacketConn->WriteTo(b, std::move(to));
}

awaitable<Result<PacketRead>> enhancePacketConn::WaitReadFrom() {
  // The copy in the coroutine frame keeps the connection alive across the suspension, even if this
  // wrapper is destroyed meanwhile.
  auto conn = PacketConn;
  BlockGuard block(buf::Get(static_cast<std::ptrdiff_t>(buf::kPacketSize)));
  auto r = co_await conn->ReadFrom(block.block.Bytes());
  if (!r.ok()) co_return r.error();
  // Caps the count at the block's length, so the lent view cannot run past the block.
  size_t n = std::min(r->first, block.block.len);
  // From Take on the guard no longer owns the block; on the error return above it still does and
  // puts it back.
  co_return socket::LendBlock(block.Take(), n, std::move(r->second));
}

// --- enhanceUDPConn ---

awaitable<Result<std::pair<size_t, AddrPtr>>> enhanceUDPConn::ReadFrom(std::span<uint8_t> b) {
  co_return co_await udp_->ReadFrom(b);
}

awaitable<Result<size_t>> enhanceUDPConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  co_return co_await udp_->WriteTo(b, std::move(to));
}

Result<std::shared_ptr<socket::RawConn>> enhanceUDPConn::raw() {
  std::lock_guard g(raw_mu_);  // one rawConn, also when two first reads meet
  if (!rawConn) {
    // A failed SyscallConn stores nothing, so the next read tries again.
    auto r = udp_->SyscallConn();
    if (!r.ok()) return r.error();
    rawConn = std::move(*r);
  }
  return rawConn;
}

awaitable<Result<PacketRead>> enhanceUDPConn::WaitReadFrom() {
  auto raw_conn = raw();
  if (!raw_conn.ok()) co_return raw_conn.error();
  // Moves the local pointer only; the cached rawConn keeps its own reference for later reads.
  co_return co_await socket::ReadPooled(std::move(*raw_conn));
}

// --- enhanceBufferPacketConn ---

enhanceBufferPacketConn::enhanceBufferPacketConn(DatagramConnPtr conn, std::shared_ptr<BufferPacketConn> buffer)
    : conn_(std::move(conn)), buffer_(std::move(buffer)), packetReadWaiter(CreatePacketReadWaiter(*buffer_)) {}

awaitable<Result<std::pair<size_t, AddrPtr>>> enhanceBufferPacketConn::ReadFrom(std::span<uint8_t> b) {
  co_return co_await conn_->ReadFrom(b);
}

awaitable<Result<size_t>> enhanceBufferPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  co_return co_await conn_->WriteTo(b, std::move(to));
}

awaitable<Result<SocksAddr>> enhanceBufferPacketConn::ReadPacket(buf::Buffer& b) {
  co_return co_await buffer_->ReadPacket(b);
}

awaitable<Status> enhanceBufferPacketConn::WritePacket(buf::Buffer&& b, SocksAddr to) {
  // b is only a reference to the caller's buffer, so the packet moves into the frame to stay valid
  // while the write is suspended.
  buf::Buffer owned = std::move(b);
  co_return co_await buffer_->WritePacket(std::move(owned), std::move(to));
}

awaitable<Result<PacketRead>> enhanceBufferPacketConn::WaitReadFrom() {
  auto buffer_conn = buffer_;
  auto waiter = packetReadWaiter;
  buf::Buffer b;
  SocksAddr src;
  if (waiter) {
    // Repeated before each wait, asking for no headroom and no MTU.
    waiter->InitializeReadWaiter(ReadWaitOptions{});
    auto r = co_await waiter->WaitReadPacket();
    if (!r.ok()) co_return r.error();
    b = std::move(r->first);
    src = std::move(r->second);
  } else {
    b = buf::Buffer::NewPacket();
    auto r = co_await buffer_conn->ReadPacket(b);
    if (!r.ok()) co_return r.error();  // b goes back with the frame
    src = std::move(*r);
  }
  PacketRead out;
  out.from = SourceOf(src);
  // An empty datagram still reports its source, but gets neither data nor a release callback from
  // here.
  if (b.Cap() == 0 || b.IsEmpty()) co_return out;  // an empty buffer is given back here
  auto lent = std::make_shared<LentBuffer>(std::move(b));
  // Taken from the buffer in its final place, after the move. The view is valid until release runs
  // or its last copy is gone.
  out.data = lent->buffer.Bytes();
  out.release = [lent] { lent->Release(); };
  co_return out;
}

// --- refPacketConn ---

awaitable<Result<std::pair<size_t, AddrPtr>>> refPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto pc = pc_;
  auto ref = ref_;  // alive until the call returns, whatever happens to the wrapper
  co_return co_await pc->ReadFrom(b);
}

awaitable<Result<size_t>> refPacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  auto pc = pc_;
  auto ref = ref_;
  co_return co_await pc->WriteTo(b, std::move(to));
}

awaitable<Result<PacketRead>> refPacketConn::WaitReadFrom() {
  auto pc = pc_;
  auto ref = ref_;
  // ref is held for the wait only; the returned packet does not carry it.
  co_return co_await pc->WaitReadFrom();
}

awaitable<Result<SocksAddr>> refBufferPacketConn::ReadPacket(buf::Buffer& b) {
  auto conn = bufferConn;
  auto ref = ref_;
  co_return co_await conn->ReadPacket(b);
}

awaitable<Status> refBufferPacketConn::WritePacket(buf::Buffer&& b, SocksAddr to) {
  buf::Buffer owned = std::move(b);
  auto conn = bufferConn;
  auto ref = ref_;
  co_return co_await conn->WritePacket(std::move(owned), std::move(to));
}

// --- threadSafePacketConn ---

awaitable<Result<std::pair<size_t, AddrPtr>>> threadSafePacketConn::ReadFrom(std::span<uint8_t> b) {
  // Takes no lock, so a read waiting for a datagram does not hold up writers.
  co_return co_await inner_->ReadFrom(b);
}

awaitable<Result<size_t>> threadSafePacketConn::WriteTo(std::span<const uint8_t> b, AddrPtr to) {
  // Held across the await, so the next writer starts only once this write has completed.
  auto guard = co_await access.Lock();  // released on every way out
  co_return co_await inner_->WriteTo(b, std::move(to));
}

awaitable<Result<PacketRead>> threadSafePacketConn::WaitReadFrom() { co_return co_await inner_->WaitReadFrom(); }

awaitable<Result<SocksAddr>> threadSafeBufferPacketConn::ReadPacket(buf::Buffer& b) {
  co_return co_await bufferConn->ReadPacket(b);
}

awaitable<Status> threadSafeBufferPacketConn::WritePacket(buf::Buffer&& b, SocksAddr to) {
  // Moved before the lock is awaited, since that wait can suspend as well.
  buf::Buffer owned = std::move(b);
  auto guard = co_await access.Lock();
  co_return co_await bufferConn->WritePacket(std::move(owned), std::move(to));
}

// --- constructors ---

EnhancePacketConnPtr NewEnhancePacketConn(DatagramConnPtr conn) {
  if (!conn) return nullptr;
  if (auto udp = std::dynamic_pointer_cast<socket::UdpConn>(conn)) {
    return std::make_shared<enhanceUDPConn>(std::move(udp));  // UdpConn is final: the exact type
  }
  // Tested before BufferPacketConn, so a connection that is both is returned as it is and gets no
  // second layer.
  if (auto enhanced = std::dynamic_pointer_cast<EnhancePacketConn>(conn)) return enhanced;
  if (auto buffer = std::dynamic_pointer_cast<BufferPacketConn>(conn)) {
    return std::make_shared<enhanceBufferPacketConn>(std::move(conn), std::move(buffer));
  }
  return std::make_shared<enhancePacketConn>(std::move(conn));
}

EnhancePacketConnPtr NewRefPacketConn(DatagramConnPtr conn, std::shared_ptr<const void> ref) {
  if (!conn) return nullptr;
  // Cast before conn is moved away below. The adapter may not offer the packet calls itself, so
  // the pointer to the original is kept for them.
  auto buffer = std::dynamic_pointer_cast<BufferPacketConn>(conn);
  auto pc = NewEnhancePacketConn(std::move(conn));
  if (buffer) return std::make_shared<refBufferPacketConn>(std::move(pc), std::move(ref), std::move(buffer));
  return std::make_shared<refPacketConn>(std::move(pc), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(DatagramConnPtr conn) {
  if (!conn) return nullptr;
  auto buffer = std::dynamic_pointer_cast<BufferPacketConn>(conn);
  auto inner = NewEnhancePacketConn(std::move(conn));
  // Both pointers lead to the same connection: datagram calls go through inner, packet calls
  // straight to buffer.
  if (buffer) return std::make_shared<threadSafeBufferPacketConn>(std::move(inner), std::move(buffer));
  return std::make_shared<threadSafePacketConn>(std::move(inner));
}

}  // namespace krav::net::packet
