// The OpenVPN data plane: the cryptographic framing of data packets (AEAD:
// AES-GCM or ChaCha20-Poly1305 with the implicit IV from the HMAC key slot;
// CBC: AES-CBC with an HMAC over IV and ciphertext), the demultiplexer that
// splits what arrives from the server into control and data packets, and
// the LZO compression framing.
#pragma once

#include "common/async.hpp"
#include "transport/openvpn/control.hpp"
#include "transport/openvpn/data_channel.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace krav::transport::openvpn {

// A bounded queue of packets with waiting on both ends.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : space_(capacity), items_(0) {}
  awaitable<Status> Push(ContextPtr ctx, std::vector<uint8_t> p);
  // False when full or closed (the packet stays with the caller).
  bool TryPush(std::vector<uint8_t>& p);
  // The next packet when one is queued at once.
  std::optional<std::vector<uint8_t>> TryPop();
  awaitable<Result<std::vector<uint8_t>>> Pop(ContextPtr ctx);
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
  AsyncSemaphore space_, items_;
};

// The one reader of the link: control packets to one queue, everything else
// to the data queue. The data queue holds the link back when full; a full
// control queue drops (the control channel retransmits), so it never stops
// data. As a PacketIO its reads are the control packets.
class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  static constexpr size_t kControlQueue = 64;
  static constexpr size_t kDataQueue = 256;

  explicit PacketMux(PacketIOPtr io, size_t controlCap = kControlQueue, size_t dataCap = kDataQueue);
  awaitable<void> Run(ContextPtr ctx);
  awaitable<Result<std::vector<uint8_t>>> ReadPacket(ContextPtr ctx) override;
  awaitable<Result<std::vector<uint8_t>>> ReadDataPacket(ContextPtr ctx);
  awaitable<Status> WritePacket(ContextPtr ctx, std::span<const uint8_t> packet) override;
  awaitable<Status> WritePackets(ContextPtr ctx, const uint8_t* data, std::span<const size_t> lens) override {
    return io_->WritePackets(std::move(ctx), data, lens);
  }
  Error Close() override;
  AddrPtr LocalAddr() const override { return io_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return io_->RemoteAddr(); }
  bool Closed() const { return closed_.load(); }
  // Data packets go to sink on the reader instead of the data queue.
  using DataSink = std::function<void(std::vector<uint8_t>& packet)>;
  void SetDataSink(DataSink sink);
  // Control packets dropped on a full queue.
  uint64_t ControlDropped() const { return controlDropped_.load(); }

 private:
  PacketIOPtr io_;
  PacketQueue control_, data_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> controlDropped_{0};
  std::mutex sinkMu_;
  std::shared_ptr<DataSink> sink_;
};
using PacketMuxPtr = std::shared_ptr<PacketMux>;

}  // namespace krav::transport::openvpn
