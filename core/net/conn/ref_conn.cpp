#include "net/conn/ref_conn.hpp"

#include "common/buf/buffer.hpp"

namespace krav::net {

namespace {

// Each call keeps its own copies of the connection and the reference in its
// frame, so nothing of the wrapper is needed once it has started.
awaitable<Result<size_t>> readHeld(StreamConnPtr conn, std::shared_ptr<void> /*held*/, std::span<uint8_t> b) {
  co_return co_await conn->Read(b);
}

awaitable<Result<size_t>> writeHeld(StreamConnPtr conn, std::shared_ptr<void>,
                                    std::span<const uint8_t> b) {
  co_return co_await conn->Write(b);
}

awaitable<Status> readBufferHeld(StreamConnPtr conn, std::shared_ptr<void> /*held*/, buf::Buffer& b) {
  co_return co_await conn->ReadBuffer(b);
}

awaitable<Status> writeBufferHeld(StreamConnPtr conn, std::shared_ptr<void> /*held*/, buf::Buffer b) {
  co_return co_await conn->WriteBuffer(std::move(b));
}

}  // namespace

refConn::refConn(StreamConnPtr c, std::shared_ptr<void> r) : conn(NewExtendedConn(std::move(c))), ref(std::move(r)) {}

std::shared_ptr<refConn> NewRefConn(StreamConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<refConn>(std::move(conn), std::move(ref));
}

awaitable<Result<size_t>> refConn::Read(std::span<uint8_t> b) { return readHeld(conn, ref, b); }
awaitable<Result<size_t>> refConn::Write(std::span<const uint8_t> b) { return writeHeld(conn, ref, b); }
awaitable<Status> refConn::ReadBuffer(buf::Buffer& b) { return readBufferHeld(conn, ref, b); }
awaitable<Status> refConn::WriteBuffer(buf::Buffer&& b) { return writeBufferHeld(conn, ref, std::move(b)); }

Error refConn::Close() { return conn->Close(); }

}  // namespace krav::net
