/*
 * Puts a read buffer in front of a stream so that its first bytes can be looked at and still be
 * read later. Reads drain the reader before they touch the wrapped connection directly, which
 * keeps the bytes in order; writes bypass the reader. ReadCached ends this phase by dropping the
 * reader once it is empty.
 */
#include "net/conn/buffered_conn.hpp"

#include "common/buf/buffer.hpp"

namespace krav::net {

const Error& ErrReaderDetached() {
  static const Error& e = *new Error(Error::New("buffered reader detached"));
  return e;
}

BufferedConn::BufferedConn(StreamConnPtr conn, std::shared_ptr<BufferedReader> reader, bool peeked_)
    : r(std::move(reader)), ExtendedConn(NewExtendedConn(std::move(conn))), peeked(peeked_) {}

BufferedConnPtr NewBufferedConn(StreamConnPtr conn) {
  if (auto same = std::dynamic_pointer_cast<BufferedConn>(conn)) return same;
  // The reader and the wrapper share the same connection, so conn is copied here and moved only on
  // the next line.
  auto reader = std::make_shared<BufferedReader>(conn, kBufferedReaderSize);
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), false);
}

StreamConnPtr WarpConnWithBioReader(StreamConnPtr conn, std::shared_ptr<BufferedReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  // A connection already reading through this reader will deliver the leftover bytes itself, so no
  // second layer is added.
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(conn); bc && bc->Reader() == reader) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

awaitable<Result<size_t>> BufferedConn::Read(std::span<uint8_t> b) {
  if (r) co_return co_await r->Read(b);
  co_return co_await ExtendedConn->Read(b);
}

awaitable<Status> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r && r->Buffered() > 0) {
    auto room = b.FreeBytes();
    // Without this check a full buffer would give a read of zero bytes that looks like success.
    if (room.empty()) co_return errorf("read buffer: no free space");
    auto n = co_await r->Read(room);
    if (!n.ok()) co_return n.error();
    b.Extend(*n);
    co_return Status();
  }
  // Going past the reader loses nothing, since it is detached or holds no unread byte here.
  co_return co_await ExtendedConn->ReadBuffer(b);
}

awaitable<Result<size_t>> BufferedConn::Write(std::span<const uint8_t> b) { return ExtendedConn->Write(b); }

awaitable<Status> BufferedConn::WriteBuffer(buf::Buffer&& b) { return ExtendedConn->WriteBuffer(std::move(b)); }

awaitable<Result<uint8_t>> BufferedConn::ReadByte() {
  if (!r) co_return ErrReaderDetached();
  co_return co_await r->ReadByte();
}

Error BufferedConn::UnreadByte() {
  if (!r) return ErrReaderDetached();
  return r->UnreadByte();
}

awaitable<PeekResult> BufferedConn::Peek(size_t n) {
  peeked = true;
  if (!r) co_return PeekResult({}, ErrReaderDetached());
  co_return co_await r->Peek(n);
}

awaitable<DiscardResult> BufferedConn::Discard(size_t n) {
  if (!r) co_return DiscardResult(0, ErrReaderDetached());
  co_return co_await r->Discard(n);
}

size_t BufferedConn::Buffered() const { return r ? r->Buffered() : 0; }

bool BufferedConn::AppendData(std::span<const uint8_t> data) { return r && r->AppendData(data); }

// With 10 bytes unread, the first call gives all 10 and true; the second, if nothing was read in
// between, detaches the reader and gives false.
bool BufferedConn::ReadCached(buf::Buffer& out) {
  if (r && r->Buffered() > 0) {
    // Nothing reads into the block before the copier has written these
    // bytes on, so the view stays good for as long as it is needed.
    auto held = r->BufferedBytes();
    out = buf::Buffer::As(held);
    // Only moves the read position; the bytes stay in the block, which the view in out points to.
    r->DiscardBuffered(held.size());
    return true;
  }
  r.reset();
  return false;
}

bool BufferedConn::ReaderReplaceable() const { return !r || r->Buffered() == 0; }

Error BufferedConn::Close() { return ExtendedConn->Close(); }

}  // namespace krav::net
