#include "tunnel/udp.hpp"

#include "common/defer.hpp"
#include "common/lanes.hpp"
#include "common/log/log.hpp"
#include "common/utils/hash.hpp"
#include "common/xsync/map.hpp"
#include "tunnel/statistic/statistic.hpp"
#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace krav::tunnel {

namespace {

std::atomic<int64_t> flowTimeoutNs{0};

// The worker queues; made on the first packet and kept for the process.
struct Workers {
  std::vector<BoundedQueue<PacketAdapterPtr>*> queues;
};

awaitable<void> processUDP(BoundedQueue<PacketAdapterPtr>* queue);

Workers& workers() {
  static Workers* w = [] {
    auto* made = new Workers;
    size_t n = udpQueueCount();
    for (size_t i = 0; i < n; ++i) made->queues.push_back(new BoundedQueue<PacketAdapterPtr>(kUDPWorkerQueueSize));
    for (auto* q : made->queues) Spawn(processUDP(q), "tunnel udp worker");
    return made;
  }();
  return *w;
}


// A UDP source as the client should see it: the address it sent to.
AddrPtr ReplySource(const AddrPtr& from, const AddrPort& fallback, PacketSender& sender) {
  AddrPort src;
  auto* udp = dynamic_cast<const UdpAddr*>(from.get());
  if (!from) {
    log::Warnln("server return a nil UDP address, replaced with {}, this may be caused by a wrongly "
                "implemented server",
                fallback.String());
    src = fallback;
  } else if (!udp) {
    log::Warnln("server return a {} address {} which is not a UDP address, replaced with {}, this may be "
                "caused by a wrongly implemented server",
                from->Network(), from->String(), fallback.String());
    src = fallback;
  } else {
    src = udp->Value();
  }
  IpAddr ip = sender.RestoreReadFrom(src.addr.Unmap()).Unmap();
  return std::make_shared<UdpAddr>(ip, src.port);
}

awaitable<void> handleUDPToLocal(WriteBackProxyPtr writeBack, PacketConnPtr conn, PacketSenderPtr sender,
                                 std::string key, AddrPort fallback) {
  // The idle deadline moves in steps of a sixteenth of the time-out, not
  // per datagram: each move re-arms a timer.
  TimePoint armed{};
  for (;;) {
    const auto timeout = UDPFlowTimeout();
    const auto due = Clock::now() + timeout;
    if (due - armed >= timeout / 16) {
      armed = due;
      conn->SetReadDeadline(due);
    }
    auto read = co_await conn->WaitReadFrom();
    if (!read.ok()) break;
    PacketRead r = std::move(*read);
    AddrPtr from = ReplySource(r.from, fallback, *sender);
    auto written = co_await writeBack->WriteBack(r.data, from);
    if (r.release) r.release();
    if (!written.ok()) break;
  }
  sender->Close();
  conn->Close();
  tunnelNatTable().Delete(key);
}

// Opens the flow of a new NAT entry and runs its sending loop.
awaitable<void> openFlow(PacketSenderPtr sender, PacketAdapterPtr first, Metadata requested, std::string key) {
  auto fail = [&sender, &key] {
    sender->Close();
    tunnelNatTable().Delete(key);
  };
  Metadata metadata = requested.Clone();
  if (Error err = co_await sender->DoSniff(metadata)) {
    log::Warnln("[UDP] DoSniff error: {}", err);
    fail();
    co_return;
  }
  (void)preHandleMetadata(metadata);
  auto route = co_await resolveMetadata(metadata);
  if (!route.ok()) {
    log::Warnln("[UDP] Parse metadata failed: {}", route.error());
    fail();
    co_return;
  }
  ProxyPtr proxy = route->proxy;
  RulePtr rule = route->rule;
  auto dialMetadata = std::make_shared<Metadata>(metadata.Pure());

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  auto logged = std::make_shared<Metadata>(metadata);
  std::function<awaitable<Result<PacketConnPtr>>(ContextPtr)> step = [proxy, dialMetadata](ContextPtr c) {
    return proxy->ListenPacketContext(std::move(c), *dialMetadata);
  };
  std::function<void(const Error&)> onFail = [logged, rule, proxy](const Error& err) {
    logMetadataErr(*logged, rule, proxy, err);
  };
  auto pc = co_await retry<PacketConnPtr>(ctx, step, onFail);
  if (!pc.ok()) {
    cancel(Error());
    fail();
    co_return;
  }
  logMetadata(metadata, rule, **pc);
  PacketConnPtr tracked =
      statistic::NewUDPTracker(*pc, statistic::statisticManager(), logged, rule, 0, 0, true);
  // A flow routed by a sniffed name sends to that name's address.
  Metadata mapped = *dialMetadata;
  if (!mapped.Host.empty() && !mapped.DstIP.IsValid()) {
    if (::krav::Status st = co_await tracked->ResolveUDP(ctx, mapped); !st.ok())
      log::Warnln("[UDP] Resolve Ip error: {}", st.error());
  }
  sender->AddMapping(requested, mapped);
  AddrPort fallback{mapped.DstIP.Unmap(), mapped.DstPort};
  auto writeBack = NewWriteBackProxy(first);
  // The replies on the flow's own executor: on a lane, its thread.
  auto ex = co_await asio::this_coro::executor;
  SpawnOn(ex, handleUDPToLocal(writeBack, tracked, sender, key, fallback), "tunnel udp reply");
  cancel(Error());
  co_await sender->Process(tracked, writeBack);
}

// What a thread keeps of the flows whose packets it handled last. Every
// packet of one inbound flow names its client by one shared address object
// (a packet connection's session), so the flow's key text and its sender
// are found once per flow and the packets after that go straight to the
// sender's queue. A slot holds the address weakly: a new object that
// happens to reuse a freed one's memory never matches.
struct FlowMemo {
  const Addr* addr = nullptr;
  std::weak_ptr<const Addr> alive;
  std::shared_ptr<const std::string> key;
  // Set once the flow's sender is known (plain senders only: a sniffing
  // wrapper cannot tell when it ended).
  std::weak_ptr<packetSender> sender;
};
constexpr size_t kFlowMemoSlots = 16;

FlowMemo& memoSlot(const Addr* addr) {
  thread_local std::array<FlowMemo, kFlowMemoSlots> slots;
  return slots[(reinterpret_cast<uintptr_t>(addr) >> 4) % kFlowMemoSlots];
}

// The slot of the packet's client address when it holds that address.
FlowMemo* memoOf(const AddrPtr& addr) {
  if (!addr) return nullptr;
  FlowMemo& m = memoSlot(addr.get());
  if (m.addr != addr.get() || m.alive.expired()) return nullptr;
  return &m;
}

// The key text of the packet's flow: its memo's when there is one (the memo
// is made for the address otherwise).
std::shared_ptr<const std::string> flowKey(const AddrPtr& local) {
  if (FlowMemo* m = memoOf(local)) return m->key;
  auto key = std::make_shared<const std::string>(local ? local->String() : std::string("<nil>"));
  if (local) memoSlot(local.get()) = FlowMemo{local.get(), local, key, {}};
  return key;
}

void handleUDPConn(PacketAdapterPtr packet) {
  // Read through the const view: a record the flow's packets share is
  // copied only if this packet must change it.
  const Metadata& metadata = std::as_const(*packet).Metadata();
  if (!isHandle(metadata.Type)) {
    packet->Drop();
    return;
  }
  if (!metadata.Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", MetadataFieldsText(metadata));
    return;
  }
  if (needsFix(metadata)) fixMetadata(packet->Metadata());
  // The packet's own copy, when the fix made one.
  const Metadata& fixed = std::as_const(*packet).Metadata();
  if (Error err = preHandleRefusal(fixed)) {
    packet->Drop();
    log::Debugln("[Metadata PreHandle] error: {}", err);
    return;
  }
  // A packet of a flow this thread already sent to, while that flow lives:
  // its queue, in the order the packets came.
  FlowMemo* memo = memoOf(packet->LocalAddr());
  if (memo && *memo->key == packet->Key()) {
    if (auto known = memo->sender.lock(); known && !known->Closed()) {
      known->Send(std::move(packet));
      return;
    }
  } else {
    memo = nullptr;
  }
  const std::string key = packet->Key();
  std::function<PacketSenderPtr()> maker = [packet]() -> PacketSenderPtr {
    PacketSenderPtr sender = newPacketSender();
    auto sniffer = CurrentSniffer();
    if (IsSniffing() && sniffer && sniffer->Enable()) sender = sniffer->UDPSniff(packet, sender);
    return sender;
  };
  auto [sender, loaded] = tunnelNatTable().GetOrCreate(key, maker);
  if (memo) memo->sender = std::dynamic_pointer_cast<packetSender>(sender);
  if (!loaded) {
    // A flow read on a lane runs there: its dial, its sending loop, its
    // socket and its replies.
    if (runtime::OnLane())
      SpawnOn(asio::make_strand(runtime::LocalContext()), openFlow(sender, packet, fixed.Clone(), key),
              "tunnel udp flow");
    else
      Spawn(openFlow(sender, packet, fixed.Clone(), key), "tunnel udp flow");
  }
  sender->Send(std::move(packet));
}

awaitable<void> processUDP(BoundedQueue<PacketAdapterPtr>* queue) {
  for (;;) {
    auto packet = co_await queue->Pop();
    if (!packet) co_return;
    handleUDPConn(std::move(*packet));
  }
}

}  // namespace

