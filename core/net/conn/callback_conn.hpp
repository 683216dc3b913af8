// Outbound connections that call their creator back at one moment of their
// life: after the first write (a proxy group learns only then whether a
// connection that still had to send its handshake works), or at close (the
// loopback detector forgets the connection's local address).
//
// Everything else passes to the wrapped connection unchanged.
#pragma once

#include "common/conn.hpp"
#include "common/once/once.hpp"

#include <atomic>
#include <functional>
#include <memory>

namespace krav::net {

// Called with the first write's error (empty on success).
using FirstWriteCallback = std::function<void(Error)>;
using CloseFunc = std::function<void()>;

class firstWriteCallBackConn final : public krav::Conn {
 public:
  firstWriteCallBackConn(ConnPtr conn, FirstWriteCallback callback);

  // The wrapped connection's result; the first call (whatever its outcome)
  // also hands it to the callback, once.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  Error Close() override;

  void AppendToChains(const ProxyAdapter& adapter) override;
  Chain Chains() const override;
  Chain ProviderChains() const override;
  std::string RemoteDestination() const override;

  StreamConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  // Writes pass through this layer until the first one has finished.
  bool WriterReplaceable() const override { return written.load(std::memory_order_acquire); }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }

 private:
  void afterWrite(const Error& err);

  ConnPtr conn_;
  FirstWriteCallback callback;
  // Only the one writer changes it; atomic so that others may ask.
  std::atomic<bool> written{false};
};

class closeCallbackConn final : public krav::Conn {
 public:
  closeCallbackConn(ConnPtr conn, CloseFunc closeFunc);

  // closeFunc on the first call (concurrent calls wait until it has run),
  // then Close of the wrapped connection on every call.
  Error Close() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Status> ReadBuffer(buf::Buffer& b) override;
  awaitable<Status> WriteBuffer(buf::Buffer&& b) override;

  void AppendToChains(const ProxyAdapter& adapter) override;
  Chain Chains() const override;
  Chain ProviderChains() const override;
  std::string RemoteDestination() const override;

  StreamConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }

 private:
  ConnPtr conn_;
  CloseFunc closeFunc;
  once::Once closeOnce;
};

class closeCallbackPacketConn final : public krav::PacketConn {
 public:
  closeCallbackPacketConn(PacketConnPtr conn, CloseFunc closeFunc);

  // As for closeCallbackConn.
  Error Close() override;

  awaitable<Result<std::pair<size_t, AddrPtr>>> ReadFrom(std::span<uint8_t> b) override;
  awaitable<Result<PacketRead>> WaitReadFrom() override;
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, AddrPtr to) override;
  awaitable<Result<size_t>> WriteToBatch(std::span<const OutDatagram> batch) override {
    return conn_->WriteToBatch(batch);
  }
  awaitable<Status> ResolveUDP(ContextPtr ctx, Metadata& metadata) override;
  AddrPtr LocalAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  void AppendToChains(const ProxyAdapter& adapter) override;
  Chain Chains() const override;
  Chain ProviderChains() const override;
  std::string RemoteDestination() const override;

  DatagramConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  PacketConnPtr conn_;
  CloseFunc closeFunc;
  once::Once closeOnce;
};

ConnPtr NewFirstWriteCallBackConn(ConnPtr conn, FirstWriteCallback callback);
ConnPtr NewCloseCallbackConn(ConnPtr conn, CloseFunc closeFunc);
PacketConnPtr NewCloseCallbackPacketConn(PacketConnPtr conn, CloseFunc closeFunc);

}  // namespace krav::net
