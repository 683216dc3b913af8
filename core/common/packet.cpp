/*
 * Wraps a UDP packet together with its Metadata and key text; payload, release, client address and
 * replies are passed on to the wrapped packet. The factories differ in which of the record and the
 * key they own and which they share, and the accessors read whichever form was filled. Missing
 * input gives null there, so the adapter can use its pointers unchecked.
 */
#include "common/packet.hpp"

#include <optional>

namespace krav {

namespace {

// A packet with its record: its own, or one its flow's packets share, which
// the first change copies for this packet alone.
class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, std::optional<::krav::Metadata> own,
                std::shared_ptr<const ::krav::Metadata> shared, std::string key,
                std::shared_ptr<const std::string> sharedKey)
      : packet_(std::move(packet)),
        own_(std::move(own)),
        shared_(std::move(shared)),
        key_(std::move(key)),
        sharedKey_(std::move(sharedKey)) {}

  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  const std::string& Key() const override { return sharedKey_ ? *sharedKey_ : key_; }
  AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
  ::krav::Metadata& Metadata() override {
    // The copy is made even when the caller only reads through a non-const adapter. A reference
    // taken earlier from the const overload stays valid but still shows the shared record, not
    // changes made here.
    if (!own_) own_.emplace(*shared_);
    return *own_;
  }
  const ::krav::Metadata& Metadata() const override { return own_ ? *own_ : *shared_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    return packet_->WriteBack(b, std::move(from));
  }

 private:
  UDPPacketPtr packet_;
  std::optional<::krav::Metadata> own_;
  std::shared_ptr<const ::krav::Metadata> shared_;
  std::string key_;
  std::shared_ptr<const std::string> sharedKey_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, ::krav::Metadata metadata) {
  if (!packet) return nullptr;
  // Read before std::move below empties packet.
  auto local = packet->LocalAddr();
  std::string key = local ? local->String() : std::string("<nil>");
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata), nullptr, std::move(key), nullptr);
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, ::krav::Metadata metadata,
                                  std::shared_ptr<const std::string> key) {
  if (!packet || !key) return nullptr;
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata), nullptr, std::string(),
                                         std::move(key));
}

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, std::shared_ptr<const ::krav::Metadata> metadata,
                                  std::shared_ptr<const std::string> key) {
  if (!packet || !metadata || !key) return nullptr;
  // An empty own_ is what sends the const Metadata() to the shared record.
  return std::make_shared<packetAdapter>(std::move(packet), std::nullopt, std::move(metadata), std::string(),
                                         std::move(key));
}

}  // namespace krav
