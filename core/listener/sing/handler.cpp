#include "listener/sing/handler.hpp"

#include "common/log/log.hpp"

#include <mutex>

namespace krav::listener::sing {

namespace {

AddrPtr tcpAddr(const AddrPort& ap) { return std::make_shared<TcpAddr>(ap.addr.Unmap(), ap.port); }
AddrPtr udpAddr(const AddrPort& ap) { return std::make_shared<UdpAddr>(ap.addr.Unmap(), ap.port); }

// One datagram; its replies go through the flow's writer.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(std::vector<uint8_t> payload, PacketWriterPtr writer, AddrPtr rAddr)
      : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(rAddr)) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return writer_ ? writer_->LocalAddr() : nullptr; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    std::optional<AddrPort> ap = from ? from->GetAddrPort() : std::nullopt;
    if (!ap || !ap->addr.IsValid()) co_return Result<size_t>(errorf("address is invalid"));
    PacketWriterPtr writer;
    {
      std::lock_guard lock(mu_);
      writer = writer_;
    }
    if (!writer) co_return Result<size_t>(errorf("writeBack to closed connection"));
    auto op = writer->WritePacket(b, *ap);
    co_return co_await std::move(op);
  }

 private:
  std::vector<uint8_t> payload_;
  std::mutex mu_;
  PacketWriterPtr writer_;
  AddrPtr rAddr_;
};

// The metadata of a stream or datagram: its ends, the address it arrived
// at, then the handler's additions.
Metadata metadataOf(const ListenerConfig& config, NetWork network, const ConnMetadata& ends, AddrPtr inAddr) {
  auto addr = network == NetWork::TCP ? &tcpAddr : &udpAddr;
  Metadata m;
  m.NetWork = network;
  m.Type = config.Type;
  m.RawSrcAddr = addr(ends.Source);
  m.RawDstAddr = addr(ends.Destination);
  adapter::inbound::WithDstAddr(m.RawDstAddr)(m);
  adapter::inbound::WithSrcAddr(m.RawSrcAddr)(m);
  adapter::inbound::WithInAddr(std::move(inAddr))(m);
  adapter::inbound::ApplyAdditions(m, config.Additions);
  return m;
}

}  // namespace

awaitable<Error> ListenerHandler::NewConnection(ContextPtr, StreamConnPtr conn, ConnMetadata metadata) {
  Metadata m = metadataOf(config_, NetWork::TCP, metadata, conn->LocalAddr());
  auto op = config_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_await std::move(op);
  co_return Error();
}

void ListenerHandler::NewPacket(ContextPtr, AddrPort, std::vector<uint8_t> payload, PacketWriterPtr writer,
                                ConnMetadata metadata) {
  // TUN flows are keyed by their source alone.
  auto packet = std::make_shared<Packet>(std::move(payload), writer, udpAddr(metadata.Source));
  Metadata m = metadataOf(config_, NetWork::UDP, metadata, packet->InAddr());
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

void ListenerHandler::NewError(ContextPtr, const Error& err) {
  log::Warnln("{} listener get error: {}", String(config_.Type), err.Message());
}

Result<ListenerHandlerPtr> NewListenerHandler(ListenerConfig config) {
  return std::make_shared<ListenerHandler>(std::move(config));
}

bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return false;
  return err.Is(ErrorKind::Timeout) || err.Is(ErrorKind::Closed) || err.Is(ErrorKind::Eof) ||
         err.Is(ErrorKind::Canceled);
}

}  // namespace krav::listener::sing