void SetUDPFlowTimeout(Clock::duration timeout) {
  flowTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}

Clock::duration UDPFlowTimeout() {
  int64_t ns = flowTimeoutNs.load();
  if (ns <= 0) return kUDPFlowTimeout;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

component::nat::Table& tunnelNatTable() {
  static auto* table = new component::nat::Table;  // lives as long as the flows that use it
  return *table;
}

size_t udpQueueCount() { return static_cast<size_t>(std::max<int64_t>(4, xsync::parallelism())); }

awaitable<Result<size_t>> writeBackProxy::WriteBack(std::span<const uint8_t> b, AddrPtr from) {
  WriteBackerPtr target;
  {
    std::lock_guard l(mu_);
    target = target_;
  }
  if (!target) co_return Error::New("no write back");
  co_return co_await target->WriteBack(b, std::move(from));
}

void writeBackProxy::UpdateWriteBack(WriteBackerPtr target) {
  std::lock_guard l(mu_);
  target_ = std::move(target);
}

WriteBackProxyPtr NewWriteBackProxy(WriteBackerPtr target) {
  return std::make_shared<writeBackProxy>(std::move(target));
}

packetSender::packetSender() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

packetSender::~packetSender() { Close(); }

void packetSender::AddMapping(const Metadata& original, const Metadata& sent) {
  std::unique_lock l(mu_);
  auto key = original.String();
  auto it = originToTarget_.find(key);
  if (it == originToTarget_.end() || !it->second.IsValid()) originToTarget_[key] = sent.DstIP;
  auto back = targetToOrigin_.find(sent.DstIP);
  if (back == targetToOrigin_.end() || !back->second.IsValid()) targetToOrigin_[sent.DstIP] = original.DstIP;
}

void packetSender::Close() {
  cancel_(Error());
  for (auto& p : queue_.Close())
    if (p) p->Drop();
}

awaitable<Error> packetSender::DoSniff(Metadata&) { co_return Error(); }

IpAddr packetSender::RestoreReadFrom(const IpAddr& from) {
  std::shared_lock l(mu_);
  auto it = targetToOrigin_.find(from);
  if (it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
  return from;
}

void packetSender::Send(PacketAdapterPtr packet) {
  if (!packet) return;
  if (ctx_->Done() || !queue_.TryPush(packet)) packet->Drop();
}

awaitable<void> packetSender::Process(PacketConnPtr conn, WriteBackProxyPtr writeBack) {
  auto self = shared_from_this();  // the loop keeps its sender alive
  std::vector<PacketAdapterPtr> batch;
  for (;;) {
    auto packet = co_await queue_.Pop();
    if (!packet) co_return;
    // What else waits goes with it: one send for a burst, in its order.
    batch.clear();
    batch.push_back(std::move(*packet));
    queue_.TryPopInto(batch, kUDPSendBatch - 1);
    writeBack->UpdateWriteBack(batch.back());
    co_await processPackets(conn, batch);
  }
}

awaitable<void> packetSender::processPackets(PacketConnPtr conn, std::vector<PacketAdapterPtr>& packets) {
  Defer drop{[&packets] {
    for (auto& p : packets) p->Drop();
    packets.clear();
  }};
  std::vector<OutDatagram> out;
  out.reserve(packets.size());
  for (const auto& p : packets) {
    AddrPtr target = co_await targetOf(conn, p);
    if (target) out.push_back(OutDatagram{p->Data(), std::move(target)});
  }
  if (out.empty()) co_return;
  // A datagram the socket refuses is lost alone, as when each went by itself.
  bool any = false;
  for (size_t at = 0; at < out.size();) {
    std::span<const OutDatagram> rest = std::span<const OutDatagram>(out).subspan(at);
    auto written = co_await conn->WriteToBatch(rest);
    if (!written.ok()) {
      ++at;
      continue;
    }
    if (*written == 0) break;
    any = true;
    at += *written;
  }
  if (any) conn->SetReadDeadline(Clock::now() + UDPFlowTimeout());
}

awaitable<AddrPtr> packetSender::targetOf(const PacketConnPtr& conn, const PacketAdapterPtr& packet) {
  const Metadata& metadata = packet->Metadata();
  // A known mapping never changes: the address it gave serves every later
  // packet to the same destination.
  if (last_.target && last_.port == metadata.DstPort && last_.ip == metadata.DstIP && last_.host == metadata.Host)
    co_return last_.target;
  std::optional<IpAddr> known;
  {
    std::shared_lock l(mu_);
    auto it = originToTarget_.find(metadata.String());
    // A flow routed by a sniffed name maps to no address: its packets keep
    // the destination the client gave.
    if (it != originToTarget_.end() && it->second.IsValid()) known = it->second;
  }
  AddrPtr target;
  if (known) {
    target = std::make_shared<UdpAddr>(*known, metadata.DstPort);
    last_ = LastTarget{metadata.Host, metadata.DstIP, metadata.DstPort, target};
  } else {
    Metadata copy = metadata.Clone();
    (void)preHandleMetadata(copy);
    copy = copy.Pure();
    if (!copy.Host.empty()) {
      if (::krav::Status st = co_await conn->ResolveUDP(ctx_, copy); !st.ok()) {
        log::Warnln("[UDP] Resolve Ip error: {}", st.error());
        co_return nullptr;
      }
    }
    if (!copy.DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", MetadataFieldsText(copy));
      co_return nullptr;
    }
    AddMapping(metadata, copy);
    target = copy.UDPAddr();
  }
  co_return target;  // null: "udp addr invalid"
}

std::shared_ptr<packetSender> newPacketSender() { return std::make_shared<packetSender>(); }

namespace {

void handleAdapted(PacketAdapterPtr adapter) {
  // Read on a lane: handled at once on it. One loop reads the socket, so a
  // flow's datagrams reach its queue in the order they came.
  if (runtime::OnLane()) {
    handleUDPConn(std::move(adapter));
    return;
  }
  auto& w = workers();
  auto& queue = *w.queues[utils::MapHash(adapter->Key()) % w.queues.size()];
  if (!queue.TryPush(adapter)) adapter->Drop();
}

}  // namespace

void tunnel::HandleUDPPacket(UDPPacketPtr packet, Metadata metadata) {
  if (!packet) return;
  auto key = flowKey(packet->LocalAddr());
  handleAdapted(NewPacketAdapter(std::move(packet), std::move(metadata), std::move(key)));
}

void tunnel::HandleSharedUDPPacket(UDPPacketPtr packet, std::shared_ptr<const Metadata> metadata) {
  if (!packet || !metadata) return;
  auto key = flowKey(packet->LocalAddr());
  handleAdapted(NewPacketAdapter(std::move(packet), std::move(metadata), std::move(key)));
}

}  // namespace krav::tunnel
