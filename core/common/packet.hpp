// Inbound UDP packets and the packet adapter that pairs one with the
// Metadata built for it.
//
// A packet is owned by whoever holds it last; Drop gives its buffer back
// and is called once, after which Data must not be used.
#pragma once

#include "common/async.hpp"
#include "common/metadata.hpp"
#include "common/netip.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace krav {

// What replies to a client go through. (The one operation is WriteBack; C++
// does not allow a member named like its class, hence the class name.)
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // Sends a reply payload to the client; from names the remote end that the
  // reply comes from. b must outlive the call.
  virtual awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) = 0;
};
using WriteBackerPtr = std::shared_ptr<WriteBacker>;

class UDPPacket : public WriteBacker {
 public:
  virtual std::span<const uint8_t> Data() const = 0;
  // Releases the packet after use (its buffer may be recycled).
  virtual void Drop() = 0;
  // The client end of the packet's flow.
  virtual AddrPtr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Optional capability of some packets, tested with dynamic_cast.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  // The local address at which the packet arrived.
  virtual AddrPtr InAddr() const = 0;
};

// A packet, the Metadata built for it and the client's NAT key.
class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual ::krav::Metadata& Metadata() = 0;
  virtual const ::krav::Metadata& Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Reads the packet's LocalAddr once and keeps its text as the key ("<nil>"
// for a packet without one); the key does not follow later changes of the
// packet. Null for a null packet.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, ::krav::Metadata metadata);
// The same with a key text its flow's packets share.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, ::krav::Metadata metadata,
                                  std::shared_ptr<const std::string> key);
// The same with a record its flow's packets share: the const Metadata()
// reads it, and the first call of the other one copies it for this packet.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, std::shared_ptr<const ::krav::Metadata> metadata,
                                  std::shared_ptr<const std::string> key);

}  // namespace krav
