#include "listener/sing/handler.hpp"

#include "common/log/log.hpp"
#include "common/utils/uuid.hpp"
#include "net/conn/custom_addr.hpp"

#include <mutex>

namespace krav::listener::sing {

namespace {

AddrPtr tcpAddr(const AddrPort& ap) { return std::make_shared<TcpAddr>(ap.addr.Unmap(), ap.port); }
AddrPtr udpAddr(const AddrPort& ap) { return std::make_shared<UdpAddr>(ap.addr.Unmap(), ap.port); }

// The reply writer shared by the datagrams of one session; emptied when
// the session ends, so late replies fail instead of reaching a closed flow.
// Replies are written under the lock: the end waits for one in progress.
struct WriterSlot {
  explicit WriterSlot(PacketWriterPtr w) : writer(std::move(w)) {}
  AsyncMutex mu;
  PacketWriterPtr writer;
};

// One datagram; its replies go through the session's writer.
class Packet final : public UDPPacket, public UDPPacketInAddr {
 public:
  Packet(std::vector<uint8_t> payload, std::shared_ptr<WriterSlot> slot, AddrPtr rAddr, AddrPtr lAddr)
      : payload_(std::move(payload)), slot_(std::move(slot)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override { std::vector<uint8_t>().swap(payload_); }
  AddrPtr LocalAddr() const override { return rAddr_; }
  AddrPtr InAddr() const override { return lAddr_; }
  awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, AddrPtr from) override {
    std::optional<AddrPort> ap = from ? from->GetAddrPort() : std::nullopt;
    if (!ap || !ap->addr.IsValid()) co_return Result<size_t>(errorf("address is invalid"));
    auto lock = slot_->mu.Lock();
    auto guard = co_await std::move(lock);
    if (!slot_->writer) co_return Result<size_t>(errorf("writeBack to closed connection"));
    auto op = slot_->writer->WritePacket(b, *ap);
    co_return co_await std::move(op);
  }

 private:
  std::vector<uint8_t> payload_;
  std::shared_ptr<WriterSlot> slot_;
  AddrPtr rAddr_;
  AddrPtr lAddr_;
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
  AddrPtr lAddr = writer ? writer->LocalAddr() : nullptr;
  auto packet = std::make_shared<Packet>(std::move(payload), std::make_shared<WriterSlot>(std::move(writer)),
                                         udpAddr(metadata.Source), lAddr);
  Metadata m = metadataOf(config_, NetWork::UDP, metadata, lAddr);
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
}

awaitable<Error> ListenerHandler::NewPacketConnection(ContextPtr, PacketConnPtr conn, ConnMetadata metadata) {
  // One session: the tunnel keys its NAT entry by the session's own id, so
  // two sessions from one source never share replies.
  const std::string session = utils::NewUUIDV4().String();
  AddrPtr rAddr = net::NewCustomAddr(std::string(String(config_.Type)), session, udpAddr(metadata.Source));
  AddrPtr lAddr = conn->LocalAddr();
  auto slot = std::make_shared<WriterSlot>(conn);
  Error err;
  for (;;) {
    auto read = co_await conn->ReadPacket();
    if (!read.ok()) {
      if (!ShouldIgnorePacketError(read.error())) err = read.error();
      break;
    }
    auto packet = std::make_shared<Packet>(std::move(read->payload), slot, rAddr, lAddr);
    Metadata m = metadataOf(config_, NetWork::UDP, {metadata.Source, read->destination}, lAddr);
    config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
  {
    auto lock = slot->mu.Lock();
    auto guard = co_await std::move(lock);
    slot->writer.reset();
  }
  (void)conn->Close();
  co_return err;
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
