// The UDP path of the tunnel: packets are queued per client key, a flow's
// first packet opens its outbound packet connection through the route
// decision, and every later packet of that client, to any destination,
// travels through it. Replies go back through the newest packet's
// write-back with their source mapped back to what the client asked for.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/context.hpp"
#include "common/metadata.hpp"
#include "common/packet.hpp"
#include "common/tunnel.hpp"
#include "component/nat/nat.hpp"
#include "tunnel/queue.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace krav::tunnel {

inline constexpr size_t kUDPWorkerQueueSize = 64;
inline constexpr size_t kUDPFlowQueueSize = 128;
// A flow's datagrams sent per batch at most.
inline constexpr size_t kUDPSendBatch = 32;
inline constexpr auto kUDPFlowTimeout = std::chrono::seconds(60);

// The idle time after which a flow without replies ends (tests shorten it);
// a zero duration restores 60 s.
void SetUDPFlowTimeout(Clock::duration timeout);
Clock::duration UDPFlowTimeout();

// The process-wide NAT table.
component::nat::Table& tunnelNatTable();

// The number of worker queues: the processors the core may use, at least 4.
size_t udpQueueCount();

// Replies of a flow go through the write-back it holds now.
class writeBackProxy final : public WriteBackProxy {
 public:
  explicit writeBackProxy(WriteBackerPtr target) : target_(std::move(target)) {}
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override;
  void UpdateWriteBack(WriteBackerPtr target) override;

 private:
  std::mutex mu_;
  WriteBackerPtr target_;
};
WriteBackProxyPtr NewWriteBackProxy(WriteBackerPtr target);

// The sender of one flow: its queue, its lifetime and its address mappings.
class packetSender final : public PacketSender, public std::enable_shared_from_this<packetSender> {
 public:
  packetSender();
  ~packetSender() override;

  void AddMapping(const Metadata& original, const Metadata& sent) override;
  void Close() override;
  awaitable<Error> DoSniff(Metadata& metadata) override;
  awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr writeBack) override;
  IpAddr RestoreReadFrom(const IpAddr& from) override;
  void Send(PacketAdapterPtr packet) override;

  const ContextPtr& Context() const { return ctx_; }
  bool Closed() const { return ctx_->Done(); }

 private:
  // Where a packet goes; null when it cannot be sent.
  awaitable<AddrPtr> targetOf(const PacketConnPtr& conn, const PacketAdapterPtr& packet);
  // The packets queued together, sent as one batch in their order.
  awaitable<void> processPackets(PacketConnPtr conn, std::vector<PacketAdapterPtr>& packets);

  ContextPtr ctx_;
  CancelFunc cancel_;
  BoundedQueue<PacketAdapterPtr> queue_{kUDPFlowQueueSize};
  // The target of the last packet sent, kept while the next ones go where
  // it went (the sending loop's alone): a flow mostly has one destination.
  struct LastTarget {
    std::string host;
    IpAddr ip;
    uint16_t port = 0;
    AddrPtr target;
  } last_;
  std::shared_mutex mu_;  // guards the two maps
  std::unordered_map<std::string, IpAddr> originToTarget_;
  std::unordered_map<IpAddr, IpAddr> targetToOrigin_;
};
std::shared_ptr<packetSender> newPacketSender();

}  // namespace krav::tunnel
