// CachedConn: bytes to deliver before the connection's own (early data that
// arrived with a request and did not fit a reader's buffer).
//
// Read gives the cached bytes first; ReadBuffer does not, so a copier takes
// them with ReadCached before it reads buffers. One reader at a time.
#pragma once

#include "common/conn.hpp"
#include "net/conn/extended_conn.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace krav::net {

class CachedConn final : public StreamConn {
 public:
  CachedConn(StreamConnPtr conn, std::vector<uint8_t> data);

  // While cached bytes remain, as many of them as fit, without touching the
  // wrapped connection.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;
  // All cached bytes at once, as a view valid until the next read; false
  // when none are left.
  bool ReadCached(buf::Buffer& out) override;

  Error Close() override;

  StreamConnPtr Upstream() const override { return ExtendedConn; }
  bool ReaderReplaceable() const override { return off_ == data.size(); }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return ExtendedConn->FrontHeadroom(); }
  size_t RearHeadroom() const override { return ExtendedConn->RearHeadroom(); }

 private:
  // Frees the bytes once all are delivered; reads call it, so a view that
  // ReadCached handed out lives until the copier reads again.
  void dropSpent();

  StreamConnPtr ExtendedConn;
  std::vector<uint8_t> data;
  size_t off_ = 0;  // bytes of data already delivered
};

std::shared_ptr<CachedConn> NewCachedConn(StreamConnPtr conn, std::vector<uint8_t> data);

}  // namespace krav::net
