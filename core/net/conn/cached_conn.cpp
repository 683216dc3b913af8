/*
 * Delivers stored bytes ahead of those of a wrapped connection. off_ counts what has been given
 * out, by Read in pieces or by ReadCached in one go; once it reaches the end, reads go to the
 * connection.
 */
#include "net/conn/cached_conn.hpp"

#include "common/buf/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace krav::net {

CachedConn::CachedConn(StreamConnPtr conn, std::vector<uint8_t> data_)
    : ExtendedConn(NewExtendedConn(std::move(conn))), data(std::move(data_)) {}

std::shared_ptr<CachedConn> NewCachedConn(StreamConnPtr conn, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

void CachedConn::dropSpent() {
  // Resetting both together keeps off_ equal to the size, which is how the other methods see that
  // nothing is left.
  if (off_ == data.size() && !data.empty()) {
    data = {};
    off_ = 0;
  }
}

awaitable<Result<size_t>> CachedConn::Read(std::span<uint8_t> b) {
  dropSpent();
  if (off_ < data.size()) {
    const size_t n = std::min(b.size(), data.size() - off_);
    if (n) std::memcpy(b.data(), data.data() + off_, n);
    off_ += n;
    co_return n;
  }
  co_return co_await ExtendedConn->Read(b);
}

awaitable<Status> CachedConn::ReadBuffer(buf::Buffer& b) {
  // Frees the block only if it was fully delivered; undelivered bytes stay and are skipped by this
  // read.
  dropSpent();
  return ExtendedConn->ReadBuffer(b);
}

bool CachedConn::ReadCached(buf::Buffer& out) {
  if (off_ == data.size()) return false;
  out = buf::Buffer::As(std::span<uint8_t>(data.data() + off_, data.size() - off_));
  // Marks the bytes as delivered but does not free them, because out still points into data.
  off_ = data.size();
  return true;
}

awaitable<Result<size_t>> CachedConn::Write(std::span<const uint8_t> b) { return ExtendedConn->Write(b); }
awaitable<Status> CachedConn::WriteBuffer(buf::Buffer&& b) { return ExtendedConn->WriteBuffer(std::move(b)); }
Error CachedConn::Close() { return ExtendedConn->Close(); }

}  // namespace krav::net
