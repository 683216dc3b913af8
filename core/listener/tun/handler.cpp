/*
 * Splits the stack's traffic by destination: what ShouldHijackDns matches is answered through the
 * DNS facade, the rest goes to the base handler. A hijacked stream is relayed whole by one
 * coroutine. Hijacked datagrams are answered by a spawned task per query, so a slow answer does
 * not hold up the next one. In a packet connection these tasks share a slot with the read loop,
 * which empties it when the flow ends.
 */
#include "listener/tun/handler.hpp"

#include "common/log/log.hpp"
#include "dns/facade.hpp"
#include "tunnel/services.hpp"


namespace krav::listener::tun {

bool ListenerHandler::ShouldHijackDns(const AddrPort& destination) const {
  const IpAddr dst = destination.addr.Unmap();
  for (const auto& e : options_.DnsAddrPorts) {
    if (e.addr.Unmap() == dst && e.port == destination.port) return true;
    if (e.addr.IsUnspecified() && destination.port == 53) return true;
  }
  return false;
}

awaitable<Error> ListenerHandler::NewConnection(ContextPtr ctx, StreamConnPtr conn, sing::ConnMetadata metadata) {
  // Awaitables are named first: g++ 12 mishandles temporaries inside a
  // co_await.
  if (!ShouldHijackDns(metadata.Destination)) {
    auto op = sing::ListenerHandler::NewConnection(std::move(ctx), std::move(conn), metadata);
    co_return co_await std::move(op);
  }
  log::Debugln("[DNS] hijack tcp:{}", metadata.Destination.String());
  auto relay = dns::RelayDnsConn(std::move(ctx), std::move(conn), kDnsReadTimeout);
  Status st = co_await std::move(relay);
  co_return st.ok() ? Error() : st.error();
}

awaitable<std::optional<std::vector<uint8_t>>> AnswerDnsQuery(std::vector<uint8_t> query) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::vector<uint8_t> room(ListenerHandler::kMaxDnsReply);
  std::vector<uint8_t> spill;
  // The query, room and spill live in this coroutine's frame across the wait; the reply is copied
  // into a vector of its own before they go.
  auto op = dns::relayDnsPacket(ctx, query, room, ListenerHandler::kMaxDnsReply, spill);
  auto reply = co_await std::move(op);
  cancel(Error());
  if (!reply.ok()) co_return std::nullopt;
  co_return std::vector<uint8_t>(reply->begin(), reply->end());
}

namespace {

awaitable<void> relayDnsPacket(std::vector<uint8_t> query, sing::PacketWriterPtr writer, AddrPort from) {
  auto answer = AnswerDnsQuery(std::move(query));
  auto reply = co_await std::move(answer);
  if (!reply) co_return;  // not a DNS message: dropped silently
  auto write = writer->WritePacket(*reply, from);
  (void)co_await std::move(write);
}

// The writer of a hijacked flow; emptied when the flow ends, so an answer
// that comes later is dropped. Answers are written under the lock, which
// so also holds the end of the flow back until a write in progress is done.
struct HijackSlot {
  // An async mutex, because it is held across the wait for a write.
  AsyncMutex mu;
  sing::PacketWriterPtr writer;
};

awaitable<void> relayDnsToFlow(std::vector<uint8_t> query, std::shared_ptr<HijackSlot> slot, AddrPort from) {
  auto answer = AnswerDnsQuery(std::move(query));
  auto reply = co_await std::move(answer);
  if (!reply) co_return;
  auto lock = slot->mu.Lock();
  auto guard = co_await std::move(lock);
  // Looked at only under the lock, since the flow may have ended while the query was out.
  if (!slot->writer) co_return;
  auto write = slot->writer->WritePacket(*reply, from);
  (void)co_await std::move(write);
}

}  // namespace

void ListenerHandler::NewPacket(ContextPtr ctx, AddrPort key, std::vector<uint8_t> payload,
                                sing::PacketWriterPtr writer, sing::ConnMetadata metadata) {
  if (!ShouldHijackDns(metadata.Destination)) {
    sing::ListenerHandler::NewPacket(std::move(ctx), key, std::move(payload), std::move(writer), metadata);
    return;
  }
  log::Debugln("[DNS] hijack udp:{} from {}", metadata.Destination.String(), metadata.Source.String());
  // The query's destination becomes the answer's source, so the client sees the reply come from
  // the server it asked.
  Spawn(relayDnsPacket(std::move(payload), std::move(writer), metadata.Destination), "tun dns hijack");
}

awaitable<Error> ListenerHandler::NewPacketConnection(ContextPtr ctx, sing::PacketConnPtr conn,
                                                     sing::ConnMetadata metadata) {
  if (!ShouldHijackDns(metadata.Destination)) {
    auto op = sing::ListenerHandler::NewPacketConnection(std::move(ctx), std::move(conn), metadata);
    co_return co_await std::move(op);
  }
  log::Debugln("[DNS] hijack udp:{} from {}", metadata.Destination.String(), metadata.Source.String());
  auto slot = std::make_shared<HijackSlot>();
  slot->writer = conn;
  Error err;
  for (;;) {
    // Set anew before each read, so the limit measures the silence between queries and not the
    // life of the flow.
    conn->SetReadDeadline(Clock::now() + kDnsReadTimeout);
    auto read = co_await conn->ReadPacket();
    if (!read.ok()) {
      // An error that may be ignored still ends the flow, but is reported as success.
      if (!sing::ShouldIgnorePacketError(read.error())) err = read.error();
      break;
    }
    Spawn(relayDnsToFlow(std::move(read->payload), slot, read->destination), "tun dns hijack");
  }
  {
    auto lock = slot->mu.Lock();
    auto guard = co_await std::move(lock);
    slot->writer.reset();
  }
  (void)conn->Close();
  co_return err;
}

bool ListenerHandler::AnswerPingLocally(const IpAddr& source, const IpAddr& destination) const {
  const IpAddr dst = destination.Unmap();
  bool local = options_.DisableICMPForwarding;
  for (const auto* list : {&options_.Inet4Address, &options_.Inet6Address})
    for (const auto& p : *list)
      if (p.Masked().Contains(dst)) local = true;
  if (!local) {
    // The enhancer can be null; the ping is then forwarded.
    if (auto enhancer = krav::tunnel::DefaultResolverEnhancer(); enhancer && enhancer->IsFakeIP(dst)) local = true;
  }
  if (local) {
    log::Infoln("[ICMP] icmp {} --> {} using fake ping echo", source.String(), destination.String());
  } else {
    log::Infoln("[ICMP] icmp {} --> {} using DIRECT", source.String(), destination.String());
  }
  return local;
}

}  // namespace krav::listener::tun
