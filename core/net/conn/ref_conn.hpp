// refConn: keeps an owner alive (a multiplexing client, a transport) as long
// as a connection made through it is in use.
#pragma once

#include "common/conn.hpp"
#include "net/conn/extended_conn.hpp"

#include <memory>

namespace krav::net {

class refConn final : public StreamConn {
 public:
  refConn(StreamConnPtr conn, std::shared_ptr<void> ref);

  // Each call holds the reference (and the connection) until it returns, even
  // when the wrapper is dropped meanwhile.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  Error Close() override;

  StreamConnPtr Upstream() const override { return conn; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return conn->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn->RearHeadroom(); }

  const std::shared_ptr<void>& Ref() const { return ref; }

 private:
  StreamConnPtr conn;
  std::shared_ptr<void> ref;
};

std::shared_ptr<refConn> NewRefConn(StreamConnPtr conn, std::shared_ptr<void> ref);

}  // namespace krav::net
