// The router that inbounds hand flows to, its UDP NAT table and the
// per-client UDP sender. Implementations are safe for calls from many tasks.
#pragma once

#include "common/async.hpp"
#include "common/conn.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace krav {

// A WriteBacker whose target can be replaced.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackerPtr target) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// The per-client UDP sender of the tunnel.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers how a packet's Metadata was rewritten before sending, so
  // replies can be mapped back.
  virtual void AddMapping(const Metadata& original, const Metadata& sent) = 0;
  virtual void Close() = 0;
  // Before the flow is routed: may wait (bounded) for a sniffer to name it.
  virtual awaitable<Error> DoSniff(Metadata& metadata) = 0;
  // Runs the sender over the outbound connection until it ends, writing
  // replies through the write-back.
  virtual awaitable<void> Process(PacketConnPtr conn, WriteBackProxyPtr writeBack) = 0;
  virtual IpAddr RestoreReadFrom(const IpAddr& from) = 0;
  // Queues a packet; never waits.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The UDP NAT table: one entry per client NAT key, with the client's sender
// and two tables of its own for local connections, keyed by text.
//
// The lock of a local connection stands in for a condition variable: a new
// lock comes back held by its creator, who unlocks it once the socket is in
// the table; other callers (loaded = true) lock and unlock it to wait.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& key, const std::string& socketKey,
                               DatagramConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& key, const std::string& socketKey) = 0;
  virtual void DeleteLockForLocalConn(const std::string& key, const std::string& socketKey) = 0;
  // Null when there is none.
  virtual DatagramConnPtr GetForLocalConn(const std::string& key, const std::string& socketKey) = 0;
  // (sender, loaded): loaded when the entry existed; maker runs only when
  // it did not.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<PacketSenderPtr()>& maker) = 0;
  virtual std::pair<std::shared_ptr<AsyncMutex>, bool> GetOrCreateLockForLocalConn(
      const std::string& key, const std::string& socketKey) = 0;
  // Visits the local sockets of an entry until visit returns false.
  virtual void RangeForLocalConn(
      const std::string& key,
      const std::function<bool(const std::string& socketKey, const DatagramConnPtr& conn)>& visit) = 0;
};

// DialTCPConn of a tunnel that must be handed the stream itself.
inline const Error& ErrDialNeedsStream() {
  static const Error& e = *new Error(Error::New("tunnel: the stream must go through HandleTCPConn"));
  return e;
}

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Routes one inbound stream; completes when the connection is done.
  virtual awaitable<void> HandleTCPConn(StreamConnPtr conn, Metadata metadata) = 0;
  // Routes and dials one stream for an inbound that talks to the
  // destination itself (the HTTP proxy's forwarded requests), without a
  // relay: the connection comes back counted and listed until it is
  // closed; one closed from the list resets inbound too. ErrDialNeedsStream()
  // when the tunnel must see the stream (a sniffer): the caller then hands
  // one to HandleTCPConn.
  virtual awaitable<Result<StreamConnPtr>> DialTCPConn(Metadata metadata, StreamConnPtr inbound) {
    (void)metadata;
    (void)inbound;
    co_return ErrDialNeedsStream();
  }
  // Hands one inbound packet to its flow; never waits.
  virtual void HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) = 0;
  // The same for a packet whose record its flow's packets share (a packet
  // connection builds one per destination): a tunnel that only reads it
  // need not copy it per datagram. By default, a copy.
  virtual void HandleSharedUDPPacket(UDPPacketPtr packet, std::shared_ptr<const Metadata> metadata) {
    HandleUDPPacket(std::move(packet), Metadata(*metadata));
  }
  virtual ::krav::NatTable& NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace krav
